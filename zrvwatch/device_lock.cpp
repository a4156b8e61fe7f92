// The automatic lock: after a call, or when the display went off; waits for
// the display while the proximity sensor detects something.
#include "shared/names.h"
#include "shared/platform_io.h"
#include "shared/registry_io.h"
#include "shared/text.h"
#include "zrvwatch/diag_log.h"
#include "zrvwatch/steps.h"

namespace zrv::watch {

namespace n = names;

namespace {

constexpr DWORD kPollMs = 300;
constexpr DWORD kAfterCallPause = 1400;
constexpr DWORD kAfterLockPause = 300;
constexpr DWORD kLockHow = 2;

// Gives true when the display came back (or its value could not be read)
// before the time-out ran out.
bool DisplayCameBack(Platform& p, RunState& s) {
  if (p.RegOpenKeyExW(DisplaySourceRoot(s), s.DisplaySourceSubKey, 0, 0, &s.LockDisplayKey) !=
      ERROR_SUCCESS) {
    s.LockDisplayKey = 0;
    return false;
  }
  const DWORD limit = s.ProximityLockTimeout * 1000;
  DWORD waited = 0;
  do {
    p.Sleep(kPollMs);
    auto value = ReadNumber(p, s.LockDisplayKey, s.DisplaySourceValueName);
    waited += kPollMs;
    if (!value || *value != 0) return true;
  } while (waited < limit);
  return false;
}

// Another start sees the marker and leaves the lock to this one.
bool WaitForDisplay(Platform& p, RunState& s, DWORD tick) {
  WriteNumber(p, s.StateKey, n::kWaitingForLock, tick);
  WriteNumber(p, s.StateKey, n::kUpdated, 1);
  p.RegFlushKey(s.StateKey);
  Log(p, s, n::log::kSetTimeout);
  bool back = DisplayCameBack(p, s);
  WriteNumber(p, s.StateKey, n::kWaitingForLock, 0);
  p.RegFlushKey(s.StateKey);
  return back;
}

// On external power with no display source the display state is unknown; only
// the system's unattended state tells that the display really is off.
bool Attended(Platform& p) {
  std::optional<std::u16string> name = SystemPowerStateName(p);
  return name && !Contains(*name, n::kUnattended);
}

void Lock(Platform& p) {
  if (HMODULE shell = p.LoadLibraryW(n::kShellLibrary)) {
    if (FARPROC entry = p.GetProcAddressW(shell, n::kDeviceLockOrdinal))
      reinterpret_cast<DeviceLockEntry>(entry)(kLockHow);
    p.FreeLibrary(shell);
  }
}

}  // namespace

void DeviceLock(Platform& p, RunState& s, DWORD tick) {
  if (s.PhoneCallStart && s.LockAfterCall != 0 && s.ActiveCallCount == 0 &&
      s.HomeTabState != n::tab::kLockScreen) {
    s.LockMark = 2;
    Log(p, s, n::log::kPhoneCallLock);
  }
  DWORD decision = s.LockMark;
  if (s.LockMark == 0) return;
  if (s.WaitingForLockAtStart != 0) return;
  Log(p, s, n::log::kNotWaiting);

  DWORD detect = 0;
  if (p.RegOpenKeyExW(HKEY_LOCAL_MACHINE, n::kProximityKey, 0, 0, &s.LockProximityKey) ==
      ERROR_SUCCESS)
    detect = ReadNumber(p, s.LockProximityKey, n::kProximityDetectStatus).value_or(0);
  else
    s.LockProximityKey = 0;

  if (s.DisplaySourceFound && s.ProximityLockTimeout != 0 && s.LockMark == 1 && detect != 0 &&
      WaitForDisplay(p, s, tick))
    decision = 0;

  if (s.AcLineStatus != 0 && !s.DisplaySourceFound && Attended(p)) {
    decision = 0;
    Log(p, s, n::log::kNoUnattended);
  }

  if (decision == 0) return;
  if (decision == 2) p.Sleep(kAfterCallPause);
  Log(p, s, n::log::kDeviceLocked);
  Lock(p);
  p.Sleep(kAfterLockPause);
}

}  // namespace zrv::watch
