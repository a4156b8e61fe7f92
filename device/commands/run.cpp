// zrvdevice run: the system service in the foreground, printing each start.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "device/access/device_access.h"
#include "device/formats/report.h"
#include "device/cli/cli.h"
#include "device/commands/commands.h"
#include "device/scenario/printed_service.h"
#include "device/service/service.h"
#include "device/service/system_service.h"

namespace zrv::device {

namespace {

// Standard output that goes nowhere (/dev/null): no one reads the timeline.
bool OutputDiscarded() {
  struct stat out, null;
  return fstat(STDOUT_FILENO, &out) == 0 && S_ISCHR(out.st_mode) &&
         stat("/dev/null", &null) == 0 && out.st_rdev == null.st_rdev;
}

// The service in the foreground until SIGINT or SIGTERM.
int RunServiceCommand(const std::string& device, std::int64_t hangTimeoutMs) {
  // What play prints for each start: the same printer.
  Printer printer(stdout);
  ServiceOptions options;
  options.hangTimeoutMs = hangTimeoutMs;
  // Before the service lock is taken: a SIGTERM as soon as the service holds
  // it stops the service in order, and the claims it settles stay settled.
  const std::atomic<bool>& stop = StopOnSignals();
  std::string error;
  // The timeline reads the device after every start and exit: made only for
  // someone to read.
  if (OutputDiscarded()) {
    std::unique_ptr<SystemService> service = OpenSystemService(device, std::move(options), &error);
    if (!service) {
      PrintError(error);
      return kExitError;
    }
    service->Run(stop);
    return 0;
  }
  std::unique_ptr<PrintedService> printed =
      OpenPrintedService(device, std::move(options), printer, &error);
  if (!printed) {
    PrintError(error);
    return kExitError;
  }
  printed->service->Run(stop);
  return 0;
}
}  // namespace

void AddServiceCommands(cli::App& app, Context& ctx) {
  auto timeout = std::make_shared<std::string>("30s");
  cli::App* run = app.add_subcommand(
      "run", "the system service, in the foreground until SIGINT or SIGTERM: carries out the "
             "queued starts (notifications, wake-ups), the timed start when the device clock "
             "reaches it, and the tab's lock screen after a device lock; journals every start "
             "and exit; ends a tool that runs past --timeout");
  run->add_option("--timeout", *timeout, "how long a tool may run before it is ended (30s)");
  run->callback([&ctx, timeout] {
    std::int64_t ms;
    if (!ParseDuration(*timeout, &ms) || ms == 0) {
      ctx.Fail("bad --timeout '" + *timeout + "': a duration such as 30s or 1500ms");
      return;
    }
    std::string device = ctx.DeviceOrFail();
    if (device.empty()) return;
    ctx.exit = RunServiceCommand(device, ms);
  });
}

}  // namespace zrv::device
