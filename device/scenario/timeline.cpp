// The timeline of starts: see timeline.h.
#include "device/scenario/timeline.h"

#include "device/access/device_access.h"

#include "device/access/context.h"
#include "device/formats/values.h"
#include "device/service/journal_lines.h"
#include "shared/device_names.h"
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

DeviceState Capture(DeviceAccess& device) {
  DeviceState s;
  std::vector<host::StoredValue> values;
  device.ListValues(HKEY_CURRENT_USER, names::kStateKey, &values);
  for (const host::StoredValue& v : values) s.values[ToUtf8(v.name)] = FormatValue(v);
  for (const host::Notification& n : device.Notifications()) s.notifications.insert(n.name);
  s.timer = SelfTimer(device);
  return s;
}

// A published name without its two leading parts: the group and the name.
std::string ShortName(const std::string& name) {
  std::size_t first = name.find('.');
  std::size_t second = first == std::string::npos ? first : name.find('.', first + 1);
  return second == std::string::npos ? name : name.substr(second + 1);
}

bool Named(const std::string& name, std::initializer_list<std::u16string_view> list) {
  for (std::u16string_view n : list)
    if (host::FoldName(FromUtf8(name)) == host::FoldName(n)) return true;
  return false;
}

// Figures the tab refreshes on every run: counted on the timeline, not listed.
bool IsFigure(const std::string& name) {
  namespace N = names;
  return Named(name, {N::kTimerLastStart, N::kUpdated, N::kPhoneSignalStrength,
                      N::kBatteryLifePercent, N::kBatteryTemperature, N::kBatteryVoltage,
                      N::kBatteryCurrent, N::kBatteryAverageCurrent, N::kBatteryHourConsumed,
                      N::kMemoryLoad, N::kMemoryTotal, N::kMemoryFree, N::kUpTimeHours,
                      N::kUpTimeExact, N::kProcessCount, N::kScreenOffTime, N::kPowerOffTimeout,
                      N::kSuspendTimeout, N::kFreeMainStorage, N::kTotalMainStorage,
                      N::kFreeSDStorage, N::kTotalSDStorage, N::kVersion, N::kKeyHKLMDispOn,
                      N::kKeySubDispOn, N::kKeySubValueDispOnWrite, N::kCellNextStartLow,
                      N::kCellNextStartHigh, N::kErrorNumber, N::kSDCardName});
}

std::string ShowValue(const std::string& name, const std::string& value) {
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
    : printer_(printer), device_(device), state_(Capture(Device(store))) {
  state_.journalSeen = Device(store).Journal().size();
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
      if (inFlight_++ == 0) Rebase(store);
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
  Report(store);
}

void Timeline::Rebase(host::Store& store) {
  std::size_t seen = state_.journalSeen;
  state_ = Capture(Device(store));
  state_.journalSeen = seen;
}

void Timeline::Report(host::Store& store) {
  DeviceState now = Capture(Device(store));
  std::string published;
  int figures = 0;
  for (const auto& [name, value] : now.values) {
    auto was = state_.values.find(name);
    if (was != state_.values.end() && was->second == value) continue;
    if (IsFigure(name)) {
      ++figures;
      continue;
    }
    published += " " + ShortName(name) + "=" + ShowValue(name, value);
  }
  if (figures) published += " (+" + std::to_string(figures) + " figures)";
  if (!published.empty()) printer_.More("published" + published);

  std::string decided;
  if (now.timer != state_.timer)
    decided += now.timer ? "; next start at " + ClockText(*now.timer) : "; no timed start";
  for (const std::string& n : now.notifications)
    if (!state_.notifications.count(n)) decided += " +" + n;
  for (const std::string& n : state_.notifications)
    if (!now.notifications.count(n)) decided += " -" + n;
  std::vector<host::JournalEntry> journal = Device(store).Journal();
  for (std::size_t i = state_.journalSeen; i < journal.size(); ++i) {
    const std::string& t = journal[i].text;
    std::string word = t.substr(0, t.find(' '));
    // The service's and the scenario's own lines are on the timeline already.
    if (word == F::kJournalStart || word == F::kJournalExit || word == F::kJournalStartFailed ||
        word == F::kJournalTimeout || word == F::kJournalResume || word == F::kJournalBoot)
      continue;
    decided += "; journal: " + t;
  }
  now.journalSeen = journal.size();
  if (!decided.empty()) {
    std::size_t skip = decided[0] == ';' ? 2 : 1;
    printer_.More("decided  " + decided.substr(skip));
  }
  if (published.empty() && decided.empty()) printer_.More("nothing new");
  state_ = std::move(now);
}

}  // namespace zrv::device
