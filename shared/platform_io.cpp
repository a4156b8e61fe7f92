/*
 * Wraps short runs of Platform calls that belong together, so a caller gets a finished string, a
 * class atom or a handled flag; nothing is kept between calls.
 */
#include "shared/platform_io.h"

#include "shared/names.h"
#include "shared/text.h"

namespace zrv {

namespace {

constexpr int kResourceChars = 100;
constexpr DWORD kPowerStateChars = 260;

// The load's result is ignored: the buffer starts zeroed, so a call that writes nothing leaves
// FieldText only zeros to read, not stray stack contents. At most 99 characters fit beside the
// terminator.
std::u16string LoadText(Platform& p, HINSTANCE instance, UINT id) {
  char16_t buffer[kResourceChars] = {};
  p.LoadStringW(instance, id, buffer, kResourceChars);
  return std::u16string(FieldText(buffer));
}

}  // namespace

WindowNames LoadWindowNames(Platform& p, HINSTANCE instance) {
  WindowNames w;
  w.title = LoadText(p, instance, names::res::kTitle);
  w.cls = LoadText(p, instance, names::res::kClass);
  return w;
}

ATOM RegisterToolClass(Platform& p, HINSTANCE instance, const char16_t* className, WNDPROC proc) {
  WNDCLASSW wc{};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hIcon = p.LoadIconW(instance, names::res::kIcon);
  wc.hbrBackground = p.GetStockObject(WHITE_BRUSH);
  wc.lpszClassName = className;
  return p.RegisterClassW(&wc);
}

bool HandleShellMessage(Platform& p, HWND window, UINT msg, WPARAM wParam, LPARAM lParam,
                        SHACTIVATEINFO* activation) {
  switch (msg) {
    case WM_ACTIVATE:
      p.SHHandleWMActivate(window, wParam, lParam, activation, 0);
      return true;
    case WM_PAINT: {
      // Nothing is drawn, yet the pair is needed: it marks the window's invalid area as painted,
      // and without it WM_PAINT would keep coming.
      PAINTSTRUCT ps{};
      p.BeginPaint(window, &ps);
      p.EndPaint(window, &ps);
      return true;
    }
    case WM_SETTINGCHANGE:
      p.SHHandleWMSettingChange(window, wParam, lParam, activation);
      return true;
  }
  return false;
}

std::optional<std::u16string> SystemPowerStateName(Platform& p) {
  char16_t name[kPowerStateChars] = {};
  DWORD flags = 0;
  if (p.GetSystemPowerState(name, kPowerStateChars, &flags) != ERROR_SUCCESS) return std::nullopt;
  return std::u16string(FieldText(name));
}

}  // namespace zrv
