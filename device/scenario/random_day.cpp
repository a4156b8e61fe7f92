// Random phone days and the rules they are checked against. The rules follow
// from what the tools promise the tab and the system (registrations, timed
// start, lock, the value catalogue), not from how the tools are written.
#include "device/scenario/random_day.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "device/access/device_access.h"
#include "device/formats/values.h"
#include "device/scenario/scenario_file.h"
#include "device/scenario/seeded_random.h"
#include "device/service/journal_lines.h"
#include "device/service/service.h"
#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/posix/device_dir.h"
#include "shared/posix/store.h"
#include "shared/text.h"

namespace zrv::device {

namespace {

namespace F = names::figure;

// 0 Sunday .. 6 Saturday.
int Weekday(int y, int m, int d) {
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

std::string Two(int n) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", n);
  return b;
}

std::string Date(int y, int m, int d) { return std::to_string(y) + "-" + Two(m) + "-" + Two(d); }

// The day's author: what a phone's owner and its drivers do, in an order a
// phone allows (a call ends only after it came in, the tab starts the tool
// when it switches it).
class Day {
 public:
  Day(std::uint64_t seed, int steps, bool tickWrap)
      : rng_(seed), steps_(steps), tickWrap_(tickWrap) {}

  std::string Write(std::uint64_t seed) {
    Line("# A random day of the phone, seed " + std::to_string(seed) + ", " +
         std::to_string(steps_) + " steps" + (tickWrap_ ? "" : ", without the tick wrap") +
         ": zrvdevice play --random " + std::to_string(seed) + " --steps " +
         std::to_string(steps_) + (tickWrap_ ? "" : " --wine"));
    Line("key HKCU\\SOFTWARE\\HTC\\Manila");
    Settings();
    while (settled_ < steps_) Step();
    return out_;
  }

 private:
  void Line(const std::string& s) { out_ += s + "\n"; }
  void Wait() {
    Line("wait");
    ++settled_;
  }
  void Setting(std::u16string_view name, int value) {
    Line("reg set " + ToUtf8(name) + " dword " + std::to_string(value));
  }

  void Settings() {
    y_ = 2026, m_ = 1 + rng_.Below(12), d_ = 1 + rng_.Below(28);
    Line("set clock " + Date(y_, m_, d_) + " " + Two(rng_.Below(24)) + ":" + Two(rng_.Below(60)) +
         ":" + Two(rng_.Below(60)));
    Setting(names::kLockOnDispOff, rng_.Chance(60));
    Setting(names::kLockAfterPhoneCall, rng_.Chance(40));
    Setting(names::kLockAfterPhoneCallIfWasLocked, rng_.Chance(40));
    // A lock wait lasts this long for real: kept short.
    Setting(names::kTimeoutForProximityLock, rng_.Below(3));
    static const int kTimeouts[] = {0, 30, 45, 45, 120};
    Setting(names::kTimeout, rng_.Pick(kTimeouts));
    if (rng_.Chance(30)) Setting(names::kTimeoutIdle, 600);
    static const int kCell[] = {0, 0, 5, 60, 600};
    Setting(names::kCellMinimumTimeout, rng_.Pick(kCell));
    if (rng_.Chance(30)) Setting(names::kLogging, 1);
    // A radio that answers: the cell tool ends at once.
    Line("set cell " + std::to_string(200 + rng_.Below(600)) + "," +
         std::to_string(1 + rng_.Below(999)) + "," + std::to_string(1 + rng_.Below(65535)));
    Switch(rng_.Chance(80) ? "on" : "notimers");
  }

  void Switch(const char* how) {
    Line(std::string("tab ") + how);
    Line("launch");
    Wait();
    timers_ = std::string(how) == "on";
    off_ = std::string(how) == "off";
  }

