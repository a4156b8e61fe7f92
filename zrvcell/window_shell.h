// The cell tool's window shell: the single-instance hidden window, the message
// loop with its accelerators, the window procedure and the About box.
#pragma once

#include <atomic>

#include "shared/platform.h"

namespace zrv::cell {

// What the window procedure needs for the whole process; procedures are plain
// functions the platform calls.
struct Shell {
  Platform* platform = nullptr;
  HINSTANCE instance = 0;
  SHACTIVATEINFO activation{};
  // This process's window until it is destroyed. The result handler closes
  // it by this handle: two cell tools started at once can both get past the
  // single-instance check, and the window found by name may be the other's.
  std::atomic<HWND> window{0};
};
extern Shell g_shell;

// 1 when it made the window; 0 when another cell tool's window exists (it is
// brought to the foreground) or the class or window could not be made.
int InitInstance(Platform& p, HINSTANCE instance, int showMode);

// Runs until the quit message; gives its exit code.
int MessageLoop(Platform& p, HACCEL accelerators);

LRESULT WindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL AboutProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam);

}  // namespace zrv::cell
