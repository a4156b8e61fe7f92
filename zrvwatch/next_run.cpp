// The next-run timer: the interval to the next timed start, stretched while the
// home tab is not in view, the next cell refresh time, and the timed start.
#include <cstdint>
#include <string>

#include "shared/names.h"
#include "shared/platform_io.h"
#include "shared/registry_io.h"
#include "shared/text.h"
#include "zrvwatch/diag_log.h"
#include "zrvwatch/snapshot.h"

namespace zrv::watch {

namespace n = names;

namespace {

constexpr DWORD kDefaultTimeout = 45;
// Stands in for a stored timeout of 0, which would otherwise put the next start at the current
// moment.
constexpr DWORD kZeroTimeout = 30;
constexpr DWORD kDefaultIdleBase = 3550;
// FILETIME counts in 100 ns units, so one second is 10,000,000 of them.
constexpr std::uint64_t kUnitsPerSecond = 10000000;

// kNone covers both a failed lookup and a name that matches no marker.
enum class PowerClass { kUnattended, kResuming, kScreenOff, kBacklightOff, kNone };

// When the key or its count can't be read, s.ActiveCallCount keeps its earlier value, and NextRun
// later decides on that.
void CheckActiveCalls(Platform& p, RunState& s, SnapshotState& r) {
  HKEY phone = 0;
  if (p.RegOpenKeyExW(HKEY_LOCAL_MACHINE, n::kPhoneKey, 0, 0, &phone) == ERROR_SUCCESS) {
    if (auto count = ReadNumber(p, phone, n::kActiveCallCount)) {
      s.ActiveCallCount = *count;
      // A start caused by the call's end leaves the mark to the lock step.
      if (*count == 0 && !s.PhoneCallStart)
        WriteNumber(p, r.Key, n::kWasLockedWhileIncomingCall, 0);
    }
    p.RegCloseKey(phone);
  }
  LogWord(p, s, s.ActiveCallCount, n::log::kMainPhoneCount);
}

// The tests run in order and the first marker found in the name wins.
PowerClass SystemPowerClass(Platform& p, RunState& s) {
  std::optional<std::u16string> name = SystemPowerStateName(p);
  PowerClass result = PowerClass::kNone;
  if (!name) {
    // Only gives the log line below something to print; the result stays kNone.
    name = n::kUnspecifiedPowerState;
  } else if (Contains(*name, n::kPowerUnattended)) {
    result = PowerClass::kUnattended;
  } else if (Contains(*name, n::kPowerResuming)) {
    result = PowerClass::kResuming;
  } else if (Contains(*name, n::kPowerScreenOff)) {
    result = PowerClass::kScreenOff;
  } else if (Contains(*name, n::kPowerBacklightOff)) {
    result = PowerClass::kBacklightOff;
  }
  Log(p, s, *name + std::u16string(n::log::kNewline));
  return result;
}

// Divisions come before multiplications, so 3551 on battery unattended gives 2366.
DWORD DerivedInterval(PowerClass c, bool external, DWORD idle, DWORD interval) {
  switch (c) {
    case PowerClass::kUnattended: return external ? idle / 10 : idle / 3 * 2;
    case PowerClass::kResuming: return external ? idle / 10 / 2 : idle;
    case PowerClass::kScreenOff: return external ? idle / 10 : idle / 2;
    // The one case built on the normal interval: 45 gives 90 on external power, while an idle base
    // of 3550 gives 710 on battery.
    case PowerClass::kBacklightOff: return external ? interval * 2 : idle / 5;
    case PowerClass::kNone: break;
  }
  // With 3550 this is 355 on external power and the full 3550 on battery.
  return external ? idle / 10 : idle;
}

DWORD RunInterval(Platform& p, RunState& s, SnapshotState& r) {
  DWORD interval = kDefaultTimeout;
  if (auto t = ReadNumber(p, r.Key, n::kTimeout)) {
    interval = *t;
  } else {
    // Kept in memory only: Notifications publishes the current report at the end of the run,
    // unless a later one has replaced it. The interval stays at 45.
    r.Current = Report{true, 2, true, std::u16string(n::kReportNoTimeout)};
  }
  if (interval == 0) interval = kZeroTimeout;

  // All three must hold; if one fails, the interval comes from the power state and the idle base.
  bool inView = s.HomeTabState == n::tab::kShown && s.DisplayOnValue != 0 && s.DisplayPowerOn != 0;
  if (inView) return interval;
  PowerClass c = SystemPowerClass(p, s);
  DWORD idle = kDefaultIdleBase;
  if (auto v = ReadNumber(p, r.Key, n::kTimeoutIdle)) {
    idle = *v;
  } else {
    WriteNumber(p, r.Key, n::kTimeoutIdle, kDefaultIdleBase);
  }
  DWORD derived = DerivedInterval(c, s.AcLineStatus != 0, idle, interval);
  // The idle result can lengthen the interval but not shorten it: an idle base of 300 on external
  // power with the screen off gives 30, so an interval of 45 stays 45.
  return derived > interval ? derived : interval;
}

// now + seconds, as calendar time.
SYSTEMTIME Later(Platform& p, std::uint64_t now, DWORD seconds, std::uint64_t* out) {
  *out = now + std::uint64_t{seconds} * kUnitsPerSecond;
  // Adding in FILETIME units and converting back carries over midnight and month ends: 23:59:30
  // plus 45 seconds is 00:00:15 the next day.
  FILETIME ft = ToFileTime(*out);
  SYSTEMTIME st{};
  p.FileTimeToSystemTime(&ft, &st);
  return st;
}

}  // namespace

// The call count and home tab state are refreshed first, because the interval and the timed start
// below depend on them.
void NextRun(Platform& p, RunState& s, SnapshotState& r) {
  CheckActiveCalls(p, s, r);
  s.HomeTabState = ReadNumber(p, r.Key, n::kHomeTabIsActive).value_or(0);
  LogWord(p, s, s.HomeTabState, n::log::kMainHomeTabIsActive);
  DWORD interval = RunInterval(p, s, r);

  SYSTEMTIME nowCalendar{};
  p.GetLocalTime(&nowCalendar);
  FILETIME nowFt{};
  // Converts the format only, not the time zone, so the sums and the stamps stay in local time.
  p.SystemTimeToFileTime(&nowCalendar, &nowFt);
  std::uint64_t now = ToU64(nowFt);

  if (r.CellInterval != 0 && r.CellReschedule) {
    std::uint64_t cell = 0;
    SYSTEMTIME cellCalendar = Later(p, now, r.CellInterval, &cell);
    // The 64-bit time is split over two DWORD values, low half first; a reader has to join both.
    WriteNumber(p, r.Key, n::kCellNextStartLow, static_cast<DWORD>(cell));
    WriteNumber(p, r.Key, n::kCellNextStartHigh, static_cast<DWORD>(cell >> 32));
    DWORD stamp = ClockStamp(cellCalendar);
    WriteNumber(p, r.Key, n::kCellNextTimeMin, stamp);
    LogWord(p, s, stamp, n::log::kNextCellTime);
  }

  std::uint64_t next = 0;
  SYSTEMTIME nextCalendar = Later(p, now, interval, &next);
  DWORD stamp = ClockStamp(nextCalendar);
  // Written even when no timed start is set below.
  WriteNumber(p, r.Key, n::kTimerNextStart, stamp);
  // Only mode 1 runs on timed starts; during a call the call notification
  // brings the tool back instead.
  if (r.StartValue == n::tab::kOnWithTimer && s.ActiveCallCount == 0) {
    p.CeRunAppAtTime(s.SelfPath, &nextCalendar);
    LogWord(p, s, interval, n::log::kNextStateTimeout);
    LogWord(p, s, stamp, n::log::kNextStateTime);
  }
}

}  // namespace zrv::watch
