// zrvdevice play: a scenario on a fresh temporary device, or on the device as it stands.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "device/cli/cli.h"
#include "device/commands/commands.h"
#include "device/commands/random_play.h"
#include "device/commands/temp_device.h"
#include "device/formats/args.h"
#include "device/scenario/scenario.h"
#include "device/scenario/scenario_file.h"

namespace zrv::device {

// Registers "play" and sends its options to one of four ways of running. The callback tests them
// in a fixed order: a random day, a file played with rules or on two devices, a file on the
// existing device, and last a file on a fresh temporary device. Each way that gets to play puts
// its result in ctx.exit, while bad input ends in ctx.Fail before anything is played. The option
// values sit behind shared pointers because parsing happens after this function has returned.
void AddScenarioCommands(cli::App& app, Context& ctx) {
  auto file = std::make_shared<std::string>();
  auto onDevice = std::make_shared<bool>(false);
  auto keep = std::make_shared<bool>(false);
  auto wine = std::make_shared<bool>(false);
  cli::App* play = app.add_subcommand(
      "play", "play a scenario (see docs/scenarios.md) while running the system service: prints "
              "each step and each start, then how many expectations held; exit 1 when one "
              "failed. FILE is a path or the name of a shipped scenario (morning)");
  play->add_option("file", *file, "FILE");
  auto random = std::make_shared<std::string>();
  auto steps = std::make_shared<int>(40);
  auto both = std::make_shared<bool>(false);
  play->add_option("--random", *random,
                   "play the random day of the seed SEED (printed first) and check its rules");
  play->add_option("--steps", *steps, "settled steps of the random day (40)");
  auto rules = std::make_shared<bool>(false);
  play->add_flag("--rules", *rules,
                 "check the rules of a random day after every settled step (implied by --random "
                 "and --both)");
  play->add_flag("--both", *both,
                 "play on a fresh host device and a fresh Wine device and compare them after every "
                 "settled step");
  play->add_flag("--on-device", *onDevice,
                 "play on the device of --device or $ZRV_DEVICE as it stands (without it: on a "
                 "fresh temporary device of its own)");
  play->add_flag("--keep", *keep, "keep the fresh device and say where it is");
  play->add_flag("--wine", *wine, "the fresh device is a Wine device (init --wine)");
  auto options = std::make_shared<PlayOptions>();
  play->add_option("--timeline", options->timelineSvg,
                   "also draw the starts on the device's time axis into FILE.svg");
  play->callback([&ctx, file, onDevice, keep, wine, options, random, steps, both, rules] {
    // Tested first, so --random together with FILE or --on-device is refused and not quietly
    // played as a file.
    if (!random->empty()) {
      std::uint64_t seed;
      if (!file->empty() || *onDevice) {
        ctx.Fail("--random plays on fresh devices, without FILE");
        return;
      }
      // The whole unsigned 64-bit range is allowed as a seed; text that is not such a number is
      // refused.
      if (!ParseUnsigned(*random, UINT64_MAX, &seed)) {
        ctx.Fail("--random takes a number");
        return;
      }
      // Both ends are allowed: 1 and 10000 pass, 0 and 10001 do not.
      if (*steps < 1 || *steps > 10000) {
        ctx.Fail("--steps takes 1..10000");
        return;
      }
      // The three empty strings stand where the file case below passes path, path and text, since
      // a random day has no file behind it.
      ctx.exit = PlayRandomDay(seed, *steps, {"", "", "", *wine, *both, *keep}, *options);
      return;
    }
    // Without FILE this is skipped, and the check below reports that FILE is missing.
    if ((*rules || *both) && !file->empty() && !*onDevice) {
      std::string path = ScenarioPath(*file), text, why;
      // Read before PlayDay is called, so an unreadable file is reported without a device having
      // been made for it.
      if (!ReadScenarioFile(path, &text, &why)) {
        ctx.Fail(why);
        return;
      }
      ctx.exit = PlayDay({path, path, text, *wine, *both, *keep}, *options);
      return;
    }
    if (file->empty()) {
      ctx.Fail("play takes FILE (or --random SEED)");
      return;
    }
    // Works directly on the user's device, so what the scenario changes stays there; --keep and
    // --wine are not looked at on this path.
    if (*onDevice) {
      std::string device = ctx.DeviceOrFail();
      // An empty path means DeviceOrFail has already reported the problem.
      if (device.empty()) return;
      ctx.exit = PlayScenario(device, ScenarioPath(*file), *options, nullptr);
      return;
    }
    // A fresh device each time: a scenario gives the same result however often it is played.
    TempDevice temp;
    std::string why;
    if (!temp.Make(&why, *wine)) {
      ctx.Fail(why);
      return;
    }
    ctx.exit = PlayScenario(temp.device(), ScenarioPath(*file), *options, nullptr);
    // Has to happen before temp goes out of scope at the end of the callback. The result is not
    // looked at, so the device of a failed scenario is kept for inspection too.
    if (*keep) {
      temp.Keep();
      std::printf("The device stays at %s\n", temp.device().c_str());
    }
  });
}

}  // namespace zrv::device
