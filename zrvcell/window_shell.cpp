/*
 * Keeps one hidden, disabled window alive as the target for messages. InitInstance fills g_shell
 * first, since both procedures reach the platform through it; MessageLoop then feeds WindowProc
 * until the quit message. An OK command sends WM_CLOSE, default handling destroys the window,
 * WM_DESTROY posts the quit message, and MessageLoop returns its code, 0.
 */
#include "zrvcell/window_shell.h"

#include "shared/names.h"
#include "shared/platform_io.h"

namespace zrv::cell {

Shell g_shell;

namespace {

namespace res = names::res;

constexpr DWORD kActivationSize = sizeof(SHACTIVATEINFO);
constexpr DWORD kInitDialogFlagsValid = 0x1;
// A done button, full-screen size, input panel down, an empty menu bar.
constexpr DWORD kAboutDialogFlags = 0x2D;
constexpr std::intptr_t kAboutOk = IDOK;
constexpr std::intptr_t kAboutClosed = WM_CLOSE;

// The low word is the command id; the high word tells a menu (0) from an accelerator (1). Masking
// makes 0x00010001 and 0x00000001 both give 1.
WORD Command(WPARAM wParam) { return static_cast<WORD>(wParam & 0xFFFF); }

void ShowAbout(Platform& p, HWND owner) {
  HINSTANCE instance = g_shell.instance;
  HRSRC dialog = p.FindResourceW(instance, res::kAboutDialog, RT_DIALOG);
  p.DialogBoxIndirectParamW(instance, p.LoadResource(instance, dialog), owner, AboutProc, 0);
}

}  // namespace

int InitInstance(Platform& p, HINSTANCE instance, int showMode) {
  // Must be set before CreateWindowExW, which sends WM_CREATE to WindowProc before it returns;
  // that procedure dereferences this pointer.
  g_shell.platform = &p;
  g_shell.instance = instance;
  g_shell.window = 0;
  p.SHInitExtraControls();

  WindowNames w = LoadWindowNames(p, instance);
  if (HWND other = p.FindWindowW(w.cls, w.title); other != 0) {
    // The set low bit also brings forward windows owned by the found one, such as an open About
    // box.
    p.SetForegroundWindow(other | 1);
    return 0;
  }
  if (RegisterToolClass(p, instance, w.cls.c_str(), WindowProc) == 0) return 0;
  HWND window = p.CreateWindowExW(0, w.cls, w.title, WS_DISABLED, CW_USEDEFAULT, CW_USEDEFAULT,
                                  CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, instance, nullptr);
  if (window == 0) return 0;
  g_shell.window = window;
  p.ShowWindow(window, SW_HIDE);
  return 1;
}

int MessageLoop(Platform& p, HACCEL accelerators) {
  MSG msg{};
  // -1 is a retrieval error: end rather than spin on it.
  while (p.GetMessageW(&msg, 0, 0, 0) > 0) {
    // A matched key has already reached the window as a command, so dispatching it too would
    // handle it twice.
    if (p.TranslateAcceleratorW(msg.hwnd, accelerators, &msg)) continue;
    p.TranslateMessage(&msg);
    p.DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

LRESULT WindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  Platform& p = *g_shell.platform;
  if (HandleShellMessage(p, window, msg, wParam, lParam, &g_shell.activation)) return 0;
  switch (msg) {
    case WM_CREATE:
      g_shell.activation = SHACTIVATEINFO{};
      g_shell.activation.cbSize = kActivationSize;
      return 0;
    case WM_DESTROY:
      g_shell.window = 0;
      p.PostQuitMessage(0);
      return 0;
    case WM_COMMAND:
      switch (Command(wParam)) {
        case res::kCmdNothing:
          return 0;
        case res::kCmdOk:
          p.SendMessageW(window, WM_CLOSE, 0, 0);
          return 0;
        case res::kCmdInfo:
          ShowAbout(p, window);
          return 0;
      }
      break;
  }
  return p.DefWindowProcW(window, msg, wParam, lParam);
}

// Gives 1 for a handled message and 0 to leave it to the dialog manager. The box is modal:
// ShowAbout waits in DialogBoxIndirectParamW until EndDialog is called here.
BOOL AboutProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  Platform& p = *g_shell.platform;
  switch (msg) {
    case WM_INITDIALOG: {
      SHINITDLGINFO info{kInitDialogFlagsValid, dialog, kAboutDialogFlags};
      p.SHInitDialog(&info);
      return 1;
    }
    case WM_COMMAND:
      if (Command(wParam) != IDOK) return 0;
      p.EndDialog(dialog, kAboutOk);
      return 1;
    case WM_CLOSE:
      p.EndDialog(dialog, kAboutClosed);
      return 1;
  }
  return 0;
}

}  // namespace zrv::cell
