// A Wine device's figures and cards as the commands reach them, reported
// through the context.
#pragma once

#include <string>

#include "shared/posix/store.h"

namespace zrv::device {
class Context;
}

namespace zrv::device::wine {

// `set`/`get` of a figure on a Wine device (the value already checked):
// false after reporting.
bool SetFigure(Context& ctx, const std::string& name, const std::string& value);
bool GetFigure(Context& ctx, const std::string& name, std::string* value);

// card add/remove on a Wine device: the folder's entry under the device key's
// Cards (empty, or "TOTAL FREE"); false after reporting.
bool MarkCard(Context& ctx, const host::MountedFolder& card, bool mounted);

}  // namespace zrv::device::wine
