// Device figures: signal, battery, memory, up-time, the power manager's time-outs.
#include "shared/names.h"
#include "shared/registry_io.h"
#include "shared/text.h"
#include "zrvwatch/diag_log.h"
#include "zrvwatch/snapshot.h"

namespace zrv::watch {

namespace n = names;

namespace {

constexpr DWORD kMsPerHour = 3600000;
constexpr DWORD kMsPerMinute = 60000;

// Published from the record taken at the start of this start, never refreshed.
void Battery(Platform& p, RunState& s, SnapshotState& r) {
  const SYSTEM_POWER_STATUS_EX2& b = s.PowerStatus;
  WriteNumber(p, r.Key, n::kBatteryLifePercent, b.BatteryLifePercent);
  Log(p, s, b.BatteryLifePercent, n::log::kLifePercent);
  // Signed figures are stored as their 32-bit pattern, so a reader of the key must convert them
  // back: a current of -120 is stored as 4294967176, while its log line takes the signed value and
  // shows -120.
  WriteNumber(p, r.Key, n::kBatteryTemperature, static_cast<DWORD>(b.BatteryTemperature));
  WriteNumber(p, r.Key, n::kBatteryVoltage, b.BatteryVoltage);
  WriteNumber(p, r.Key, n::kBatteryCurrent, static_cast<DWORD>(b.BatteryCurrent));
  Log(p, s, b.BatteryCurrent, n::log::kCurrent);
  WriteNumber(p, r.Key, n::kBatteryAverageCurrent, static_cast<DWORD>(b.BatteryAverageCurrent));
  Log(p, s, b.BatteryAverageCurrent, n::log::kAverageCurrent);
  WriteNumber(p, r.Key, n::kBatteryHourConsumed, static_cast<DWORD>(b.BatterymAHourConsumed));
  Log(p, s, b.BatterymAHourConsumed, n::log::kHourConsumed);
}

void Memory(Platform& p, SnapshotState& r) {
  MEMORYSTATUS m{};
  m.dwLength = sizeof m;
  p.GlobalMemoryStatus(&m);
  WriteNumber(p, r.Key, n::kMemoryLoad, m.dwMemoryLoad);
  // Bytes to whole megabytes, rounded down: 104000000 bytes give 99.
  WriteNumber(p, r.Key, n::kMemoryTotal, m.dwTotalPhys >> 20);
  WriteNumber(p, r.Key, n::kMemoryFree, m.dwAvailPhys >> 20);
}

void UpTime(Platform& p, SnapshotState& r) {
  DWORD t = p.GetTickCount();
  DWORD hours = t / kMsPerHour;
  // Whole minutes since the start less those already in the hours: 9000000 ms is 2 hours and 150
  // minutes, which leaves 30.
  DWORD minutes = t / kMsPerMinute - hours * 60;
  WriteNumber(p, r.Key, n::kUpTimeHours, hours);
  WriteText(p, r.Key, n::kUpTimeExact, HoursMinutes(hours, minutes));
}

// Reads and logs a value that is only of interest in the log.
void LogOnly(Platform& p, RunState& s, HKEY key, std::u16string_view name,
             std::u16string_view suffix) {
  if (auto v = ReadNumber(p, key, name)) LogWord(p, s, *v, suffix);
}

// A value that cannot be read is skipped, so the figure already in r.Key stays as it was. The two
// log-only values hang on the screen time-out: when that is missing they are not logged either.
void PowerOff(Platform& p, RunState& s, SnapshotState& r) {
  HKEY key = 0;
  if (p.RegOpenKeyExW(HKEY_LOCAL_MACHINE, n::kPowerKey, 0, 0, &key) != ERROR_SUCCESS) return;
  if (auto screen = ReadNumber(p, key, n::kScreenPowerOff)) {
    WriteNumber(p, r.Key, n::kScreenOffTime, *screen);
    // LogOnly reads the registry before the log flag is tested, so this check saves the reads when
    // no log is kept.
    if (s.LoggingOn) {
      LogWord(p, s, *screen, n::log::kScreenOffTime);
      LogOnly(p, s, key, n::kDisableGwesPowerOff, n::log::kDisableGwesPowerOff);
      LogOnly(p, s, key, n::kWakeupPowerOff, n::log::kWakeupPowerOff);
    }
  }
  // Any status but 0 counts as external here, including 255 for unknown; the cable and full-state
  // step accepts only 1.
  bool external = s.AcLineStatus != 0;
  if (auto off = ReadNumber(p, key, external ? n::kExtPowerOff : n::kBattPowerOff)) {
    WriteNumber(p, r.Key, n::kPowerOffTimeout, *off);
    LogWord(p, s, *off, external ? n::log::kExtPowerOffTime : n::log::kBattPowerOffTime);
  }
  p.RegCloseKey(key);
}

// The value names for one power source. The first is published and logged, the others are only
// logged. Suspend walks all four rows of the array, so its size must match the rows given: a row
// left out would still be tried, with an empty name.
struct TimeoutSet {
  std::u16string_view suspendTimeout, suspendTimeoutLog;
  std::u16string_view others[4][2];  // value name, log suffix
};

constexpr TimeoutSet kAcSet{
    n::kACSuspendTimeout,
    n::log::kACSuspendTimeout,
    {{n::kACSuspend, n::log::kACSuspend},
     {n::kACResumingSuspendTimeout, n::log::kACResumingSuspendTimeout},
     {n::kACSystemIdle, n::log::kACSystemIdle},
     {n::kACUserIdle, n::log::kACUserIdle}}};
constexpr TimeoutSet kBattSet{
    n::kBattSuspendTimeout,
    n::log::kBattSuspendTimeout,
    {{n::kBattSuspend, n::log::kBattSuspend},
     {n::kBattResumingSuspendTimeout, n::log::kBattResumingSuspendTimeout},
     {n::kBattSystemIdle, n::log::kBattSystemIdle},
     {n::kBattUserIdle, n::log::kBattUserIdle}}};

void Suspend(Platform& p, RunState& s, SnapshotState& r) {
  HKEY key = 0;
  if (p.RegOpenKeyExW(HKEY_LOCAL_MACHINE, n::kPowerTimeoutsKey, 0, 0, &key) != ERROR_SUCCESS)
    return;
  // Both sets publish under the same name, so a reader finds the time-out for the present power
  // source without knowing which source that is.
  const TimeoutSet& set = s.AcLineStatus != 0 ? kAcSet : kBattSet;
  if (auto suspend = ReadNumber(p, key, set.suspendTimeout)) {
    WriteNumber(p, r.Key, n::kSuspendTimeout, *suspend);
    if (s.LoggingOn) {
      LogWord(p, s, *suspend, set.suspendTimeoutLog);
      for (const auto& other : set.others) LogOnly(p, s, key, other[0], other[1]);
    }
  }
  p.RegCloseKey(key);
}

}  // namespace

// Signal, battery and up-time are handled on each call; memory and the time-outs only when
// HomeTabFigures is set, and otherwise their earlier values stay in the key. The three-argument
// Battery is the local one above, not the step that shares its name. r.Key must be open for
// writing before the call.
void Figures(Platform& p, RunState& s, SnapshotState& r) {
  CopyNumber(p, HKEY_LOCAL_MACHINE, n::kPhoneKey, n::kSignalStrengthRaw, r.Key,
             n::kPhoneSignalStrength);
  Battery(p, s, r);
  if (r.HomeTabFigures) Memory(p, r);
  UpTime(p, r);
  if (r.HomeTabFigures) {
    PowerOff(p, s, r);
    Suspend(p, s, r);
  }
}

}  // namespace zrv::watch
