/*
 * Plays a scenario on a freshly made device, checks the rules of the day through a hook that runs
 * after its steps, and can play the same text on a second device to compare the two. PlayRandomDay
 * turns a seed into that text, prints it before anything runs and hands it to PlayDay. PlayDay
 * calls PlayOn once or, with both set, first for the host and then for Wine. Each PlayOn fills a
 * list of views, and PlayDay pairs the two lists by position, so they match up only if both plays
 * settle at the same steps.
 */
#include "device/commands/random_play.h"

#include <algorithm>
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
int PlayOn(bool wine, const DayPlay& play, const std::string& text, PlayOptions options,
           std::vector<Settled>* views) {
  TempDevice temp;
  std::string why;
  if (!temp.Make(&why, wine)) {
    std::fprintf(stderr, "zrvdevice: %s\n", why.c_str());
    return kExitError;
  }
  // The hook below holds the rules, the journal position and the first flag by reference, so they
  // must live until PlayScenarioText returns. Each play has its own set, and nothing carries over
  // to the second device.
  DayRules rules;
  ViewState journalSeen;
  bool first = true;
  options.afterStep = [&](const ScenarioStep& s, DeviceAccess& device, std::int64_t clock) {
    if (first) {
      // What came before the day (init's lines) is no part of it.
      first = false;
      DeviceView(device, &journalSeen);
    }
    std::vector<std::string> broken = rules.After(s, device, clock);
    // The rules run at every call of the hook, but a view is recorded only after these two kinds
    // of step.
    if (s.args[0] == "wait" || s.args[0] == "next-timer")
      views->push_back({s.line, s.text, DeviceView(device, &journalSeen)});
    return broken;
  };
  // A tool that hangs on a Wine device is ended after 30 s: a wait outlasts that.
  if (wine) options.waitTimeoutMs = std::max<std::int64_t>(options.waitTimeoutMs, 60000);
  std::printf("--- on a %s device\n", wine ? "Wine" : "host");
  std::fflush(stdout);
  int code = PlayScenarioText(temp.device(), play.name, text, options, nullptr);
  if (code != kExitError)
    std::printf("the rules were checked after each of %zu settled steps\n", views->size());
  if (play.keep) {
    temp.Keep();
    std::printf("The device stays at %s\n", temp.device().c_str());
  }
  return code;
}

}  // namespace

int PlayRandomDay(std::uint64_t seed, int steps, DayPlay play, PlayOptions options) {
  play.text = RandomDay(seed, steps);
  play.name = "seed-" + std::to_string(seed) + ".scn";
  play.what = "seed " + std::to_string(seed);
  std::printf("--- the day of seed %llu (keep it as a .scn file to replay it)\n%s---\n",
              static_cast<unsigned long long>(seed), play.text.c_str());
  std::fflush(stdout);
  return PlayDay(play, std::move(options));
}

int PlayDay(const DayPlay& play, PlayOptions options) {
  const std::string& text = play.text;
  std::vector<Settled> host, wine;
  int code = PlayOn(play.wine && !play.both, play, text, options, &host);
  // Only kExitError ends a comparison early: a host play that failed an expectation is still
  // followed by the Wine play.
  if (code == kExitError || !play.both) return code;
  int other = PlayOn(true, play, text, options, &wine);
  if (other == kExitError) return other;
  int disagreements = 0;
  for (std::size_t i = 0; i < std::max(host.size(), wine.size()); ++i) {
    // With 5 host views and 4 Wine views, four pairs are compared, then this line is printed once
    // and counts as one disagreement.
    if (i >= host.size() || i >= wine.size()) {
      std::printf("%s: the devices settled %zu and %zu times\n", play.what.c_str(), host.size(),
                  wine.size());
      ++disagreements;
      break;
    }
    for (const std::string& d : CompareViews(host[i].view, wine[i].view)) {
      std::printf("%s, step %zu (line %d, %s): %s   (host | Wine)\n", play.what.c_str(), i + 1,
                  host[i].line, host[i].step.c_str(), d.c_str());
      ++disagreements;
    }
  }
  std::printf("%d disagreement(s) between the host device and the Wine device\n", disagreements);
  return code || other || disagreements ? 1 : 0;
}

}  // namespace zrv::device
