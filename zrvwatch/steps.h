// The steps of one start of the state tool, in the order a start runs them.
#pragma once

#include <string_view>

#include "shared/platform.h"
#include "zrvwatch/run_state.h"

namespace zrv::watch {

// The whole start: gives the process's exit code (always 0).
int RunStart(Platform& p, HINSTANCE instance, std::u16string_view commandLine, int showMode);

// invocation.cpp: power status, shared state key, classification, early end of
// timed and wake-up starts, settings (opening the log), counts, after-call rule.
// Gives false when the start ends here (the key is closed already).
bool Invocation(Platform& p, RunState& s, std::u16string_view commandLine);

// display.cpp: display-state source, display state, proximity switch, lock mark.
void Display(Platform& p, RunState& s);

// battery.cpp: power source, charging and full state, the cable mark.
void Battery(Platform& p, RunState& s);

// run_driver.cpp: the 40-second rule, the lock step, the single-instance
// window, the snapshot run or the "already running" path, closing what is open.
void RunDriver(Platform& p, RunState& s);
// Instance initialisation: 1 when it made the marker window.
int InitInstance(Platform& p, HINSTANCE instance, int showMode);

// device_lock.cpp: the automatic lock, with the tick count the run driver read.
void DeviceLock(Platform& p, RunState& s, DWORD tick);

}  // namespace zrv::watch