  void Step() {
    switch (rng_.Below(17)) {
      case 0: {
        static const char* kViews[] = {"show", "other", "lock", "unlock"};
        Line(std::string("tab ") + rng_.Pick(kViews));
        return Wait();
      }
      case 1:
        if (!rng_.Chance(30)) return;
        {
          static const char* kSwitch[] = {"on", "on", "off", "notimers"};
          return Switch(rng_.Pick(kSwitch));
        }
      case 2:
        Line(std::string("display ") + (rng_.Chance(50) ? "on" : "off"));
        return Wait();
      case 3:
        Line(std::string("call ") + (call_ ? "end" : "in"));
        call_ = !call_;
        return Wait();
      case 4: {
        static const char* kPower[] = {"battery", "ac", "charging", "full"};
        Line(std::string("power ") + rng_.Pick(kPower));
        return Wait();
      }
      case 5:
        Line("data " + std::to_string(rng_.Below(3)));
        return Wait();
      case 6:
        Line("resume");
        return Wait();
      case 7: {
        static const char* kFigures[] = {"battery_percent", "battery_temperature", "battery_current"};
        const char* f = rng_.Pick(kFigures);
        Line(std::string("set ") + f + " " + std::to_string(rng_.Below(101)));
        return;
      }
      case 8:
      case 9: {
        // Time passes: seconds to hours, now and then days. Each span is a
        // timed start's interval or well clear of every one the settings
        // allow (the clock runs on for real between steps).
        static const char* kSpans[] = {"10s", "45s", "2m", "10m", "58m", "3h", "26h", "3h30m"};
        Line(std::string("advance ") + rng_.Pick(kSpans));
        return Wait();
      }
      case 10:
        // The timed start is due: only where one is sure to be registered.
        if (!timers_ || call_ || off_) return;
        Line("next-timer");
        ++settled_;
        return;
      case 11: {
        // Across midnight.
        Line("set clock " + Date(y_, m_, d_) + " 23:59:" + Two(30 + rng_.Below(20)));
        Wait();
        Line("advance 1m");
        return Wait();
      }
      case 12: {
        // Across the alarm of a weekday (07:00, Monday to Friday).
        int d = d_;
        while (Weekday(y_, m_, d) == 0 || Weekday(y_, m_, d) == 6) d = d % 28 + 1;
        Line("set clock " + Date(y_, m_, d) + " 06:5" + std::to_string(7 + rng_.Below(3)) + ":00");
        Wait();
        Line("advance 3m");
        return Wait();
      }
      case 13:
        // The tick count wraps after 49.7 days: just before it, then past it.
        if (!rng_.Chance(30) || !tickWrap_) return;
        // At least 5 s short of the wrap's 40 s once the minute has passed, so
        // that the start it fires ends early whatever real time the steps took.
        Line("set tick " + std::to_string(4294967295u - 25000u - rng_.Below(15000)));
        Wait();
        Line("advance 1m");
        Wait();
        // Starts within 40 s of the wrap end early: the timed start is lost
        // until the tab starts the tool again.
        Line("advance 45s");
        Line("launch");
        return Wait();
      case 14:
        // A reboot: the tab starts the tool at once, and again once the phone is up.
        if (!rng_.Chance(30)) return;
        Line("boot");
        if (rng_.Chance(50)) {
          Line("launch");
          Wait();
        }
        {
          // Not within 5 s short of a timed start of 60 or 90 s.
          int up = 45 + static_cast<int>(rng_.Below(60));
          if ((up >= 55 && up < 60) || (up >= 85 && up < 90)) up += 5;
          Line("advance " + std::to_string(up) + "s");
        }
        Line("launch");
        return Wait();
      case 15:
        return Card();
      default:
        Line("launch");
        return Wait();
    }
  }

  // The storage card comes out or goes in (one at a time, so that which root
  // folder a search finds first never decides the day), now and then beside a
  // Bluetooth folder that carries the same mark; the tab may forget the
  // card's name, which the tool trusts until then.
  void Card() {
    if (!card_.empty()) {
      Line("card remove \"" + card_ + "\"");
      card_.clear();
    } else {
      // 7 characters give a log folder, 6 none.
      static const char* kNames[] = {"Storage Card", "SD Card", "SDCard"};
      card_ = rng_.Pick(kNames);
      std::string size;
      if (rng_.Chance(60)) {
        std::uint64_t total = (1ull << 30) * static_cast<std::uint64_t>(1 + rng_.Below(32)) +
                              static_cast<std::uint64_t>(rng_.Below(1 << 20));
        std::uint64_t free = total / 100 * static_cast<std::uint64_t>(rng_.Below(101));
        size = " " + std::to_string(total) + " " + std::to_string(free);
      }
      Line("card add \"" + card_ + "\"" + size);
    }
    if (rng_.Chance(20)) {
      Line(std::string(bluetooth_ ? "card remove" : "card add") + " Bluetooth");
      bluetooth_ = !bluetooth_;
    }
    if (rng_.Chance(40)) Line("reg del ZRV.Misc.SDCardName");
    if (rng_.Chance(50)) Line("launch");
    Wait();
  }

