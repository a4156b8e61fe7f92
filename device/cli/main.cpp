// zrvdevice: plays the phone's system and the home tab for a host device.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "device/cli/cli.h"
#include "device/commands/commands.h"
#include "device/console/console.h"
#include "device/scenario/scenario.h"

int main(int argc, char** argv) {
  // Run from a Wine device's environment, zrvdevice would see that device's
  // clock; it keeps every device clock against the host's own.
  if (const char* preload = std::getenv("LD_PRELOAD");
      preload && std::strstr(preload, "zrvclock.so")) {
    unsetenv("LD_PRELOAD");
    execv("/proc/self/exe", argv);
  }
  zrv::device::Context ctx;
  return zrv::device::RunCommandLine(argc, argv, ctx, [&ctx](zrv::device::cli::App& app) {
    zrv::device::AddInitCommands(app, ctx);
    zrv::device::AddStatusCommands(app, ctx);
    zrv::device::AddRegCommands(app, ctx);
    zrv::device::AddFigureCommands(app, ctx);
    zrv::device::AddStartCommands(app, ctx);
    zrv::device::AddListCommands(app, ctx);
    zrv::device::AddLogCommands(app, ctx);
    zrv::device::AddCardCommands(app, ctx);
    zrv::device::AddWineCommands(app, ctx);
    zrv::device::AddCheckCommands(app, ctx);
    zrv::device::AddServiceCommands(app, ctx);
    zrv::device::AddVerbCommands(app, ctx);
    zrv::device::AddScenarioCommands(app, ctx);
    zrv::device::AddDemoCommands(app, ctx);
    zrv::device::AddWatchCommands(app, ctx);
    zrv::device::AddConsoleCommands(app, ctx);
  });
}
