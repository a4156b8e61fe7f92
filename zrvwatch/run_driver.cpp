// After the start-up steps: the 40-second rule, the lock, the single-instance
// marker window, the snapshot run or "already running", and closing up.
#include "shared/names.h"
#include "shared/platform_io.h"
#include "shared/registry_io.h"
#include "zrvwatch/diag_log.h"
#include "zrvwatch/snapshot.h"
#include "zrvwatch/steps.h"

namespace zrv::watch {

namespace n = names;

namespace {

constexpr DWORD kBootSettleMs = 40000;
constexpr DWORD kAlreadyRunningPause = 5;

// The window procedure is a plain function the window system calls, so what
// it needs is kept for the whole process.
Platform* g_platform = nullptr;
HINSTANCE g_instance = 0;
HWND g_menuBar = 0;
SHACTIVATEINFO g_activate{};

LRESULT WndProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  Platform& p = *g_platform;
  if (HandleShellMessage(p, window, msg, wParam, lParam, &g_activate)) return 0;
  switch (msg) {
    case WM_CREATE: {
      SHMENUBARINFO mbi{};
      mbi.cbSize = sizeof(SHMENUBARINFO);
      mbi.hwndParent = window;
      mbi.nToolBarId = n::res::kMenu;
      mbi.hInstRes = g_instance;
      g_menuBar = p.SHCreateMenuBar(&mbi) ? mbi.hwndMB : 0;
      g_activate = SHACTIVATEINFO{sizeof(SHACTIVATEINFO), 0, 0};
      return 0;
    }
    case WM_DESTROY:
      p.DestroyWindow(g_menuBar);
      p.PostQuitMessage(0);
      return 0;
    case WM_COMMAND:
      switch (wParam & 0xFFFF) {
        case n::res::kCmdOk:
          p.SendMessageW(window, WM_CLOSE, 0, 0);
          return 0;
        case n::res::kCmdInfo:
          return 0;
      }
      break;
  }
  return p.DefWindowProcW(window, msg, wParam, lParam);
}

void CloseKey(Platform& p, HKEY& key) {
  if (key != 0) p.RegCloseKey(key);
  key = 0;
}

}  // namespace

int InitInstance(Platform& p, HINSTANCE instance, int showMode) {
  g_platform = &p;
  g_instance = instance;
  p.SHInitExtraControls();
  WindowNames w = LoadWindowNames(p, instance);
  if (p.FindWindowW(w.cls, w.title) != 0) return 0;
  if (RegisterToolClass(p, instance, w.cls.c_str(), &WndProc) == 0) return 0;
  // Disabled and never shown: the window is only there to be found.
  HWND window = p.CreateWindowExW(0, w.cls, w.title, WS_DISABLED, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, instance, nullptr);
  return window != 0 ? 1 : 0;
}

void RunDriver(Platform& p, RunState& s) {
  DWORD tick = p.GetTickCount();
  if (tick < kBootSettleMs) {
    WriteNumber(p, s.StateKey, n::kWaitingForLock, 0);
    CloseKey(p, s.StateKey);
    CloseLog(p, s);
    return;
  }
  LogWord(p, s, tick, n::log::kTick);
  DeviceLock(p, s, tick);

  if (InitInstance(p, s.Instance, s.ShowMode) == 1) {
    p.RegFlushKey(s.StateKey);
    Snapshot(p, s);
  } else {
    Log(p, s, n::log::kAlreadyRunning);
    p.Sleep(kAlreadyRunningPause);
    WriteNumber(p, s.StateKey, n::kUpdated, 1);
    CloseLog(p, s);
  }
  CloseKey(p, s.LockProximityKey);
  CloseKey(p, s.LockDisplayKey);
  CloseKey(p, s.StateKey);
}

}  // namespace zrv::watch
