// zrvdevice demo: a morning of the phone on a fresh temporary device.
#include <chrono>
#include <cstdio>

#include "device/cli/cli.h"
#include "device/commands/commands.h"
#include "device/formats/report.h"
#include "device/access/device_access.h"
#include "device/scenario/scenario.h"
#include "device/commands/temp_device.h"
#include "shared/posix/device_dir.h"

namespace zrv::device {

// Plays the "morning" scenario on a newly made temporary device and sums up how its expectations
// fared. The callback makes the device, plays the scenario, prints the tab's view from the store
// the play left behind, then reports the time and the result. The flags and options live in shared
// pointers, since parsing fills them after this function has returned. The scenario's code becomes
// the command's exit code.
void AddDemoCommands(cli::App& app, Context& ctx) {
  auto keep = std::make_shared<bool>(false);
  cli::App* demo = app.add_subcommand(
      "demo", "a morning of the phone on a fresh temporary device with its system service: "
              "prints a timeline, then the tab's view; exit 1 when an expectation failed");
  demo->add_flag("--keep", *keep, "keep the temporary device and say where it is");
  auto wine = std::make_shared<bool>(false);
  demo->add_flag("--wine", *wine, "on a fresh Wine device (init --wine)");
  auto options = std::make_shared<PlayOptions>();
  demo->add_option("--timeline", options->timelineSvg,
                   "also draw the starts on the device's time axis into FILE.svg");
  demo->callback([&ctx, keep, wine, options] {
    auto began = std::chrono::steady_clock::now();
    TempDevice temp;
    std::string why;
    if (!temp.Make(&why, *wine)) {
      ctx.Fail(why);
      return;
    }
    const std::string& device = temp.device();
    std::printf("A morning of the phone, on the fresh device %s\n\n", device.c_str());
    // Puts the heading out before the play starts, even when stdout is a pipe and so fully
    // buffered.
    std::fflush(stdout);
    PlayResult result;
    int code = PlayScenario(device, ScenarioPath("morning"), *options, &result);
    // Failed expectations (code 1) still get the view; only an error skips it. A store that
    // doesn't open leaves the view out without changing the exit code.
    if (code != kExitError) {
      std::string error;
      std::unique_ptr<DeviceAccess> access;
      auto store = host::Store::Open(host::DatabasePath(device), &error);
      if (store) access = OpenAccess(device, *store, &error);
      if (access)
        std::printf("\nThe tab's view of the published values:\n\n%s",
                    RenderTabView(*access).c_str());
    }
    // Whole milliseconds divided by 1000.0 keep the fraction: 12345 ms gives 12.345, printed as
    // 12.3.
    auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - began)
                       .count() /
                   1000.0;
    // Comes before the result is looked at, so a failed run's device can be kept for inspection
    // too.
    if (*keep) {
      temp.Keep();
      std::printf("\nThe device stays at %s\n", device.c_str());
    }
    // With 9 held and 2 failed this reads "2 of 11 expectations failed".
    if (code != 0) {
      std::fprintf(stderr,
                   "\n%s: %d of %d expectations failed (%.1f s); see the lines marked "
                   "FAILED above\n",
                   Tinted(Tone::kFailed, "DEMO FAILED", stderr).c_str(), result.failed,
                   result.held + result.failed, seconds);
      ctx.exit = code;
      return;
    }
    std::printf("\nDemo done in %.1f s: all %d expectations held.\n", seconds, result.held);
  });
}

}  // namespace zrv::device
