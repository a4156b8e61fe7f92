// The cell tool on the host device.
#include <cstdio>
#include <string>

#include "shared/posix/platform.h"
#include "zrvcell/cell_query.h"
#include "zrvcell/resources.h"

int main(int argc, char** argv) {
  zrv::host::HostPlatform platform(zrv::cell::Resources());
  if (!platform.ok()) {
    std::fprintf(stderr, "zrvcell: %s\n", platform.error().c_str());
    return 1;
  }
  std::u16string line = zrv::host::CommandLineOf(argc, argv);
  int rc = zrv::cell::RunCell(platform, platform.instance(), line, 0);
  // The store opens on a check of its schema only; damage a read met since
  // fails the run, which wrote nothing after it.
  if (std::string damage = platform.Damage(); !damage.empty()) {
    std::fprintf(stderr, "zrvcell: %s\n", damage.c_str());
    return 1;
  }
  return rc;
}
