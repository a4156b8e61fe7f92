/*
 * Reads a device into named JSON parts for the console's page and carries out the page's controls.
 * A read collects the published values, log, figures, status, journal and timeline in one pass,
 * and the later journal parts share one copy of the journal and one clock reading. The view
 * remembers each value's last text between reads, which is how a row gets its time of change.
 * Controls go straight to the device and share nothing with that memory, so their effect shows
 * with the next read.
 */
#include "device/console/view.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "device/commands/commands.h"
#include "device/access/device_access.h"
#include "device/service/holds.h"
#include "device/scenario/scenario.h"
#include "device/service/service.h"
#include "device/scenario/timeline.h"
#include "device/formats/timeline_svg.h"
#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/posix/device_dir.h"
#include "shared/posix/registry.h"
#include "shared/text.h"

namespace zrv::device::console {

namespace {

using Json = nlohmann::ordered_json;
namespace K = names;
namespace F = names::figure;

// How a DWORD is shown. kSigned takes the same 32 bits as a signed number, so 0xFFFFFF38 reads
// -200 and not 4294967096; kStamp hands the number to StampText.
enum class Reading { kPlain, kSigned, kStamp };

// The name is a view and the label a bare pointer, so both must point at text that lives as long
// as the static table holding them.
struct Item {
  std::u16string_view name;
  const char* label;
  Reading reading = Reading::kPlain;
};

struct Group {
  const char* title;
  std::vector<Item> items;
};

// The published values in the tab's groups; the state key's other values
// follow under "Settings and the tool's own".
const std::vector<Group>& Groups() {
  // Built on the first call and kept. Values walks it in order, so the order here is the order in
  // the JSON. An item without a third field is read as kPlain.
  static const std::vector<Group> kGroups = {
      {"Battery",
       {{K::kBatteryLifePercent, "level %"},
        {K::kBatteryVoltage, "voltage mV"},
        {K::kBatteryCurrent, "current mA", Reading::kSigned},
        {K::kBatteryAverageCurrent, "average mA", Reading::kSigned},
        {K::kBatteryHourConsumed, "used mAh", Reading::kSigned},
        {K::kBatteryTemperature, "temperature", Reading::kSigned}}},
      {"Charging",
       {{K::kBatteryACPower, "external power"},
        {K::kBatteryCharging, "charging"},
        {K::kBatteryFull, "full"}}},
      {"Display", {{K::kDispOn, "on"}, {K::kDispPowerOn, "powered"}}},
      {"Calls and data",
       {{K::kPhoneCallCount, "active calls"}, {K::kGPRSCount, "data connections"}}},
      {"Signal", {{K::kPhoneSignalStrength, "strength"}}},
      {"Cell", {{K::kCell, "cell"}, {K::kCellNextTimeMin, "next query", Reading::kStamp}}},
      {"Storage",
       {{K::kFreeMainStorage, "main free MiB"},
        {K::kTotalMainStorage, "main total MiB"},
        {K::kFreeSDStorage, "card free MiB"},
        {K::kTotalSDStorage, "card total MiB"}}},
      {"Memory",
       {{K::kMemoryLoad, "load %"},
        {K::kMemoryFree, "free MiB"},
        {K::kMemoryTotal, "total MiB"}}},
      {"Up-time", {{K::kUpTimeExact, "exact"}, {K::kUpTimeHours, "hours"}}},
      {"Next alarm", {{K::kTimeToNextAlarm, "in"}}},
      {"Processes", {{K::kProcessCount, "count"}}},
      {"Power timeouts",
       {{K::kScreenOffTime, "screen off"},
        {K::kPowerOffTimeout, "power off"},
        {K::kSuspendTimeout, "suspend"}}},
      {"Status",
       {{K::kErrorDescription, "report"},
        {K::kErrorNumber, "number"},
        {K::kUpdated, "updated"},
        {K::kVersion, "version"},
        {K::kLastEvent, "last event"},
        {K::kLastManilaOrTimedEvent, "last tab or timed event"},
        {K::kWakeupFromSuspend, "woke from suspend"},
        {K::kTimerLastStart, "last start", Reading::kStamp},
        {K::kTimerNextStart, "next start", Reading::kStamp}}},
      {"Tab",
       {{K::kHomeTabIsActive, "tab shown"},
        {K::kStart, "tool switch"},
        {K::kTimeout, "timeout s"},
        {K::kLogging, "logging"}}},
  };
  return kGroups;
}

// Values uses this form both for the keys of its map and for its lookups, so a table name and a
// stored name meet even where their spelling differs in ways the normalization levels out.
std::u16string Folded(std::u16string_view name) {
  std::u16string folded;
  host::NormalizeKeyPath(name, &folded);
  return folded;
}

// The special readings apply only to a REG_DWORD whose data gives a number. A value stored with
// another type or an odd length falls through to FormatValue and is still shown.
std::string ReadingText(const host::StoredValue& v, Reading r) {
  std::optional<DWORD> n = DwordOf(v.data);
  if (v.type == REG_DWORD && n && r == Reading::kSigned)
    return std::to_string(static_cast<std::int32_t>(*n));
  if (v.type == REG_DWORD && n && r == Reading::kStamp) return StampText(*n);
  return FormatValue(v);
}

// A start's journal line read back: WORD APP "COMMANDLINE" REST.
struct ProgramLine {
  std::string word, app, commandLine, rest;
};

// Splits at the first two blanks, then undoes the escapes up to the closing quote. `W app "a b" 3`
// gives the word W, the app app, the command line `a b` and the rest 3. False means that the line
// has another form; fields of *out may already be set by then.
bool ParseProgramLine(const std::string& text, ProgramLine* out) {
  std::size_t a = text.find(' ');
  if (a == std::string::npos) return false;
  std::size_t b = text.find(' ', a + 1);
  // The length is tested before text[b + 1] is read, as the line may end at its second blank.
  if (b == std::string::npos || b + 1 >= text.size() || text[b + 1] != '"') return false;
  out->word = text.substr(0, a);
  out->app = text.substr(a + 1, b - a - 1);
  out->commandLine.clear();
  std::size_t i = b + 2;
  for (; i < text.size() && text[i] != '"'; ++i) {
    // A backslash with nothing after it is kept as it is; the closing quote is then missing too,
    // and the line is refused below.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out->commandLine += text[i];
      continue;
    }
    // After the backslash, n is a line feed, x with two hex digits is one byte (`\x1b` gives 27),
    // and another character stands for itself, which covers the quote and the backslash.
    char c = text[++i];
    if (c == 'n') out->commandLine += '\n';
    else if (c == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out->commandLine += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      // Now on the second digit; the loop's own step moves past it.
      i += 2;
    } else out->commandLine += c;
  }
  // The text ran out before a closing quote.
  if (i >= text.size()) return false;
  // i is on the closing quote, so i + 2 skips it and the blank after it. A line that ends with the
  // quote has i + 2 one past its size, where substr would throw; its rest is empty.
  out->rest = i + 2 <= text.size() ? text.substr(std::min(i + 2, text.size())) : "";
  return true;
}

// The journal's starts as the picture of `play --timeline` draws them.
constexpr std::size_t kTimelineStarts = 60;
constexpr std::size_t kJournalTail = 150;

std::string TimelineSvg(const std::vector<host::JournalEntry>& journal, host::LocalMs now) {
  // From the kTimelineStarts-th start from the end on: the picture stays the
  // size of a screen however long the device has run.
  std::size_t from = journal.size(), starts = 0;
  // Afterwards `from` is the line of the 60th start from the end, or 0 when there are fewer. Of
  // 100 starts, the picture begins at the 41st. Failed starts count as well.
  while (from > 0 && starts < kTimelineStarts) {
    --from;
    const std::string& t = journal[from].text;
    // The added blank makes the whole first word match, not just its beginning.
    if (t.starts_with(std::string(F::kJournalStart) + " ") ||
        t.starts_with(std::string(F::kJournalStartFailed) + " "))
      ++starts;
  }
  TimelineRecorder recorder;
  // An empty journal has no entry to take a time from, so the section then begins at the present.
  recorder.Section("Its last starts", from < journal.size() ? journal[from].at : now);
  for (std::size_t i = from; i < journal.size(); ++i) {
    ProgramLine p;
    if (!ParseProgramLine(journal[i].text, &p)) continue;
    ServiceEvent e{ServiceEvent::Kind::kStart, journal[i].at, p.app, p.commandLine, 0, 0, ""};
    // The first word decides the kind. An exit's rest is its code, which atoi reads as 0 when it
    // is not a number; a failed start's rest is the reason. Lines with another word are left out
    // of the picture.
    if (p.word == F::kJournalStart) e.kind = ServiceEvent::Kind::kStart;
    else if (p.word == F::kJournalExit) e.kind = ServiceEvent::Kind::kExit, e.code = std::atoi(p.rest.c_str());
    else if (p.word == F::kJournalTimeout) e.kind = ServiceEvent::Kind::kTimeout;
    else if (p.word == F::kJournalStartFailed) e.kind = ServiceEvent::Kind::kStartFailed, e.text = p.rest;
    else continue;
    RecordRun(recorder, e);
  }
  return RenderTimelineSvg("The device", recorder.Finish(now));
}

// The newest of the state tool's logs (on any card of the root) and its last
// part; none when logging is off.
constexpr std::uintmax_t kLogTail = 16 * 1024;

// The three fields are there in each case, with empty texts when there is nothing to show. The
// last entry of FindLogs is taken as the newest, so this relies on that order.
Json NewestLog(DeviceAccess& device, bool logging) {
  Json j = {{"on", logging}, {"name", ""}, {"text", ""}};
  if (!logging) return j;
  namespace fs = std::filesystem;
  std::vector<LogFile> logs = FindLogs(device.RootPath());
  if (logs.empty()) return j;
  fs::path newest = logs.back().host;
  std::error_code ec;
  std::ifstream in(newest, std::ios::binary);
  std::uintmax_t size = fs::file_size(newest, ec);
  // A log of 20000 bytes is read from byte 3616 on. The cut may fall inside a line or a character.
  // If the size cannot be had, its value means nothing and the file is read from the start.
  if (!ec && size > kLogTail) in.seekg(static_cast<std::streamoff>(size - kLogTail));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Wine's C run-time writes CR LF.
  std::string lines;
  for (char c : text)
    if (c != '\r') lines += c;
  j["name"] = logs.back().device;
  j["text"] = lines;
  return j;
}


}  // namespace

