// zrvdevice: plays the phone's system and the home tab for a host device.
#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "device/commands.h"
#include "device/scenario.h"

int main(int argc, char** argv) {
  zrv::device::Context ctx;
  CLI::App app{"Plays the phone's system and the home tab for a host device."};
  app.name("zrvdevice");
  app.add_option("--device", ctx.deviceFlag, "device folder")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // --device after the command too: the commands hand unknown options up.
  app.fallthrough();
  app.require_subcommand(1);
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
  zrv::device::SetUpHelp(app);
  if (int code = zrv::device::CheckCommandWords(app, argc, argv)) return code;
  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();  // said already
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : zrv::device::kExitError;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zrvdevice: %s\n", e.what());
    return zrv::device::kExitError;
  }
  return ctx.Finish();
}
