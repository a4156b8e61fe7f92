// shutdown: ends what a Wine device keeps running between commands.
#include "device/cli/cli.h"

#include "device/commands/commands.h"
#include "device/wine/wine_device.h"

namespace zrv::device {

void AddWineCommands(cli::App& app, Context& ctx) {
  app.add_subcommand("shutdown",
                     "end a Wine device's wineserver and every program in its prefix now "
                     "(else the server ends 60 s after its last program); a host device keeps "
                     "nothing running")
      ->callback([&ctx] {
        if (!ctx.OpenStore() || !ctx.IsWine()) return;
        std::string why;
        if (!wine::StopServer(ctx.Device(), &why)) ctx.Fail(why);
      });
}

}  // namespace zrv::device
