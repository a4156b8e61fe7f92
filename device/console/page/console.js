// The console's page: a view of what the console sends, and its controls.
// Every figure shown comes from the device as the console read it.
'use strict';

const $ = (id) => document.getElementById(id);

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v; else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

function say(ok, text) {
  const m = $('message');
  m.className = ok ? 'ok' : 'error';
  m.textContent = text;
}

async function control(args) {
  try {
    const res = await fetch('/control', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ args }),
    });
    const answer = await res.json();
    say(answer.ok, (answer.ok ? '' : 'zrvdevice: ') + answer.text);
  } catch (e) {
    say(false, 'the console does not answer: ' + e);
  }
}

document.addEventListener('click', (ev) => {
  const b = ev.target.closest('button[data-args]');
  if (b) control(b.dataset.args.split(' '));
});

document.addEventListener('submit', (ev) => {
  ev.preventDefault();
  const f = ev.target;
  const args = (f.dataset.verb || '').split(' ');
  const words = [...f.querySelectorAll('input')].map((i) => i.value.trim());
  // Optional fields left empty are left out, as on the command line.
  while (words.length > 1 && words[words.length - 1] === '') words.pop();
  control(args.concat(words));
});

const shown = new Map();

function showValues(groups) {
  const root = $('values');
  const panels = [];
  for (const g of groups) {
    if (!g.items.length) continue;
    const p = el('div', { class: 'panel', 'data-group': g.title }, el('h4', {}, g.title));
    for (const i of g.items) {
      const title = i.name + (i.raw ? ' = ' + i.raw : ' (missing)') +
        (i.changed ? '\nchanged ' + i.changed : '');
      const row = el('div', { class: 'item' + (i.raw ? '' : ' missing'), 'data-name': i.name, title },
        el('span', { class: 'label' }, i.label || i.name), el('span', { class: 'text' }, i.text));
      const before = shown.get(i.name);
      if (before !== undefined && before !== i.text) row.classList.add('changed');
      shown.set(i.name, i.text);
      p.append(row);
    }
    panels.push(p);
  }
  root.replaceChildren(...panels);
}

function showFigures(figures) {
  const t = $('figures');
  const editing = document.activeElement && t.contains(document.activeElement);
  if (editing) return;  // not while a value is being typed
  t.replaceChildren(...figures.map((f) => el('tr', { 'data-figure': f.name },
    el('td', {}, f.name), el('td', { class: 'value' }, f.value),
    el('td', {}, el('form', { 'data-verb': 'set ' + f.name },
      el('input', { name: 'value', size: '14', placeholder: f.form, 'aria-label': f.name }),
      el('button', {}, 'set'))))));
}

function table(rows) {
  return el('table', {}, ...rows.map((r) => el('tr', {}, ...r.map((c) => el('td', {}, String(c))))));
}

function showStatus(s) {
  $('device').textContent = s.device + ' (' + s.kind + ')';
  $('clock').textContent = s.clock + ', tick ' + s.tick;
  $('service').textContent = s.service.running ? 'service running (pid ' + s.service.pid + ')'
    : 'no system service: starts wait';
  $('start-service').hidden = s.service.running;
  const parts = [];
  parts.push(el('h3', {}, 'Notifications'));
  parts.push(s.notifications.length ? table(s.notifications.map((n) => [n.name, n.key, n.value, n.app]))
    : el('p', {}, 'none'));
  parts.push(el('h3', {}, 'Timed and event starts'));
  const timers = s.timed_starts.map((t) => ['at ' + t.at, t.app])
    .concat(s.event_starts.map((e) => ['event ' + e.event, e.app]));
  parts.push(timers.length ? table(timers) : el('p', {}, 'none'));
  parts.push(el('p', {}, s.queued_starts + ' start(s) queued'));
  $('status').replaceChildren(...parts);
}

function showJournal(lines) {
  const j = $('journal');
  const atEnd = j.scrollTop + j.clientHeight >= j.scrollHeight - 4;
  j.textContent = lines.map((l) => l.at + ' ' + l.text.replace(/\n/g, '\\n')).join('\n');
  if (atEnd) j.scrollTop = j.scrollHeight;
}

function showTimeline(svg) {
  const doc = new DOMParser().parseFromString(svg, 'image/svg+xml');
  const root = doc.documentElement;
  if (root.nodeName !== 'svg') return;
  $('timeline').replaceChildren(document.importNode(root, true));
}

function showLog(log) {
  $('log-section').hidden = !log.on;
  $('log').textContent = log.name ? '==> ' + log.name + ' <==\n' + log.text : log.text;
}

const handlers = { values: showValues, figures: showFigures, status: showStatus,
  journal: showJournal, timeline: showTimeline, log: showLog };

function connect() {
  const events = new EventSource('/events');
  events.onopen = () => { $('link').textContent = 'live'; $('link').className = 'up'; };
  events.onerror = () => { $('link').textContent = 'reconnecting'; $('link').className = 'down'; };
  for (const [name, show] of Object.entries(handlers))
    events.addEventListener(name, (ev) => show(JSON.parse(ev.data)));
}

connect();
