// The cell tool on the host device.
#include <cstdio>
#include <string>

#include "shared/posix/host_platform.h"
#include "shared/text.h"
#include "zrvcell/cell_query.h"
#include "zrvcell/resources.h"

int main(int argc, char** argv) {
  // The phone hands over one command line; the host joins the arguments.
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  zrv::host::HostPlatform platform(zrv::cell::Resources());
  if (!platform.ok()) {
    std::fprintf(stderr, "zrvcell: %s\n", platform.error().c_str());
    return 1;
  }
  return zrv::cell::RunCell(platform, platform.instance(), zrv::FromUtf8(line), 0);
}
