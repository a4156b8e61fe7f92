// status: the device at a glance; wait: until the device is quiet.
#include "device/cli/cli.h"
#include "device/formats/report.h"
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "device/commands/commands.h"
#include "device/access/device_access.h"
#include "device/service/holds.h"
#include "device/service/journal_lines.h"
#include "device/service/service.h"
#include "shared/bindings/device_names.h"
#include "shared/posix/device_dir.h"
#include "shared/posix/host_process.h"
#include "shared/text.h"

namespace zrv::device {

namespace {

namespace F = names::figure;
using Json = nlohmann::ordered_json;

// The last start of a program and what became of it, from the journal.
struct LastStart {
  host::JournalEntry start;
  std::string app, commandLine;  // app and the quoted command line, as journalled
  std::optional<host::JournalEntry> end;  // its exit, time-out or failure
};

std::optional<LastStart> FindLastStart(const std::vector<host::JournalEntry>& journal) {
  const std::string start = std::string(F::kJournalStart) + " ";
  const std::string failed = std::string(F::kJournalStartFailed) + " ";
  for (std::size_t i = journal.size(); i-- > 0;) {
    const std::string& t = journal[i].text;
    bool isFailed = t.starts_with(failed);
    if (!t.starts_with(start) && !isFailed) continue;
    LastStart s{journal[i], "", "", std::nullopt};
    std::string head = t.substr(t.find(' ') + 1);  // APP "COMMANDLINE"[ why]
    std::size_t gap = head.find(' ');
    s.app = head.substr(0, gap);
    if (gap != std::string::npos) {
      std::string rest = head.substr(gap + 1);
      // The quoted command line: up to the closing quote not escaped.
      std::size_t q = 1;
      while (q < rest.size() && rest[q] != '"') q += rest[q] == '\\' ? 2 : 1;
      s.commandLine = rest.substr(0, std::min(q + 1, rest.size()));
    }
    if (isFailed) {
      s.end = journal[i];
      return s;
    }
    std::string program = s.app + " " + s.commandLine;
    for (std::size_t j = i + 1; j < journal.size() && !s.end; ++j) {
      const std::string& e = journal[j].text;
      if (e.starts_with(std::string(F::kJournalExit) + " " + program + " ")) s.end = journal[j];
    }
    return s;
  }
  return std::nullopt;
}

// The command line as given, from its quoted journal form.
std::string Unquoted(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::string(q);
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\' || i + 1 == q.size()) {
      out += q[i];
      continue;
    }
    char c = q[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'x' && i + 2 < q.size()) {
      out += static_cast<char>(std::stoi(std::string(q.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string InText(std::int64_t ms) {
  if (ms < 0) return "due";
  std::int64_t s = (ms + 999) / 1000;
  if (s < 120) return "in " + std::to_string(s) + " s";
  if (s < 7200) return "in " + std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return "in " + std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}

int Status(Context& ctx, bool json) {
  host::Store* store = ctx.OpenStore();
  if (!store) return ctx.exit;
  std::string device = ctx.Device();
  std::error_code ec;
  std::string shown = std::filesystem::absolute(device, ec).string();
  std::vector<Holder> holders = DeviceHolders(device);
  std::optional<Holder> service;
  std::vector<int> watches;
  for (const Holder& h : holders) {
    if (h.kind == Holder::Kind::kWatch) watches.push_back(h.pid);
    else if (!service) service = h;
  }
  host::LocalMs now = host::DeviceNowMs(*store);
  DWORD tick = host::TickCount(*store);
  DeviceAccess* phone = ctx.OpenDevice();
  if (!phone) return ctx.exit;
  std::vector<host::TimedStart> timers = phone->TimedStarts();
  std::vector<host::EventStart> events = phone->EventStarts();
  std::vector<host::Notification> notifications = phone->Notifications();
  std::size_t queued = store->QueuedStarts().size();
  std::optional<LastStart> last = FindLastStart(store->Journal());

  if (json) {
    Json j;
    j["device"] = shown;
    j["service"] = service ? Json{{"running", true}, {"pid", service->pid}}
                           : Json{{"running", false}};
    j["watches"] = watches;
    j["clock"] = FullTime(now);
    j["tick"] = tick;
    j["timed_starts"] = Json::array();
    for (const host::TimedStart& t : timers)
      j["timed_starts"].push_back({{"at", FullTime(t.at)}, {"app", t.app}, {"in_ms", t.at - now}});
    j["event_starts"] = Json::array();
    for (const host::EventStart& e : events)
      j["event_starts"].push_back({{"event", e.event}, {"app", e.app}});
    j["notifications"] = Json::array();
    for (const host::Notification& n : notifications) j["notifications"].push_back(n.name);
    j["queued_starts"] = queued;
    if (!last) {
      j["last_start"] = nullptr;
    } else {
      Json s = {{"at", FullTime(last->start.at)}, {"app", last->app},
                {"command_line", Unquoted(last->commandLine)}};
      s["end"] = last->end ? Json(last->end->text) : Json(nullptr);
      j["last_start"] = s;
    }
    std::printf("%s\n", j.dump(2).c_str());
    return 0;
  }

  auto row = [](const char* label, const std::string& text) {
    std::printf("%-14s%s\n", label, text.c_str());
  };
  row("device", shown);
  row("service", service ? "running (pid " + std::to_string(service->pid) + ")"
                         : "not running (zrvdevice run starts it)");
  if (!watches.empty()) {
    std::string pids;
    for (int p : watches) pids += (pids.empty() ? "pid " : ", ") + std::to_string(p);
    row("watch", pids);
  }
  row("clock", FullTime(now) + ", tick " + std::to_string(tick));
  if (timers.empty()) row("next start", "none");
  for (const host::TimedStart& t : timers)
    row("next start", FullTime(t.at) + " " + t.app + " (" + InText(t.at - now) + ")");
  for (const host::EventStart& e : events)
    row("event start", "event " + std::to_string(e.event) + " " + e.app);
  std::string names;
  for (const host::Notification& n : notifications) names += " " + n.name;
  row("notifications", std::to_string(notifications.size()) + names);
  if (queued) row("queued", std::to_string(queued) + " start(s)");
  if (!last) {
    row("last start", "none");
  } else {
    row("last start", FullTime(last->start.at) + " " + last->app + " " + last->commandLine);
    row("", last->end ? last->end->text : "still running");
  }
  return 0;
}

// Quiet: nothing queued, no timed start due, no program of the device runs,
// for a stretch long enough that the service has caught up with it.
int Wait(Context& ctx, std::int64_t timeoutMs) {
  host::Store* store = ctx.OpenStore();
  DeviceAccess* phone = store ? ctx.OpenDevice() : nullptr;
  if (!phone) return ctx.exit;
  std::string device = ctx.Device();
  auto service = [&device]() -> std::optional<Holder> {
    for (const Holder& h : DeviceHolders(device))
      if (h.kind == Holder::Kind::kService) return h;
    return std::nullopt;
  };
  // A service started just before (`run &`) may not hold the device yet: on a
  // loaded machine its start and the page check of its store take seconds.
  constexpr std::int64_t kServiceGraceMs = 5000;
  constexpr std::int64_t kPollMs = 20;
  // A time-out shorter than the stretch still gets its answer.
  const std::int64_t kStretchMs = std::min<std::int64_t>(300, timeoutMs);
  auto began = std::chrono::steady_clock::now();
  auto quietSince = began;
  bool quietStretch = false;
  while (true) {
    auto now = std::chrono::steady_clock::now();
    host::LocalMs deviceNow = host::DeviceNowMs(*store);
    // A start the service has claimed counts as queued until its process is
    // there: on a loaded machine making it can outlast the quiet stretch (and
    // a claim that a killed service left waits for the next one).
    std::size_t queued = store->QueuedStarts().size() + store->Claims().size();
    bool due = false;
    for (const host::TimedStart& t : phone->TimedStarts()) due = due || t.at <= deviceNow;
    std::optional<Holder> serving = service();
    if ((queued || due) && !serving &&
        now - began >= std::chrono::milliseconds(kServiceGraceMs)) {
      PrintError("no system service runs for " + device + ": " +
                 (queued ? std::to_string(queued) + " queued start(s)" : "the timed start") +
                 " wait" + (queued == 1 || !queued ? "s" : "") + " for `zrvdevice run`");
      return ctx.exit = kExitMissing;
    }
    bool runs = false;
    std::string why;
    if (!phone->ProgramsRun(&runs, &why)) return ctx.Fail(why);
    // A service that has not yet had its first look may still find writes made
    // while none ran (by a Wine program, say): until then the device is not quiet.
    bool quiet = !queued && !due && !runs && !(serving && !serving->ready);
    if (quiet && !quietStretch) quietSince = now;
    quietStretch = quiet;
    if (quietStretch && now - quietSince >= std::chrono::milliseconds(kStretchMs)) return 0;
    if (now - began >= std::chrono::milliseconds(timeoutMs)) {
      std::string within = timeoutMs % 1000 ? std::to_string(timeoutMs) + " ms"
                                            : std::to_string(timeoutMs / 1000) + " s";
      PrintError("the device did not settle within " + within);
      return ctx.exit = kExitMissing;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

}  // namespace

std::string FullTime(host::LocalMs t) {
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(((t % 1000) + 1000) % 1000));
  return host::FormatLocalTime(t) + ms;
}

void AddStatusCommands(cli::App& app, Context& ctx) {
  auto json = std::make_shared<bool>(false);
  cli::App* status = app.add_subcommand(
      "status", "the device at a glance: whether a system service runs for it (and its pid), "
                "the device clock and tick count, the next timed start, the registrations, the "
                "last start and its end");
  status->add_flag("--json", *json, "as one JSON object");
  status->callback([&ctx, json] { Status(ctx, *json); });

  auto timeout = std::make_shared<std::string>("30s");
  cli::App* wait = app.add_subcommand(
      "wait", "until the device is quiet: no start queued, no timed start due, no program of "
              "the device running; exit 1 after --timeout, or when starts wait and no "
              "system service takes the device within 5 s to carry them out");
  wait->add_option("--timeout", *timeout, "how long to wait at most (30s)");
  wait->callback([&ctx, timeout] {
    std::int64_t ms;
    if (!ParseDuration(*timeout, &ms)) {
      ctx.Fail("bad --timeout '" + *timeout + "': a duration such as 30s or 1500ms");
      return;
    }
    Wait(ctx, ms);
  });
}

}  // namespace zrv::device
