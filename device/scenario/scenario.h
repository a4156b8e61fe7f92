// The home tab and the phone's drivers as verbs, scenarios that play them
// against a device while its system service runs, and the tab's view of the
// published values.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/posix/store.h"

namespace zrv::device::cli {
class App;
}

namespace zrv::device {

class Context;
class DeviceAccess;

// --- Verbs (verbs.cpp) ---
// tab show|other|lock|unlock|on|off|notimers, display on|off, call in|end,
// power battery|ac|charging|full, data N, advance DURATION, resume.
bool IsVerb(std::string_view word);
// Checks `args` (the verb first) and, with a device, carries it out there
// (without one it only checks). *done says what was written; *why what is
// wrong. Nothing is written when the arguments are bad.
class DeviceAccess;
bool ApplyVerb(DeviceAccess* device, const std::vector<std::string>& args, std::string* done,
               std::string* why);
// card add NAME [TOTAL_BYTES FREE_BYTES] | card remove NAME (args[0] is "card"):
// a folder of the root marked as mounted storage, or no longer. Checks, and
// with a device carries it out as one event. ERROR_SUCCESS;
// ERROR_INVALID_PARAMETER for bad arguments (nothing is touched);
// ERROR_FILE_NOT_FOUND when the card to remove is not there; else another code.
LONG ApplyCard(DeviceAccess* device, const std::vector<std::string>& args, std::string* done,
               std::string* why);

// --- Scenarios (scenario.cpp) ---
struct PlayOptions {
  std::FILE* out = stdout;
  std::int64_t waitTimeoutMs = 30000;
  // When given: the picture of the played starts (SVG) is written there.
  std::string timelineSvg;
  // When given: called after each step, with the scenario's clock (below);
  // every line it gives is a failed expectation of that step (the rules of a
  // random day).
  std::function<std::vector<std::string>(const struct ScenarioStep&, DeviceAccess&,
                                         std::int64_t scenarioClock)>
      afterStep;
};
struct PlayResult {
  int held = 0, failed = 0;
};
// Plays the scenario file against the device, running the device's system
// service meanwhile. Gives 0 when every expectation held, 1 when one failed,
// 2 for a file that cannot be read or parsed, or a device that cannot be
// served (the message is on stderr).
int PlayScenario(const std::string& device, const std::string& file, const PlayOptions& options,
                 PlayResult* result);
// The same for a scenario given as text; `name` stands for the file in messages.
int PlayScenarioText(const std::string& device, const std::string& name, const std::string& text,
                     const PlayOptions& options, PlayResult* result);
// A shipped scenario by name ("morning"), else `name` itself.
std::string ScenarioPath(const std::string& name);

// --- The tab's view (watch_view.cpp) ---
// The published values the way the home tab shows them, one line each.
std::string RenderTabView(host::Store& store);
std::string RenderTabView(DeviceAccess& device);

// --- Commands of these files ---
void AddVerbCommands(cli::App& app, Context& ctx);
void AddWatchCommands(cli::App& app, Context& ctx);

}  // namespace zrv::device
