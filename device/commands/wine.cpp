// shutdown: ends what a Wine device keeps running between commands.
#include "device/cli/cli.h"

#include "device/commands/commands.h"
#include "device/access/device_access.h"

namespace zrv::device {

void AddWineCommands(cli::App& app, Context& ctx) {
  app.add_subcommand("shutdown",
                     "end a Wine device's wineserver and every program in its prefix now "
                     "(else the server ends 60 s after its last program); a host device keeps "
                     "nothing running")
      ->callback([&ctx] {
        // A null device ends the callback with nothing further done here; with a device, only a
        // Shutdown that returns false passes its reason to ctx.Fail.
        DeviceAccess* device = ctx.OpenDevice();
        std::string why;
        if (device && !device->Shutdown(&why)) ctx.Fail(why);
      });
}

}  // namespace zrv::device