  SeededRandom rng_;
  int steps_;
  bool tickWrap_;
  int settled_ = 0;
  int y_ = 2026, m_ = 1, d_ = 1;
  bool call_ = false, timers_ = false, off_ = false;
  std::string card_ = std::string(names::figure::kStorageCard);  // a fresh device's
  bool bluetooth_ = false;
  std::string out_;
};

// --- The rules ---

constexpr std::u16string_view kSelf = names::kSelfPath;

std::optional<DWORD> Dword(DeviceAccess& d, HKEY hive, std::u16string_view key,
                           std::u16string_view name) {
  host::StoredValue v;
  if (d.GetValue(hive, key, name, &v) != ERROR_SUCCESS) return std::nullopt;
  return DwordOf(v.data);
}
std::optional<DWORD> State(DeviceAccess& d, std::u16string_view name) {
  return Dword(d, HKEY_CURRENT_USER, names::kStateKey, name);
}

DWORD StampOf(host::LocalMs t) {
  std::string s = host::FormatLocalTime(t);  // YYYY-MM-DD HH:MM:SS
  return static_cast<DWORD>(std::stoi(s.substr(11, 2)) * 10000 + std::stoi(s.substr(14, 2)) * 100 +
                            std::stoi(s.substr(17, 2)));
}
int SecondsOf(DWORD stamp) {
  return static_cast<int>(stamp / 10000 * 3600 + stamp / 100 % 100 * 60 + stamp % 100);
}
bool IsStamp(DWORD n) { return n / 10000 < 24 && n / 100 % 100 < 60 && n % 100 < 60; }
bool IsHoursMinutes(const std::string& t) {
  std::size_t colon = t.find(':');
  if (colon == std::string::npos || colon < 2 || t.size() != colon + 3) return false;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (i != colon && (t[i] < '0' || t[i] > '9')) return false;
  return t[colon + 1] < '6';
}

enum class Kind { kNumber, kText, kStamp, kHoursMinutes };
struct Catalogued {
  std::u16string_view name;
  Kind kind;
};
// The values the tools publish or keep under the shared state key, with their types.
constexpr Catalogued kCatalogue[] = {
    {names::kStart, Kind::kNumber},
    {names::kTimeoutIdle, Kind::kNumber},
    {names::kKeyHKLMDispOn, Kind::kNumber},
    {names::kKeySubDispOn, Kind::kText},
    {names::kKeySubValueDispOnWrite, Kind::kText},
    {names::kWaitingForLock, Kind::kNumber},
    {names::kWasLockedWhileIncomingCall, Kind::kNumber},
    {names::kCellNextStartLow, Kind::kNumber},
    {names::kCellNextStartHigh, Kind::kNumber},
    {names::kVersion, Kind::kText},
    {names::kTimerLastStart, Kind::kStamp},
    {names::kTimerNextStart, Kind::kStamp},
    {names::kCellNextTimeMin, Kind::kStamp},
    {names::kLastEvent, Kind::kText},
    {names::kLastManilaOrTimedEvent, Kind::kText},
    {names::kWakeupFromSuspend, Kind::kNumber},
    {names::kErrorNumber, Kind::kNumber},
    {names::kErrorDescription, Kind::kText},
    {names::kUpdated, Kind::kNumber},
    {names::kDispOn, Kind::kNumber},
    {names::kDispPowerOn, Kind::kNumber},
    {names::kGPRSCount, Kind::kNumber},
    {names::kPhoneCallCount, Kind::kNumber},
    {names::kPhoneSignalStrength, Kind::kNumber},
    {names::kBatteryLifePercent, Kind::kNumber},
    {names::kBatteryTemperature, Kind::kNumber},
    {names::kBatteryVoltage, Kind::kNumber},
    {names::kBatteryCurrent, Kind::kNumber},
    {names::kBatteryAverageCurrent, Kind::kNumber},
    {names::kBatteryHourConsumed, Kind::kNumber},
    {names::kBatteryACPower, Kind::kNumber},
    {names::kBatteryCharging, Kind::kNumber},
    {names::kBatteryFull, Kind::kNumber},
    {names::kMemoryLoad, Kind::kNumber},
    {names::kMemoryTotal, Kind::kNumber},
    {names::kMemoryFree, Kind::kNumber},
    {names::kUpTimeHours, Kind::kNumber},
    {names::kUpTimeExact, Kind::kHoursMinutes},
    {names::kProcessCount, Kind::kNumber},
    {names::kScreenOffTime, Kind::kNumber},
    {names::kPowerOffTimeout, Kind::kNumber},
    {names::kSuspendTimeout, Kind::kNumber},
    {names::kFreeMainStorage, Kind::kNumber},
    {names::kTotalMainStorage, Kind::kNumber},
    {names::kFreeSDStorage, Kind::kNumber},
    {names::kTotalSDStorage, Kind::kNumber},
    {names::kTimeToNextAlarm, Kind::kText},
    {names::kCell, Kind::kText},
};

std::string TypeProblem(const Catalogued& c, const host::StoredValue& v) {
  bool number = c.kind == Kind::kNumber || c.kind == Kind::kStamp;
  if (number) {
    if (v.type != REG_DWORD || v.data.size() != 4) return "is not a number of 4 bytes";
    if (c.kind == Kind::kStamp && !IsStamp(*DwordOf(v.data))) return "is no clock stamp";
    return "";
  }
  if (v.type != REG_SZ) return "is not a text";
  if (v.data.size() < 2 || v.data.size() % 2 || v.data[v.data.size() - 1] != 0 ||
      v.data[v.data.size() - 2] != 0)
    return "is a text without its terminating zero";
  std::string t = TextOf(v.data);
  if (c.kind == Kind::kHoursMinutes && !IsHoursMinutes(t)) return "'" + t + "' is no HH:MM";
  if (c.name == names::kTimeToNextAlarm && t != ToUtf8(names::kNoAlarm) && !IsHoursMinutes(t))
    return "'" + t + "' is neither HH:MM nor --:--";
  return "";
}

}  // namespace

JournalCounts CountJournal(DeviceAccess& device) {
  JournalCounts c;
  std::string startWord = std::string(F::kJournalStart) + " ";
  std::string lockWord = std::string(F::kJournalLock) + " ";
  for (const host::JournalEntry& e : device.Journal()) {
    if (e.text.starts_with(startWord)) c.starts.push_back(e.text.substr(startWord.size()));
    if (e.text.starts_with(lockWord)) c.locks.push_back(e.text);
  }
  return c;
}

namespace {

bool Is(const ScenarioStep& s, const char* w0, const char* w1 = nullptr) {
  return s.args[0] == w0 && (!w1 || (s.args.size() > 1 && s.args[1] == w1));
}

constexpr std::u16string_view kFive[] = {names::kBattNotify, names::kDispNotify,
                                         names::kGPRSNotify, names::kPhoneCallNotify,
                                         names::kHomeTabNotify};

}  // namespace

std::string RandomDay(std::uint64_t seed, int steps, bool tickWrap) {
  return Day(seed, std::max(1, steps), tickWrap).Write(seed);
}

bool IsCandidate(const std::string& card) {
  return card.find(ToUtf8(names::kBluetoothMarker)) == std::string::npos;
}

void DayRules::Follow(const ScenarioStep& s) {
  // The switch, the interval settings and the cards start nothing: until a
  // start of the tool has run with them, what it publishes and registers
  // still shows the old ones.
  bool setting = Is(s, "tab", "on") || Is(s, "tab", "off") || Is(s, "tab", "notimers") ||
                 Is(s, "reg") || Is(s, "boot") || Is(s, "set", "tick") ||
                 Is(s, "set", "clock") || Is(s, "card");
  if (setting) changedSinceStart_ = true;
  if (Is(s, "call")) lockAllowedBySteps_ = true;
  if (Is(s, "tab") || Is(s, "reg")) figuresMayChange_ = true;
  if (Is(s, "card") && s.args.size() >= 3) {
    const std::string& name = s.args[2];
    if (s.args[1] == "remove") {
      cards_.erase(name);
    } else {
      Card c;
      if (s.args.size() == 5) {
        c.sized = true;
        c.total = std::stoull(s.args[3]);
        c.free = std::stoull(s.args[4]);
      }
      cards_[name] = c;
      if (IsCandidate(name)) findable_.insert(name);
    }
  }
  if (Is(s, "reg") && s.args.size() >= 4 && s.args[3] == ToUtf8(names::kSDCardName)) {
    findable_.clear();
    for (const auto& [name, card] : cards_)
      if (IsCandidate(name)) findable_.insert(name);
  }
}

std::vector<std::string> DayRules::After(const ScenarioStep& step, DeviceAccess& device,
                                         std::int64_t clock) {
  std::vector<std::string> broken;
  Follow(step);
  if (!Is(step, "wait") && !Is(step, "next-timer")) return broken;
  Check(device, clock, &broken);
  lockAllowedBySteps_ = false;
  return broken;
}

void DayRules::Check(DeviceAccess& device, std::int64_t clock, std::vector<std::string>* broken) {
  auto fail = [&](const std::string& s) { broken->push_back(s); };
  host::Store& store = device.store();
  // Timed starts fall due by the scenario's clock, not by the device's,
  // which ran on for real while the steps were played.
  host::LocalMs now = std::min<host::LocalMs>(clock, host::DeviceNowMs(store));
  DWORD tick = host::TickCount(store);

  // The journal of the stretch since the last check: starts and lock calls.
  // (A Wine device's own lines, merged by time, may sort before lines seen
  // already, so each kind is counted on its own.)
  JournalCounts counts = CountJournal(device);
  bool started = false;
  for (std::size_t i = seen_.starts.size(); i < counts.starts.size(); ++i)
    started = started || counts.starts[i].starts_with(ToUtf8(kSelf) + " ");
  int locks = static_cast<int>(counts.locks.size() - std::min(counts.locks.size(), seen_.locks.size()));
  seen_ = std::move(counts);
  // A start well after boot has run with the settings as they stand (a start
  // in the first 40 s ends before the snapshot run).
  constexpr DWORD kUp = 60000;
  if (started && tick >= kUp) changedSinceStart_ = false;
  if (tick < kUp) changedSinceStart_ = true;
  settled_ = !changedSinceStart_;

  // Every catalogued value that is there has its type.
  for (const Catalogued& c : kCatalogue) {
    host::StoredValue v;
    if (device.GetValue(HKEY_CURRENT_USER, names::kStateKey, c.name, &v) != ERROR_SUCCESS) continue;
    std::string p = TypeProblem(c, v);
    if (!p.empty()) fail("value " + ToUtf8(c.name) + " " + p);
  }

  // One timed start of the tool at most, and none overdue once settled.
  std::vector<host::TimedStart> timers;
  for (const host::TimedStart& t : device.TimedStarts())
    if (t.app == ToUtf8(kSelf)) timers.push_back(t);
  if (timers.size() > 1) fail(std::to_string(timers.size()) + " timed starts of the tool");
  for (const host::TimedStart& t : timers)
    if (t.at + 1000 < now) fail("a timed start at " + host::FormatLocalTime(t.at) + " is overdue");

  std::set<std::string> notes;
  for (const host::Notification& n : device.Notifications())
    if (n.app == ToUtf8(kSelf)) notes.insert(n.name);
  int wakeups = 0;
  for (const host::EventStart& e : device.EventStarts())
    if (e.app == ToUtf8(kSelf) && e.event == NOTIFICATION_EVENT_WAKEUP) ++wakeups;
  if (wakeups > 1) fail(std::to_string(wakeups) + " wake-up starts of the tool");

  // A lock only while the display is off with the lock on display-off wanted
  // (any start that finds it so), or after a call with an after-call lock
  // wanted; never during a call.
  if (locks > 0) {
    bool onDispOff = State(device, names::kLockOnDispOff).value_or(0) != 0;
    bool afterCall = State(device, names::kLockAfterPhoneCall).value_or(0) != 0 ||
                     State(device, names::kLockAfterPhoneCallIfWasLocked).value_or(0) != 0;
    bool displayOff =
        Dword(device, HKEY_LOCAL_MACHINE, names::kDisplayKeyHKLM, names::kDispOnValue).value_or(1) == 0;
    bool calls = Dword(device, HKEY_LOCAL_MACHINE, names::kPhoneKey, names::kActiveCallCount)
                     .value_or(0) != 0;
    if (calls || !((onDispOff && displayOff) || (afterCall && lockAllowedBySteps_)))
      fail("a lock (" + std::to_string(locks) + ") where none is allowed");
  }

  CheckStorage(device, locks, broken);
  if (!settled_) return;
  // What the last snapshot run leaves registered, from the switch it read.
  std::optional<DWORD> start = State(device, names::kStart);
  DWORD calls =
      Dword(device, HKEY_LOCAL_MACHINE, names::kPhoneKey, names::kActiveCallCount).value_or(0);
  if (!start) {
    fail(ToUtf8(names::kStart) + " is missing after a run");
    return;
  }
  if (*start == 0) {
    if (!timers.empty()) fail("switched off, yet a timed start is registered");
    if (wakeups) fail("switched off, yet the wake-up start is registered");
    if (notes != std::set<std::string>{ToUtf8(names::kBattNotify)}) {
      std::string have;
      for (const std::string& n : notes) have += " " + n;
      fail("switched off: registered" + have + ", want " + ToUtf8(names::kBattNotify) + " alone");
    }
    return;
  }
  for (std::u16string_view n : kFive)
    if (!notes.count(ToUtf8(n))) fail("switched on, yet " + ToUtf8(n) + " is not registered");
  for (const std::string& n : notes)
    if (n != ToUtf8(names::kCableNotify) &&
        std::none_of(std::begin(kFive), std::end(kFive), [&](auto f) { return ToUtf8(f) == n; }))
      fail("a notification " + n + " that the tool never registers");
  if (wakeups != 1) fail("switched on, yet no wake-up start is registered");
  if (*start != 1 || calls != 0) return;
  // Switched on with timed starts and no call: exactly one, at the time the
  // run published, within the interval its settings allow.
  if (timers.size() != 1) {
    fail("switched on without a call, yet " + std::to_string(timers.size()) + " timed starts");
    return;
  }
  std::optional<DWORD> next = State(device, names::kTimerNextStart);
  std::optional<DWORD> last = State(device, names::kTimerLastStart);
  if (!next || *next != StampOf(timers[0].at)) {
    fail("the timed start at " + host::FormatLocalTime(timers[0].at) +
         " is not the published next start " + (next ? StampText(*next) : "(missing)"));
    return;
  }
  if (!last) return;
  DWORD timeout = State(device, names::kTimeout).value_or(45);
  if (timeout == 0) timeout = 30;
  DWORD idle = State(device, names::kTimeoutIdle).value_or(3550);
  int longest = static_cast<int>(std::max({timeout, 2 * timeout, idle}));
  int interval = (SecondsOf(*next) - SecondsOf(*last) + 86400) % 86400;
  if (interval < static_cast<int>(timeout) || interval > longest + 2)
    fail("the next start " + std::to_string(interval) + " s after the run, outside " +
         std::to_string(timeout) + ".." + std::to_string(longest) + " s");
}

// The storage card, from what the tools promise the tab: a run with the tab's
// figures on (switched on, the tab shown or locked) publishes the card it
// was told of, or else the first marked root folder that is no Bluetooth
// folder, and keeps its name; without one, 0 and 0. A run with them off
// touches none of it.
void DayRules::CheckStorage(DeviceAccess& device, int locks, std::vector<std::string>* broken) {
  auto fail = [&](const std::string& s) { broken->push_back(s); };
  std::map<std::string, std::string> storage;
  for (std::u16string_view n : {names::kSDCardName, names::kFreeSDStorage, names::kTotalSDStorage,
                                names::kFreeMainStorage, names::kTotalMainStorage}) {
    host::StoredValue v;
    if (device.GetValue(HKEY_CURRENT_USER, names::kStateKey, n, &v) == ERROR_SUCCESS)
      storage[ToUtf8(n)] = FormatValue(v);
  }
  std::optional<DWORD> start = State(device, names::kStart);
  std::optional<DWORD> tab = State(device, names::kHomeTabIsActive);
  bool figures = start.value_or(0) != 0 && (tab == 1u || tab == 2u);
  // A lock brings up the tab's lock screen while the run goes on: the run
  // may have read the tab's view from before it.
  bool steady = locks == 0 && !figuresMayChange_;
  if (!figures && figuresOffBefore_ && steady && storage != storage_) {
    for (const auto& [name, before] : storage_)
      if (!storage.count(name) || storage[name] != before)
        fail("the tab's figures off, yet " + name + " changed from " + before + " to " +
             (storage.count(name) ? storage[name] : "(missing)"));
    for (const auto& [name, now] : storage)
      if (!storage_.count(name)) fail("the tab's figures off, yet " + name + " became " + now);
  }
  storage_ = storage;
  figuresOffBefore_ = !figures;
  figuresMayChange_ = false;
  if (!figures || !settled_ || locks > 0) return;

  std::optional<DWORD> freeSD = State(device, names::kFreeSDStorage);
  std::optional<DWORD> totalSD = State(device, names::kTotalSDStorage);
  host::StoredValue v;
  if (device.GetValue(HKEY_CURRENT_USER, names::kStateKey, names::kSDCardName, &v) !=
      ERROR_SUCCESS) {
    for (const auto& [name, card] : cards_)
      if (IsCandidate(name)) fail("the card '" + name + "' is in, yet no run found it");
    if (freeSD != 0u || totalSD != 0u)
      fail("no card known, yet its figures are " + (freeSD ? std::to_string(*freeSD) : "-") +
           " and " + (totalSD ? std::to_string(*totalSD) : "-") + " MiB, not 0 and 0");
    return;
  }
  std::string name = v.type == REG_SZ ? TextOf(v.data) : "";
  if (!findable_.count(name)) {
    fail("the card's name is '" + name + "', a card no run could have found");
    return;
  }
  auto it = cards_.find(name);
  if (it == cards_.end() || !it->second.sized) return;  // out, or the host's disk
  DWORD wantFree = static_cast<DWORD>(it->second.free >> 20);
  DWORD wantTotal = static_cast<DWORD>(it->second.total >> 20);
  if (freeSD != wantFree || totalSD != wantTotal)
    fail("the card '" + name + "' has " + std::to_string(wantFree) + " of " +
         std::to_string(wantTotal) + " MiB free, yet " +
         (freeSD ? std::to_string(*freeSD) : "-") + " of " +
         (totalSD ? std::to_string(*totalSD) : "-") + " are published");
}

// --- Views ---

std::map<std::string, std::string> DeviceView(DeviceAccess& device, ViewState* state) {
  JournalCounts* seen = &state->seen;
  std::map<std::string, std::string> view;
  // What the host machine decides (its disks, its processes, a Wine device's
  // memory, the clock to the second): by form.
  static const std::set<std::u16string_view> kByForm = {
      names::kFreeMainStorage, names::kTotalMainStorage,
      names::kTimerLastStart,          names::kTimerNextStart,
      names::kCellNextTimeMin,        names::kCellNextStartLow,
      names::kCellNextStartHigh,      names::kUpTimeExact,
      names::kUpTimeHours,      names::kProcessCount,
      names::kWaitingForLock,          names::kFreeSDStorage,
      names::kTotalSDStorage,  names::kMemoryLoad,
      names::kMemoryTotal, names::kMemoryFree,
      names::kTimeToNextAlarm};
  std::vector<host::StoredValue> values;
  device.ListValues(HKEY_CURRENT_USER, names::kStateKey, &values);
  for (const host::StoredValue& v : values) {
    std::string shown = kByForm.count(v.name)
                            ? (v.type == REG_DWORD ? "a number" : v.type == REG_SZ ? "a text" : "data")
                            : FormatValue(v);
    view["value " + ToUtf8(v.name)] = shown;
  }
  for (const host::Notification& n : device.Notifications())
    view["notification " + n.name] = n.app + " " + std::to_string(n.hive) + "\\" +
                                     ToUtf8(n.subKey) + " " + ToUtf8(n.value);
  int timers = 0;
  for (const host::TimedStart& t : device.TimedStarts()) {
    (void)t;
    ++timers;
  }
  view["timed starts"] = std::to_string(timers);
  for (const host::EventStart& e : device.EventStarts())
    view["event start " + e.app + " " + std::to_string(e.event)] = "registered";
  // The starts and lock calls of the stretch; starts that race are in no
  // order, so they are listed sorted.
  JournalCounts counts = CountJournal(device);
  std::vector<std::string> stretch(counts.starts.begin() + static_cast<std::ptrdiff_t>(
                                       std::min(seen->starts.size(), counts.starts.size())),
                                   counts.starts.end());
  std::sort(stretch.begin(), stretch.end());
  std::string starts, locks;
  std::set<std::string> lines;
  std::vector<std::string> toolLines;
  for (const std::string& t : stretch) {
    starts += (starts.empty() ? "" : "; ") + t;
    if (!t.starts_with(ToUtf8(kSelf) + " ")) continue;
    std::string line = t.substr(ToUtf8(kSelf).size() + 1);
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
      line = line.substr(1, line.size() - 2);
    lines.insert(line);
    toolLines.push_back(line);
  }
  for (std::size_t i = seen->locks.size(); i < counts.locks.size(); ++i)
    locks += (locks.empty() ? "" : "; ") + counts.locks[i];
  *seen = std::move(counts);
  // Which starts write the value as they begin: the timed start, the tab's
  // own and short command lines the one, wake-ups and the other watched
  // values the other.
  auto writes = [](const std::string& value, const std::string& line) {
    bool tab = line == ToUtf8(names::kHomeTabNotify);
    if (value == "value " + ToUtf8(names::kLastManilaOrTimedEvent))
      return tab || line == ToUtf8(names::kAppRunAtTime) || line.size() <= 5;
    return line == ToUtf8(names::kAppRunAfterWakeup) || (!tab && line.ends_with("notify"));
  };
  for (std::u16string_view published : {names::kLastEvent, names::kLastManilaOrTimedEvent}) {
    std::string name = "value " + ToUtf8(published);
    std::set<std::string> writers;
    for (const std::string& l : lines)
      if (writes(name, l)) writers.insert(l);
    int count = 0;
    for (const std::string& l : toolLines) count += writes(name, l);
    if (count >= 2) state->raced[name] = writers;
    else if (count == 1) state->raced.erase(name);
    auto it = view.find(name);
    if (it == view.end() || !state->raced.count(name)) continue;
    std::string shown = it->second;
    if (shown.size() >= 2 && shown.front() == '"' && shown.back() == '"')
      shown = shown.substr(1, shown.size() - 2);
    if (state->raced[name].count(shown)) it->second = "raced";
  }
  view["starts"] = starts;
  view["locks"] = locks;
  return view;
}

std::vector<std::string> CompareViews(const std::map<std::string, std::string>& a,
                                      const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  std::set<std::string> keys;
  for (const auto& [k, v] : a) keys.insert(k);
  for (const auto& [k, v] : b) keys.insert(k);
  for (const std::string& k : keys) {
    auto ia = a.find(k), ib = b.find(k);
    // Whether the cell refresh was due at a run is the device clock's to the
    // second, and the clock runs on for real between steps: the cell is
    // compared where both have it.
    if ((ia == a.end() || ib == b.end()) && k == "value " + ToUtf8(names::kCell)) continue;
    std::string va = ia == a.end() ? "(none)" : ia->second;
    std::string vb = ib == b.end() ? "(none)" : ib->second;
    if (va != vb) out.push_back(k + ": " + va + " | " + vb);
  }
  return out;
}

}  // namespace zrv::device
