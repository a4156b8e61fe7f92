// The timeline of starts: see timeline.h.
#include "device/scenario/timeline.h"

#include <algorithm>
#include <cstdint>

#include "device/access/context.h"
#include "device/formats/values.h"
#include "device/service/journal_lines.h"
#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/posix/registry.h"
#include "shared/text.h"

namespace zrv::device {

namespace F = names::figure;

void Printer::Line(host::LocalMs at, const std::string& text) {
  std::lock_guard lock(mutex_);
  std::fprintf(out_, "%s  %s\n", ClockText(at).c_str(), text.c_str());
  std::fflush(out_);
}

// Within 80 columns: broken at blanks, the rest indented under the first line.
void Printer::More(const std::string& text) {
  constexpr std::size_t kWidth = 80;
  const std::string first(10, ' '), rest(12, ' ');
  std::string out, line = first;
  std::size_t i = 0;
  while (i < text.size()) {
    // A word runs to the next blank outside quotes: a quoted text stays whole.
    std::size_t end = i + 1;
    bool quoted = text[i] == '"';
    for (; end < text.size() && (quoted || text[end] != ' '); ++end)
      if (text[end] == '"' && text[end - 1] != '\\') quoted = !quoted;
    std::string word = text.substr(i, end - i);  // with the blank before it, if any
    if (line.size() + word.size() > kWidth && line.size() > rest.size() && line != first) {
      out += line + "\n";
      std::size_t blank = word.find_first_not_of(' ');
      line = rest + (blank == std::string::npos ? "" : word.substr(blank));
    } else {
      line += word;
    }
    i = end;
  }
  out += line + "\n";
  std::lock_guard lock(mutex_);
  std::fputs(out.c_str(), out_);
  std::fflush(out_);
}

std::string SelfApp() { return ToUtf8(names::kSelfPath); }

std::optional<host::LocalMs> SelfTimer(host::Store& store) {
  for (const host::TimedStart& t : store.TimedStarts())
    if (t.app == SelfApp()) return t.at;
  return std::nullopt;
}

namespace {

// A writer stamps its value a moment before its commit shows it: what was
// stamped just before a look is read again at the next. (A run's own writes
// are stamped after its start, so only others' writes racing a look between
// runs depend on this.)
constexpr host::LocalMs kStampLeewayMs = 250;

// A published name without its two leading parts: the group and the name.
std::string ShortName(const std::string& name) {
  std::size_t first = name.find('.');
  std::size_t second = first == std::string::npos ? first : name.find('.', first + 1);
  return second == std::string::npos ? name : name.substr(second + 1);
}

// Figures the tab refreshes on every run: counted on the timeline, not listed.
bool IsFigure(std::u16string_view name) {
  namespace N = names;
  static const std::set<std::u16string> kFolded = [] {
    std::set<std::u16string> s;
    for (std::u16string_view n :
         {N::kTimerLastStart, N::kUpdated, N::kPhoneSignalStrength, N::kBatteryLifePercent,
          N::kBatteryTemperature, N::kBatteryVoltage, N::kBatteryCurrent,
          N::kBatteryAverageCurrent, N::kBatteryHourConsumed, N::kMemoryLoad, N::kMemoryTotal,
          N::kMemoryFree, N::kUpTimeHours, N::kUpTimeExact, N::kProcessCount, N::kScreenOffTime,
          N::kPowerOffTimeout, N::kSuspendTimeout, N::kFreeMainStorage, N::kTotalMainStorage,
          N::kFreeSDStorage, N::kTotalSDStorage, N::kVersion, N::kKeyHKLMDispOn,
          N::kKeySubDispOn, N::kKeySubValueDispOnWrite, N::kCellNextStartLow,
          N::kCellNextStartHigh, N::kErrorNumber, N::kSDCardName})
      s.insert(host::FoldName(n));
    return s;
  }();
  return kFolded.count(host::FoldName(name)) > 0;
}

bool Named(std::u16string_view name, std::initializer_list<std::u16string_view> list) {
  for (std::u16string_view n : list)
    if (host::FoldName(name) == host::FoldName(n)) return true;
  return false;
}

std::string ShowValue(std::u16string_view name, const std::string& value) {
  std::uint64_t stamp;
  if (Named(name, {names::kTimerNextStart, names::kCellNextTimeMin}) &&
      ParseUnsigned(value, 0xFFFFFFFFu, &stamp))
    return StampText(static_cast<DWORD>(stamp));
  bool plain = !value.empty() && value.find(' ') == std::string::npos;
  return plain ? value : "\"" + value + "\"";
}

}  // namespace

std::string StartCause(const std::string& commandLine) {
  std::u16string line = FromUtf8(commandLine);
  struct Known {
    std::u16string_view name;
    const char* cause;
  };
  static const Known kKnown[] = {
      {names::kAppRunAtTime, "timed start"},
      {names::kAppRunAfterWakeup, "wake-up"},
      {names::kHomeTabNotify, "the tab's view changed"},
      {names::kDispNotify, "the display changed"},
      {names::kGPRSNotify, "the data connections changed"},
      {names::kPhoneCallNotify, "the call count changed"},
      {names::kBattNotify, "the battery state changed"},
      {names::kCableNotify, "the USB cable value changed"},
  };
  if (line.size() <= 5) return "started by the tab";
  for (const Known& k : kKnown)
    if (line == k.name) return k.cause;
  return "notification";
}


Timeline::Timeline(Printer& printer, host::Store& store, DeviceAccess* device)
    : printer_(printer), device_(device) {
  runsBegan_ = host::DeviceNowMs(store);
  LookAtValues(store, runsBegan_);
  LookAtRegistrations(store, &state_);
  journal_ = Device(store).JournalEnd();
}

// Each event in the words of its journal line, so that the timeline, `run`
// and the journal name it alike.
Timeline::~Timeline() = default;

DeviceAccess& Timeline::Device(host::Store& store) {
  if (device_) return *device_;
  if (!host_ || &host_->store() != &store) host_ = HostAccess(store);
  return *host_;
}

void Timeline::On(const ServiceEvent& e, host::Store& store) {
  using K = ServiceEvent::Kind;
  switch (e.kind) {
    case K::kStart:
      // What the scenario wrote between runs is not the tool's.
      if (inFlight_++ == 0) Rebase(store, e.at);
      printer_.Line(e.at, "  " + StartLine(e.app, e.commandLine) + "  (" + StartCause(e.commandLine) + ")");
      return;
    case K::kStartFailed:
      printer_.Line(e.at, "  " + StartFailedLine(e.app, e.commandLine, e.text));
      return;
    case K::kTimeout:
      // Another's program ended after its time-out is journalled as its end.
      printer_.Line(e.at, "  " + (e.text.empty() ? TimeoutLine(e.app, e.commandLine, e.durationMs) +
                                                       "  (ended)"
                                                 : e.text));
      return;
    case K::kLockScreen:
      printer_.Line(e.at, "  " + std::string(F::kLockScreenEvent) + "  (the tab shows its lock screen)");
      return;
    case K::kExit: break;
  }
  // Only what the journal holds, in its words.
  if (!e.journalled) return;
  printer_.Line(e.at, "  " + (e.text.empty() ? ExitLine(e.app, e.commandLine, e.code, e.durationMs)
                                             : e.text));
  if (inFlight_ > 0) --inFlight_;
  Report(store, e.at);
}

std::vector<host::StoredValue> Timeline::LookAtValues(host::Store& store, host::LocalMs now) {
  // Only what was written since the last look is read again, unless the
  // clock went back.
  host::LocalMs since = lookedAt_ && now >= *lookedAt_ ? *lookedAt_ - kStampLeewayMs : INT64_MIN;
  lookedAt_ = now;
  std::vector<DeviceAccess::StampedValue> values;
  stamped_ = Device(store).ValuesWrittenSince(HKEY_CURRENT_USER, names::kStateKey, since, &values);
  std::vector<host::StoredValue> changed;
  std::map<std::u16string, DeviceAccess::StampedValue> all;
  for (DeviceAccess::StampedValue& v : values) {
    auto was = state_.values.find(v.value.name);
    bool differs = was == state_.values.end() || was->second.value.type != v.value.type ||
                   was->second.value.data != v.value.data;
    // A stamp moves only when the value changes: one that moved since the
    // runs began is theirs, even back to what it was before another's write
    // between runs; without stamps, the look before the runs tells.
    bool theirs = stamped_ ? (differs || was->second.written != v.written) && v.written >= runsBegan_
                           : differs;
    if (theirs) changed.push_back(v.value);
    if (stamped_) state_.values[v.value.name] = std::move(v);
    else all.emplace(v.value.name, std::move(v));
  }
  // Every value was read: those gone are gone.
  if (!stamped_) state_.values.swap(all);
  return changed;
}

void Timeline::LookAtRegistrations(host::Store& store, DeviceState* into) {
  Device(store).Registered(SelfApp(), &into->notifications, &into->timer);
}

void Timeline::Rebase(host::Store& store, host::LocalMs now) {
  runsBegan_ = now;
  if (!stamped_) LookAtValues(store, now);
  LookAtRegistrations(store, &state_);
}

void Timeline::Report(host::Store& store, host::LocalMs now) {
  // In the order of their names as the timeline has always listed them.
  std::map<std::string, std::string> listed;
  int figures = 0;
  for (const host::StoredValue& v : LookAtValues(store, now)) {
    if (IsFigure(v.name)) ++figures;
    else listed[ToUtf8(v.name)] = ShowValue(v.name, FormatValue(v));
  }
  std::string published;
  for (const auto& [name, shown] : listed) published += " " + ShortName(name) + "=" + shown;
  if (figures) published += " (+" + std::to_string(figures) + " figures)";
  if (!published.empty()) printer_.More("published" + published);

  DeviceState after;
  LookAtRegistrations(store, &after);
  std::string decided;
  if (after.timer != state_.timer)
    decided += after.timer ? "; next start at " + ClockText(*after.timer) : "; no timed start";
  for (const std::string& n : after.notifications)
    if (!state_.notifications.count(n)) decided += " +" + n;
  for (const std::string& n : state_.notifications)
    if (!after.notifications.count(n)) decided += " -" + n;
  for (const host::JournalEntry& j : Device(store).JournalAfter(&journal_)) {
    const std::string& t = j.text;
    std::string word = t.substr(0, t.find(' '));
    // The service's and the scenario's own lines are on the timeline already.
    if (word == F::kJournalStart || word == F::kJournalExit || word == F::kJournalStartFailed ||
        word == F::kJournalTimeout || word == F::kJournalResume || word == F::kJournalBoot)
      continue;
    decided += "; journal: " + t;
  }
  if (!decided.empty()) {
    std::size_t skip = decided[0] == ';' ? 2 : 1;
    printer_.More("decided  " + decided.substr(skip));
  }
  if (published.empty() && decided.empty()) printer_.More("nothing new");
  state_.notifications = std::move(after.notifications);
  state_.timer = after.timer;
}

}  // namespace zrv::device
