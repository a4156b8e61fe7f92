// The state tool on the host device.
#include <cstdio>
#include <string>

#include "shared/posix/platform.h"
#include "zrvwatch/resources.h"
#include "zrvwatch/steps.h"

int main(int argc, char** argv) {
  zrv::host::HostPlatform platform(zrv::watch::Resources());
  if (!platform.ok()) {
    std::fprintf(stderr, "zrvwatch: %s\n", platform.error().c_str());
    return 1;
  }
  std::u16string line = zrv::host::CommandLineOf(argc, argv);
  int rc = zrv::watch::RunStart(platform, platform.instance(), line, 0);
  // The store opens on a check of its schema only; damage a read met since
  // fails the run, which wrote nothing after it.
  if (std::string damage = platform.Damage(); !damage.empty()) {
    std::fprintf(stderr, "zrvwatch: %s\n", damage.c_str());
    return 1;
  }
  return rc;
}
