// The state tool's record of one start, filled from top to bottom.
#pragma once

#include <string>

#include "shared/platform.h"

namespace zrv::watch {

struct RunState {
  // Invocation and settings.
  SYSTEM_POWER_STATUS_EX2 PowerStatus{};
  DWORD AcLineStatus = 0;
  std::u16string SelfPath;
  std::u16string CommandLine;
  bool TimedStart = false;
  bool WakeupStart = false;
  bool PhoneCallStart = false;
  DWORD WaitingForLockAtStart = 0;
  DWORD HomeTabState = 0;
  bool LockScreenProximity = false;
  bool ProximityWanted = false;
  DWORD ProximityRelight = 0;
  DWORD LockOnDisplayOff = 0;
  DWORD LockAfterCall = 0;
  DWORD LockAfterCallIfWasLocked = 0;
  DWORD WasLockedAtCallStored = 0;
  DWORD ProximityLockTimeout = 0;
  DWORD ActiveCallCount = 0;
  DWORD LockMark = 0;

  // Diagnostic log.
  DWORD LoggingOn = 0;
  FileHandle LogFile = 0;
  std::u16string LineBuffer;

  // Display-state source and display state.
  DWORD DisplaySourceHive = 1;
  std::u16string DisplaySourceSubKey;
  std::u16string DisplaySourceValueName;
  bool DisplaySourceStored = false;
  bool DisplaySourceFound = false;
  DWORD DisplayOnValue = 0;
  DWORD DisplayPowerOn = 0;

  // What the process holds open, and what the entry point received.
  HKEY StateKey = 0;        // the shared state key; 0 when not open
  HKEY LockProximityKey = 0;  // left open by the lock step for the run driver to close
  HKEY LockDisplayKey = 0;
  HINSTANCE Instance = 0;
  int ShowMode = 0;
};

// The hive of the display-on value: nonzero is HKEY_LOCAL_MACHINE.
inline HKEY DisplaySourceRoot(const RunState& s) {
  return s.DisplaySourceHive != 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

}  // namespace zrv::watch
