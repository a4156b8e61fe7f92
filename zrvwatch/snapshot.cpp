// The snapshot run: stamps, the on/off switch, the gate, then every later step.
#include "zrvwatch/snapshot.h"

#include "shared/names.h"
#include "shared/registry_io.h"
#include "shared/text.h"
#include "zrvwatch/diag_log.h"

namespace zrv::watch {

namespace n = names;

void MakeReportNow(Platform& p, RunState& s, SnapshotState& r, DWORD number,
                   std::u16string_view text) {
  r.Current = Report{true, number, true, std::u16string(text)};
  WriteText(p, r.Key, n::kErrorDescription, text);
  WriteNumber(p, r.Key, n::kErrorNumber, number);
}

namespace {

// The home tab's switch is 0: no timed start and no notifications until it
// changes. The cable and battery notifications are left to the end of the run.
void SwitchStartsOff(Platform& p, RunState& s) {
  p.CeRunAppAtTime(s.SelfPath, nullptr);
  for (auto name : {n::kHomeTabNotify, n::kGPRSNotify, n::kPhoneCallNotify, n::kDispNotify,
                    n::kBattNotify})
    p.RegistryStopNotification(name);
}

// The backlight's power state wins over the display-on value here; only D3
// and D4 count as off (a dimmed D2 is still lit).
void RefreshDisplayPower(Platform& p, RunState& s, SnapshotState& r) {
  if (!s.DisplaySourceFound) return;
  s.DisplayPowerOn = 1;
  CEDEVICE_POWER_STATE state = PwrDeviceUnspecified;
  p.GetDevicePower(n::kBacklightDevice, POWER_NAME, &state);
  if (state == 3 || state == 4) s.DisplayPowerOn = 0;
  WriteNumber(p, r.Key, n::kDispPowerOn, s.DisplayPowerOn);
}

// 0 turns the refresh off; anything shorter than 10 s is raised to 10.
DWORD NormaliseCellInterval(DWORD seconds) { return seconds - 1u <= 8u ? 10u : seconds; }

}  // namespace

void Snapshot(Platform& p, RunState& s) {
  SnapshotState r;
  Log(p, s, n::log::kComputingStart);
  s.SelfPath = std::u16string(n::kSelfPath);

  HKEY key = 0;
  if (p.RegOpenKeyExW(HKEY_CURRENT_USER, n::kStateKey, 0, 0, &key) == ERROR_SUCCESS) {
    r.Key = key;
    WriteText(p, r.Key, n::kVersion, n::kVersionText);
    Log(p, s, std::u16string(n::kVersionText) + std::u16string(n::log::kVersion));
    SYSTEMTIME now{};
    p.GetLocalTime(&now);
    WriteNumber(p, r.Key, n::kTimerLastStart, ClockStamp(now));
  } else {
    // The run goes on without a key: its writes fail unnoticed.
    p.MessageBoxW(0, n::kKeyFailureText, n::kKeyFailureCaption, MB_OK | MB_SETFOREGROUND);
    r.Current.hasNumber = true;
    r.Current.number = n::kReportKeyFailure;
  }

  p.CeRunAppAtEvent(s.SelfPath, NOTIFICATION_EVENT_NONE);

  if (auto start = ReadNumber(p, r.Key, n::kStart)) {
    r.StartValue = *start;
  } else {
    r.StartValue = n::tab::kOff;
    MakeReportNow(p, s, r, 2, n::kReportNoStart);
    WriteNumber(p, r.Key, n::kStart, n::tab::kOnWithoutTimer);
  }
  if (r.StartValue == n::tab::kOff) SwitchStartsOff(p, s);

  if (auto home = ReadNumber(p, r.Key, n::kHomeTabIsActive)) {
    r.HomeTabValue = *home;
  } else {
    r.HomeTabValue = 0;
    MakeReportNow(p, s, r, 3, n::kReportNoHomeTab);
  }

  r.CellInterval = NormaliseCellInterval(ReadNumber(p, r.Key, n::kCellMinimumTimeout).value_or(0));
  RefreshDisplayPower(p, s, r);
  // The start published the count already; it may have changed since.
  CopyNumber(p, HKEY_LOCAL_MACHINE, n::kCellularKey, n::kCellularCount, r.Key, n::kGPRSCount);

  r.HomeTabFigures = r.StartValue != n::tab::kOff &&
                     (r.HomeTabValue == n::tab::kShown || r.HomeTabValue == n::tab::kLockScreen);
  if (r.StartValue != n::tab::kOff) {
    Log(p, s, n::log::kComputingHomeTab);
    Figures(p, s, r);
    Storage(p, s, r);
    Alarm(p, s, r);
  }
  Census(p, s, r);
  NextRun(p, s, r);
  Notifications(p, s, r);
}

}  // namespace zrv::watch