// The order of calls matters in one place: Values must run before first_ is cleared at the end.
std::vector<Part> DeviceView::Read() {
  std::vector<Part> parts;
  parts.push_back({"values", Values()});
  host::StoredValue logging;
  // Logging counts as on only when the value can be read and is exactly 1; a missing value or one
  // that is no number counts as off.
  bool on = device_.GetValue(HKEY_CURRENT_USER, K::kStateKey, K::kLogging, &logging) == 0 &&
            DwordOf(logging.data).value_or(0) == 1;
  // Without the replace handler, dump throws on bytes that are not UTF-8, and a log cut in the
  // middle of a character can hold such bytes. The other parts are written the same way.
  parts.push_back({"log", NewestLog(device_, on).dump(-1, ' ', false, Json::error_handler_t::replace)});
  parts.push_back({"figures", Figures()});
  parts.push_back({"status", Status()});
  std::vector<host::JournalEntry> journal = device_.Journal();
  host::LocalMs now = host::DeviceNowMs(device_.store());
  Json j = Json::array();
  // With 400 entries this is 250. The comparison comes first because the subtraction is unsigned
  // and would wrap for a short journal.
  std::size_t from = journal.size() > kJournalTail ? journal.size() - kJournalTail : 0;
  for (std::size_t i = from; i < journal.size(); ++i)
    j.push_back({{"at", FullTime(journal[i].at)}, {"text", journal[i].text}});
  parts.push_back({"journal", j.dump(-1, ' ', false, Json::error_handler_t::replace)});
  // The picture is wrapped as a JSON string, so this part too is a JSON document.
  parts.push_back({"timeline", Json(TimelineSvg(journal, now)).dump(-1, ' ', false,
                                                                    Json::error_handler_t::replace)});
  // From the next read on, a differing text counts as a change. During the first read everything
  // differs from the empty memory, and would otherwise be marked as just changed.
  first_ = false;
  return parts;
}

