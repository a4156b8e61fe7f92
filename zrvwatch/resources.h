// The state tool's resources, as data of the program: strings, icon, menu,
// menu bar and the high-resolution declaration.
#pragma once

#include "shared/platform.h"

namespace zrv::watch {

const ModuleResources& Resources();

}  // namespace zrv::watch
