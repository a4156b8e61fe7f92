// The scenario reader: any file, however broken, gives its steps or its
// errors (never both), each error with the line it is on; never a crash or a
// hang, whatever its repeat blocks ask for.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "device/scenario/scenario_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zrv::device;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<ScenarioError> errors;
  std::vector<ScenarioStep> steps = ParseScenario(text, &errors);
  if (!errors.empty() && !steps.empty()) std::abort();
  for (const ScenarioStep& s : steps)
    if (s.args.empty() || s.line < 1) std::abort();
  return 0;
}
