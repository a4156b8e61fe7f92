// Power source, charging and full state; on external power without charging,
// the cable mark and its notification.
#include "shared/names.h"
#include "shared/registry_io.h"
#include "zrvwatch/diag_log.h"
#include "zrvwatch/steps.h"

namespace zrv::watch {

namespace n = names;

namespace {

constexpr DWORD kChargingBit = 0x2;
constexpr DWORD kCableMark = 2;
constexpr DWORD kFullPercent = 100;

// Writing the mark changes "Cable_In", so the next change the platform makes
// starts the tool again.
void MarkCable(Platform& p, RunState& s) {
  HKEY usb = 0;
  if (p.RegOpenKeyExW(HKEY_LOCAL_MACHINE, n::kUsbKey, 0, 0, &usb) != ERROR_SUCCESS) return;
  WriteNumber(p, usb, n::kCableIn, kCableMark);
  p.RegFlushKey(usb);
  p.RegCloseKey(usb);
  p.RegistryNotifyApp(HKEY_LOCAL_MACHINE, n::kUsbKeyWatched, n::kCableIn, n::kCableNotify,
                      s.SelfPath, {}, {}, 0, 0, nullptr);
}

}  // namespace

void Battery(Platform& p, RunState& s) {
  p.RegistryStopNotification(n::kCableNotify);
  HKEY battery = 0;
  if (p.RegOpenKeyExW(HKEY_LOCAL_MACHINE, n::kBatteryKey, 0, 0, &battery) != ERROR_SUCCESS)
    return;
  if (auto main = ReadNumber(p, battery, n::kBatteryMain)) {
    LogWord(p, s, *main, n::log::kBattMain);
    DWORD charging = (*main & kChargingBit) != 0 ? 1 : 0;
    bool external = s.AcLineStatus == 1;
    // On external power and not charging: full, whatever the percentage.
    DWORD full = external && (!charging || s.PowerStatus.BatteryLifePercent == kFullPercent);
    WriteNumber(p, s.StateKey, n::kBatteryFull, full);
    p.RegFlushKey(s.StateKey);
    if (external && !charging) MarkCable(p, s);
    WriteNumber(p, s.StateKey, n::kBatteryACPower, s.AcLineStatus);
    LogWord(p, s, s.AcLineStatus, n::log::kIsOnACPower);
    WriteNumber(p, s.StateKey, n::kBatteryCharging, charging);
  }
  p.RegCloseKey(battery);
}

}  // namespace zrv::watch
