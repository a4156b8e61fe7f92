// Where the display-on value lives, the display state, the proximity sensor
// switch and the lock mark of a display that went off.
#include <string>

#include "shared/names.h"
#include "shared/registry_io.h"
#include "zrvwatch/diag_log.h"
#include "zrvwatch/steps.h"

namespace zrv::watch {

namespace n = names;

namespace {

constexpr DWORD kSubKeyBytes = 1024;
constexpr DWORD kValueNameBytes = 100;
constexpr std::size_t kShortestSubKey = 6;
constexpr std::size_t kShortestValueName = 3;

void ReadStoredSource(Platform& p, RunState& s) {
  auto hive = ReadNumber(p, s.StateKey, n::kKeyHKLMDispOn);
  if (!hive) return;
  s.DisplaySourceHive = *hive;
  auto subKey = ReadText(p, s.StateKey, n::kKeySubDispOn, kSubKeyBytes);
  if (!subKey) return;
  s.DisplaySourceSubKey = *subKey;
  auto valueName = ReadText(p, s.StateKey, n::kKeySubValueDispOnRead, kValueNameBytes);
  if (!valueName) return;
  s.DisplaySourceValueName = *valueName;
  if (s.DisplaySourceSubKey.size() >= kShortestSubKey &&
      s.DisplaySourceValueName.size() >= kShortestValueName) {
    s.DisplaySourceStored = true;
    s.DisplaySourceFound = true;
  }
}

// Takes the source when the display-on value can be read there, and keeps it
// for the next runs.
void Probe(Platform& p, RunState& s, HKEY hive, std::u16string_view key,
           std::u16string_view storedSubKey) {
  HKEY k = 0;
  if (p.RegOpenKeyExW(hive, key, 0, 0, &k) != ERROR_SUCCESS) return;
  if (ReadNumber(p, k, n::kDispOnValue)) {
    s.DisplaySourceHive = hive == HKEY_LOCAL_MACHINE ? 1 : 0;
    WriteNumber(p, s.StateKey, n::kKeyHKLMDispOn, s.DisplaySourceHive);
    s.DisplaySourceSubKey = std::u16string(storedSubKey);
    WriteText(p, s.StateKey, n::kKeySubDispOn, s.DisplaySourceSubKey);
    s.DisplaySourceValueName = std::u16string(n::kDispOnValue);
    WriteText(p, s.StateKey, n::kKeySubValueDispOnWrite, s.DisplaySourceValueName);
    s.DisplaySourceFound = true;
  }
  p.RegCloseKey(k);
}

// On the lock screen the sensor follows the display; elsewhere the relight
// setting keeps it on, and the activate setting alone only while D is 1.
DWORD SensorSwitch(const RunState& s, DWORD display) {
  if (s.HomeTabState == n::tab::kLockScreen) return display != 0 && (s.LockScreenProximity || s.ProximityWanted);
  if (!s.ProximityWanted) return 0;
  return s.ProximityRelight == 1 || display == 1;
}

void SetSensor(Platform& p, RunState& s, DWORD display) {
  if (s.ActiveCallCount != 0) return;
  HKEY phone = 0;
  if (p.RegOpenKeyExW(HKEY_LOCAL_MACHINE, n::kPhoneKeyUpper, 0, 0, &phone) != ERROR_SUCCESS)
    return;
  DWORD on = SensorSwitch(s, display);
  WriteNumber(p, phone, n::kPSensorStatus, on);
  LogWord(p, s, on, n::log::kProximitySensorSet);
  p.RegCloseKey(phone);
}

bool WantsLock(const RunState& s, DWORD display) {
  return display == 0 && s.LockOnDisplayOff != 0 && s.ActiveCallCount == 0 &&
         s.HomeTabState != n::tab::kLockScreen;
}

}  // namespace

void Display(Platform& p, RunState& s) {
  ReadStoredSource(p, s);
  if (!s.DisplaySourceStored)
    Probe(p, s, HKEY_LOCAL_MACHINE, n::kDisplayKeyHKLM, n::kDisplaySubKeyHKLM);
  if (!s.DisplaySourceStored && !s.DisplaySourceFound)
    Probe(p, s, HKEY_CURRENT_USER, n::kDisplayKeyHKCU, n::kDisplaySubKeyHKCU);

  // With no source known the fields are tried as they stand: an empty sub key
  // opens the hive, where no display-on value is found, so the backlight decides.
  HKEY display = 0;
  if (p.RegOpenKeyExW(DisplaySourceRoot(s), s.DisplaySourceSubKey, 0, 0, &display) ==
      ERROR_SUCCESS) {
    if (auto value = ReadNumber(p, display, s.DisplaySourceValueName)) {
      s.DisplayOnValue = *value;
      WriteNumber(p, s.StateKey, n::kDispOn, s.DisplayOnValue);
      LogWord(p, s, s.DisplayOnValue, n::log::kDisponValue);
      s.DisplayPowerOn = s.DisplayOnValue;
      WriteNumber(p, s.StateKey, n::kWaitingForLock, 0);
      SetSensor(p, s, s.DisplayOnValue);
      if (WantsLock(s, s.DisplayOnValue)) {
        s.LockMark = 1;
        Log(p, s, n::log::kLockActivate);
      }
    } else {
      Log(p, s, n::log::kNoDispOn);
      s.DisplayPowerOn = 1;
      CEDEVICE_POWER_STATE state = PwrDeviceUnspecified;
      p.GetDevicePower(n::kBacklightDevice, POWER_NAME, &state);
      if (state >= 2 && state <= 4) {
        s.DisplayPowerOn = 0;
        Log(p, s, n::log::kPowerStateDisplayOff);
      }
      WriteNumber(p, s.StateKey, n::kDispPowerOn, s.DisplayPowerOn);
      SetSensor(p, s, s.DisplayPowerOn);
      if (WantsLock(s, s.DisplayPowerOn)) {
        s.LockMark = 1;
        Log(p, s, n::log::kLockToo);
      }
    }
    p.RegCloseKey(display);
  }
  LogWord(p, s, s.DisplayPowerOn, n::log::kPowerStateDisplayOn);
}

}  // namespace zrv::watch
