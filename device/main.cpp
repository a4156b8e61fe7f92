// zrvdevice: plays the phone's system and the home tab for a host device.
#include "device/cli.h"
#include "device/commands.h"
#include "device/scenario.h"

// Creates the one context that all command groups share and hands their registration to the
// command-line runner, whose result becomes the exit status. The context is declared first because
// the registered callbacks refer to it while the command line is run.
int main(int argc, char** argv) {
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
    zrv::device::AddCheckCommands(app, ctx);
    zrv::device::AddServiceCommands(app, ctx);
    zrv::device::AddVerbCommands(app, ctx);
    zrv::device::AddScenarioCommands(app, ctx);
    zrv::device::AddDemoCommands(app, ctx);
    zrv::device::AddWatchCommands(app, ctx);
  });
}
