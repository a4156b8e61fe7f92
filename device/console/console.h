// zrvdevice console: a local web page for the device, its values live and
// the phone's controls one click away (docs/console.md).
#pragma once

namespace zrv::device::cli {
class App;
}

namespace zrv::device {

class Context;

void AddConsoleCommands(cli::App& app, Context& ctx);

}  // namespace zrv::device
