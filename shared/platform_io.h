// Platform idioms that several steps repeat, beside those of the registry
// (registry_io.h): a program's window title and class, the system power state.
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

// The name of the system power state (a buffer of 260 characters); nothing
// when the call fails.
std::optional<std::u16string> SystemPowerStateName(Platform& p);

}  // namespace zrv