std::string DeviceView::Values() {
  std::vector<host::StoredValue> values;
  device_.ListValues(HKEY_CURRENT_USER, K::kStateKey, &values);
  // Points into `values`, which must not be changed while the map is in use. The map also sorts by
  // folded name, which gives the last group its order.
  std::map<std::u16string, const host::StoredValue*> byName;
  for (const host::StoredValue& v : values) byName[Folded(v.name)] = &v;
  std::string now = FullTime(host::DeviceNowMs(device_.store()));

  // Makes one row and updates its memory. A value that is not stored shows "-" and has no "raw"
  // field; for a stored one, "raw" gives the type and the plain form beside the text.
  auto item = [&](std::u16string_view name, const char* label, Reading r) {
    std::string key = ToUtf8(name);
    auto it = byName.find(Folded(name));
    Json j = {{"name", key}, {"label", label}};
    std::string text = "-";
    if (it != byName.end()) {
      std::string type;
      std::string raw = FormatValue(*it->second, &type);
      text = ReadingText(*it->second, r);
      j["raw"] = type + " " + raw;
    }
    Seen& seen = seen_[key];
    // The time is that of the read which noticed the change, not of the write. A value that goes
    // from 50 to 49 between two reads gets the second read's time, and one that appears or
    // disappears in a listed group changes from or to "-" in the same way.
    if (!first_ && seen.text != text) seen.changed = now;
    seen.text = text;
    j["text"] = text;
    j["changed"] = seen.changed;
    return j;
  };

  Json groups = Json::array();
  std::map<std::u16string, bool> grouped;
  for (const Group& g : Groups()) {
    Json items = Json::array();
    for (const Item& i : g.items) {
      items.push_back(item(i.name, i.label, i.reading));
      grouped[Folded(i.name)] = true;
    }
    groups.push_back({{"title", g.title}, {"items", items}});
  }
  Json rest = Json::array();
  // What the table did not name follows without a label, so a new value appears on the page with
  // no change to the table.
  for (const auto& [folded, v] : byName)
    if (!grouped.count(folded)) rest.push_back(item(v->name, "", Reading::kPlain));
  groups.push_back({{"title", "Settings and the tool's own"}, {"items", rest}});
  return groups.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A figure that cannot be read keeps its row, so the list has the same rows at each read; the
// reason is dropped.
std::string DeviceView::Figures() {
  Json out = Json::array();
  for (const host::FigureInfo& f : host::Figures()) {
    std::string value;
    std::string why;
    if (!device_.GetFigure(std::string(f.name), &value, &why)) value = "?";  // the console goes on
    out.push_back({{"name", f.name}, {"value", value}, {"form", f.form}});
  }
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string DeviceView::Status() {
  host::Store& store = device_.store();
  std::string device = ctx_.Device();
  std::error_code ec;
  Json j;
  // The form with an error code reports failure through ec and not by an exception.
  j["device"] = std::filesystem::absolute(device, ec).string();
  j["kind"] = device_.KindName();
  std::optional<Holder> service;
  int watches = 0;
  // Processes that only watch are not the service; the first other holder gives the pid.
  for (const Holder& h : DeviceHolders(device)) {
    if (h.kind == Holder::Kind::kWatch) ++watches;
    else if (!service) service = h;
  }
  j["service"] = service ? Json{{"running", true}, {"pid", service->pid}}
                         : Json{{"running", false}};
  host::LocalMs now = host::DeviceNowMs(store);
  j["clock"] = FullTime(now);
  j["tick"] = host::TickCount(store);
  // Set to an array before the loop, so that a device without entries sends [] and not a missing
  // field. The other lists do the same.
  j["timed_starts"] = Json::array();
  for (const host::TimedStart& t : device_.TimedStarts())
    j["timed_starts"].push_back({{"at", FullTime(t.at)}, {"app", t.app}});
  j["event_starts"] = Json::array();
  for (const host::EventStart& e : device_.EventStarts())
    j["event_starts"].push_back({{"event", e.event}, {"app", e.app}});
  j["notifications"] = Json::array();
  for (const host::Notification& n : device_.Notifications())
    j["notifications"].push_back({{"name", n.name},
                                  {"key", std::string(HiveName(n.hive)) + "\\" + ToUtf8(n.subKey)},
                                  {"value", ToUtf8(n.value)},
                                  {"app", n.app}});
  j["queued_starts"] = store.QueuedStarts().size();
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Tries the verbs first, then `launch`, then `set`, so a word that IsVerb accepts does not reach
// the later branches. r.ok starts false, and each refusal only has to fill in the text.
ControlResult ApplyControl(Context& ctx, DeviceAccess& device, const std::vector<std::string>& args) {
  ControlResult r;
  if (args.empty()) {
    r.text = "no control";
    return r;
  }
  if (IsVerb(args[0])) {
    std::string done, why;
    // Checked first, as the command line does: a bad argument writes nothing.
    if (!ApplyVerb(nullptr, args, &done, &why) || !ApplyVerb(&device, args, &done, &why)) {
      r.text = why;
      return r;
    }
    r.ok = true;
    r.text = done;
    return r;
  }
  if (args[0] == "launch" && args.size() == 1) {
    // The tab starts the tool, as a scenario's `launch` does.
    host::Store& store = device.store();
    // Only queues the start, for the device's present time and with an empty command line; nothing
    // is run here.
    if (!store.QueueStart(SelfApp(), "", host::DeviceNowMs(store))) {
      r.text = "cannot queue the start: " + store.LastError();
      return r;
    }
    r.ok = true;
    r.text = "a start of " + SelfApp() + " queued";
    return r;
  }
  if (args[0] == "set") {
    if (args.size() != 3) {
      r.text = "set takes FIGURE VALUE";
      return r;
    }
    std::string why;
    // The check stands first in the condition, so a bad name or value never reaches SetFigure.
    if (!host::ValidFigure(args[1], args[2], &why) || !device.SetFigure(args[1], args[2], &why)) {
      r.text = why;
      return r;
    }
    r.ok = true;
    r.text = args[1] + " " + args[2];
    return r;
  }
  // `launch` with further words also ends here.
  r.text = "unknown control '" + args[0] + "'";
  return r;
}

}  // namespace zrv::device::console
