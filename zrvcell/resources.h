// The cell tool's resources: string table, icon, resolution flag, accelerator
// table and the About box, as the platform stores them.
#pragma once

#include "shared/platform.h"

namespace zrv::cell {

const ModuleResources& Resources();

}  // namespace zrv::cell
