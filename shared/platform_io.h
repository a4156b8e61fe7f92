// Platform idioms that several steps repeat, beside those of the registry
// (registry_io.h): a tool's window names, class and common messages, the
// system power state.
#pragma once

#include <optional>
#include <string>

#include "shared/platform.h"

namespace zrv {

// String resources 1 (title) and 2 (class), each loaded into 100 characters:
// the names under which a tool's single-instance window is made and found.
struct WindowNames {
  std::u16string title, cls;
};
WindowNames LoadWindowNames(Platform& p, HINSTANCE instance);

// The window class both tools register: redrawn when resized, the tool's
// icon (101), no cursor, the white stock brush, no menu.
ATOM RegisterToolClass(Platform& p, HINSTANCE instance, const char16_t* className, WNDPROC proc);

// The messages every window of the tools answers alike, giving 0: activation
// and setting changes go to the shell with the window's activation record,
// painting draws nothing. False for any other message.
bool HandleShellMessage(Platform& p, HWND window, UINT msg, WPARAM wParam, LPARAM lParam,
                        SHACTIVATEINFO* activation);

// The name of the system power state (a buffer of 260 characters); nothing
// when the call fails.
std::optional<std::u16string> SystemPowerStateName(Platform& p);

}  // namespace zrv
