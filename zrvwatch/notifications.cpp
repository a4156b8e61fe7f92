// The end of the snapshot run: the starts that bring the tool back, the status
// report, the switch-off, the Start value, the end of the log.
#include <string>

#include "shared/names.h"
#include "shared/registry_io.h"
#include "zrvwatch/diag_log.h"
#include "zrvwatch/snapshot.h"

namespace zrv::watch {

namespace n = names;

namespace {

constexpr DWORD kCellTextBytes = 128;
constexpr DWORD kFreshBelow = 100;

HRESULT Watch(Platform& p, RunState& s, HKEY hive, std::u16string_view subKey,
              std::u16string_view value, std::u16string_view name) {
  return p.RegistryNotifyApp(hive, subKey, value, name, s.SelfPath, {}, {}, 0, 0, nullptr);
}

// Stopped first so that a registration of an older run does not answer
// "exists already" with its old key or value.
HRESULT Rewatch(Platform& p, RunState& s, HKEY hive, std::u16string_view subKey,
                std::u16string_view value, std::u16string_view name) {
  p.RegistryStopNotification(name);
  return Watch(p, s, hive, subKey, value, name);
}

// The battery notification stays, so that a change of the battery state still
// brings the tool back to look at the switch.
void SwitchOff(Platform& p, RunState& s) {
  for (auto name : {n::kHomeTabNotify, n::kGPRSNotify, n::kPhoneCallNotify, n::kCableNotify,
                    n::kDispNotify})
    p.RegistryStopNotification(name);
  p.CeRunAppAtTime(s.SelfPath, nullptr);
  p.CeRunAppAtEvent(s.SelfPath, NOTIFICATION_EVENT_NONE);
  for (auto name : {n::kHomeTabNotifyOld, n::kGPRSNotifyOld, n::kPhoneCallNotifyOld,
                    n::kCableNotifyOld, n::kDispNotifyOld})
    p.RegistryStopNotification(name);
}

}  // namespace

void Notifications(Platform& p, RunState& s, SnapshotState& r) {
  p.CeRunAppAtEvent(s.SelfPath, NOTIFICATION_EVENT_WAKEUP);

  Watch(p, s, HKEY_LOCAL_MACHINE, n::kBatteryKeyWatched, n::kBatteryMain, n::kBattNotify);
  Rewatch(p, s, DisplaySourceRoot(s), s.DisplaySourceSubKey, s.DisplaySourceValueName,
          n::kDispNotify);
  Rewatch(p, s, HKEY_LOCAL_MACHINE, n::kCellularKey, n::kCellularCount, n::kGPRSNotify);
  Rewatch(p, s, HKEY_LOCAL_MACHINE, n::kPhoneKey, n::kActiveCallCount, n::kPhoneCallNotify);
  HRESULT home = Rewatch(p, s, HKEY_CURRENT_USER, n::kStateKeyWatched, n::kHomeTabIsActive,
                         n::kHomeTabNotify);
  if (home == S_OK || home == E_ALREADY_EXISTS)
    MakeReportNow(p, s, r, 0, n::kReportActive);
  else if (home == E_INVALIDARG)
    MakeReportNow(p, s, r, 11, n::kReportInvalidArg);

  // A run that made no report at all leaves the pair and the freshness mark
  // as they were rather than publishing values it never set.
  const Report& report = r.Current;
  if (report.hasText) WriteText(p, r.Key, n::kErrorDescription, report.text);
  if (report.hasNumber) {
    WriteNumber(p, r.Key, n::kErrorNumber, report.number);
    if (report.number < kFreshBelow) WriteNumber(p, r.Key, n::kUpdated, 1);
  }
  LogWord(p, s, p.GetTickCount(), n::log::kEndTick);

  if (r.StartValue == n::tab::kOff) SwitchOff(p, s);
  if (r.Key != 0) WriteNumber(p, r.Key, n::kStart, r.StartValue);

  if (s.LoggingOn) {
    if (auto cell = ReadText(p, r.Key, n::kCell, kCellTextBytes)) Log(p, s, *cell);
    Log(p, s, n::log::kEnd);
    CloseLog(p, s);
  }
  if (r.Key != 0) {
    p.RegCloseKey(r.Key);
    r.Key = 0;
  }
}

}  // namespace zrv::watch
