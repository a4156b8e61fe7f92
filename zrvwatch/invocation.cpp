// The start of a run: power status, the shared state key, what started the
// run, the settings, the counts and the after-call rule. Also the whole start
// in its order.
#include <string>

#include "shared/names.h"
#include "shared/platform_io.h"
#include "shared/registry_io.h"
#include "shared/text.h"
#include "zrvwatch/diag_log.h"
#include "zrvwatch/steps.h"

namespace zrv::watch {

namespace n = names;

namespace {

constexpr std::size_t kLongestCommandLine = 1023;
constexpr std::size_t kShortCommandLine = 5;
constexpr DWORD kPhoneCallPause = 68;
constexpr DWORD kLongestProximityLockTimeout = 5;

// Home-tab-or-timed starts record their command line apart from the starts
// caused by watched values.
void Classify(Platform& p, RunState& s) {
  const std::u16string& line = s.CommandLine;
  bool homeTabOrTimed = line.size() <= kShortCommandLine;
  if (!homeTabOrTimed && Contains(line, n::kAppRunAtTime)) {
    s.TimedStart = true;
    homeTabOrTimed = true;
  }
  if (!homeTabOrTimed && Contains(line, n::kHomeTabNotify)) homeTabOrTimed = true;

  if (homeTabOrTimed) {
    WriteText(p, s.StateKey, n::kLastManilaOrTimedEvent, line);
  } else {
    WriteText(p, s.StateKey, n::kLastEvent, line);
    if (Contains(line, n::kPhoneCallNotify)) {
      s.PhoneCallStart = true;
      p.Sleep(kPhoneCallPause);
    }
  }
  if (Contains(line, n::kAppRunAfterWakeup)) {
    s.WakeupStart = true;
    WriteNumber(p, s.StateKey, n::kWakeupFromSuspend, 1);
  }
}

// The marker window of another start, found by the tool's own title and class.
bool AnotherInstanceRuns(Platform& p, const RunState& s) {
  WindowNames w = LoadWindowNames(p, s.Instance);
  return p.FindWindowW(w.cls, w.title) != 0;
}

DWORD Setting(Platform& p, const RunState& s, std::u16string_view name) {
  return ReadNumber(p, s.StateKey, name).value_or(0);
}

void LoadSettings(Platform& p, RunState& s) {
  if (auto waiting = ReadNumber(p, s.StateKey, n::kWaitingForLock)) {
    s.WaitingForLockAtStart = *waiting;
  } else {
    s.WaitingForLockAtStart = 0;
    WriteNumber(p, s.StateKey, n::kWaitingForLock, 0);
  }
  s.HomeTabState = Setting(p, s, n::kHomeTabIsActive);
  if (auto v = ReadNumber(p, s.StateKey, n::kProximityBacklightOff); v && *v == 1)
    s.LockScreenProximity = s.HomeTabState == n::tab::kLockScreen;
  OpenLog(p, s);
  if (Setting(p, s, n::kProximityActivate) == 1) s.ProximityWanted = true;
  s.ProximityRelight = Setting(p, s, n::kProximityRelight);
  if (s.ProximityRelight == 1) s.ProximityWanted = true;
  s.LockOnDisplayOff = Setting(p, s, n::kLockOnDispOff);
  s.LockAfterCall = Setting(p, s, n::kLockAfterPhoneCall);
  s.LockAfterCallIfWasLocked = Setting(p, s, n::kLockAfterPhoneCallIfWasLocked);
  s.WasLockedAtCallStored = Setting(p, s, n::kWasLockedWhileIncomingCall);
  s.ProximityLockTimeout = Setting(p, s, n::kTimeoutForProximityLock);
  if (s.ProximityLockTimeout > kLongestProximityLockTimeout)
    s.ProximityLockTimeout = kLongestProximityLockTimeout;
}

// The mark carries "locked when the call came in" from the start at the
// beginning of a call to the start at its end.
void AfterCallRule(Platform& p, RunState& s) {
  if (!s.PhoneCallStart) return;
  if (s.HomeTabState == n::tab::kLockScreen) {
    if (s.ActiveCallCount != 0) WriteNumber(p, s.StateKey, n::kWasLockedWhileIncomingCall, 1);
    return;
  }
  if (s.ActiveCallCount != 0) return;
  if (s.LockAfterCallIfWasLocked != 0 && s.WasLockedAtCallStored != 0) s.LockAfterCall = 1;
  WriteNumber(p, s.StateKey, n::kWasLockedWhileIncomingCall, 0);
}

}  // namespace

bool Invocation(Platform& p, RunState& s, std::u16string_view commandLine) {
  p.GetSystemPowerStatusEx2(&s.PowerStatus, sizeof(SYSTEM_POWER_STATUS_EX2), 1);
  s.AcLineStatus = s.PowerStatus.ACLineStatus;

  s.SelfPath = std::u16string(n::kSelfPath);
  // The system hands over a terminated line; the run keeps at most 1023 characters.
  commandLine = commandLine.substr(0, TerminatedLength(commandLine.data(), commandLine.size()));
  s.CommandLine = std::u16string(commandLine.substr(0, kLongestCommandLine));

  if (p.RegOpenKeyExW(HKEY_CURRENT_USER, n::kStateKey, 0, 0, &s.StateKey) != ERROR_SUCCESS) {
    s.StateKey = 0;
    return false;
  }

  Classify(p, s);
  if ((s.WakeupStart || s.TimedStart) && AnotherInstanceRuns(p, s)) {
    p.RegCloseKey(s.StateKey);
    s.StateKey = 0;
    return false;
  }

  LoadSettings(p, s);
  Log(p, s, s.CommandLine + std::u16string(n::log::kNewline));

  CopyNumber(p, HKEY_LOCAL_MACHINE, n::kCellularKey, n::kCellularCount, s.StateKey,
             n::kGPRSCount);

  HKEY phone = 0;
  if (p.RegOpenKeyExW(HKEY_LOCAL_MACHINE, n::kPhoneKey, 0, 0, &phone) == ERROR_SUCCESS) {
    s.ActiveCallCount = ReadNumber(p, phone, n::kActiveCallCount).value_or(0);
    WriteNumber(p, s.StateKey, n::kPhoneCallCount, s.ActiveCallCount);
  } else {
    phone = 0;
  }
  LogWord(p, s, s.ActiveCallCount, n::log::kActiveCalls);
  Log(p, s, s.HomeTabState == n::tab::kShown        ? n::log::kOnHomeTab
            : s.HomeTabState == n::tab::kLockScreen ? n::log::kLocked
                                                    : n::log::kNotOnHomeTab);

  AfterCallRule(p, s);
  if (phone != 0) p.RegCloseKey(phone);
  return true;
}

int RunStart(Platform& p, HINSTANCE instance, std::u16string_view commandLine, int showMode) {
  RunState s;
  s.Instance = instance;
  s.ShowMode = showMode;
  if (!Invocation(p, s, commandLine)) return 0;
  Display(p, s);
  Battery(p, s);
  RunDriver(p, s);
  return 0;
}

}  // namespace zrv::watch
