#include "device/commands/random_play.h"

#include <cstdio>
#include <map>
#include <vector>

#include "device/access/context.h"
#include "device/commands/temp_device.h"
#include "device/scenario/random_day.h"
#include "device/scenario/scenario_file.h"

namespace zrv::device {

namespace {

struct Settled {
  int line;
  std::string step;
  std::map<std::string, std::string> view;
};

// One play of the day on a fresh device of the kind; the views after each settled step.
int PlayOn(bool wine, const RandomPlay& play, const std::string& text, PlayOptions options,
           std::vector<Settled>* views) {
  TempDevice temp;
  std::string why;
  if (!temp.Make(&why, wine)) {
    std::fprintf(stderr, "zrvdevice: %s\n", why.c_str());
    return kExitError;
  }
  DayRules rules;
  std::size_t journalSeen = 0;
  bool first = true;
  options.afterStep = [&](const ScenarioStep& s, DeviceAccess& device) {
    if (first) {
      // What came before the day (init's lines) is no part of it.
      first = false;
      DeviceView(device, &journalSeen);
    }
    std::vector<std::string> broken = rules.After(s, device);
    if (s.args[0] == "wait" || s.args[0] == "next-timer")
      views->push_back({s.line, s.text, DeviceView(device, &journalSeen)});
    return broken;
  };
  std::string name = "seed-" + std::to_string(play.seed) + ".scn";
  std::printf("--- on a %s device\n", wine ? "Wine" : "host");
  std::fflush(stdout);
  int code = PlayScenarioText(temp.device(), name, text, options, nullptr);
  if (play.keep) {
    temp.Keep();
    std::printf("The device stays at %s\n", temp.device().c_str());
  }
  return code;
}

}  // namespace

int PlayRandomDay(const RandomPlay& play, PlayOptions options) {
  std::string text = RandomDay(play.seed, play.steps);
  std::printf("--- the day of seed %llu (keep it as a .scn file to replay it)\n%s---\n",
              static_cast<unsigned long long>(play.seed), text.c_str());
  std::fflush(stdout);
  std::vector<Settled> host, wine;
  int code = PlayOn(play.wine && !play.both, play, text, options, &host);
  if (code == kExitError || !play.both) return code;
  int other = PlayOn(true, play, text, options, &wine);
  if (other == kExitError) return other;
  int disagreements = 0;
  for (std::size_t i = 0; i < std::max(host.size(), wine.size()); ++i) {
    if (i >= host.size() || i >= wine.size()) {
      std::printf("seed %llu: the devices settled %zu and %zu times\n",
                  static_cast<unsigned long long>(play.seed), host.size(), wine.size());
      ++disagreements;
      break;
    }
    for (const std::string& d : CompareViews(host[i].view, wine[i].view)) {
      std::printf("seed %llu, step %zu (line %d, %s): %s   (host | Wine)\n",
                  static_cast<unsigned long long>(play.seed), i + 1, host[i].line,
                  host[i].step.c_str(), d.c_str());
      ++disagreements;
    }
  }
  std::printf("%d disagreement(s) between the host device and the Wine device\n", disagreements);
  return code || other || disagreements ? 1 : 0;
}

}  // namespace zrv::device
