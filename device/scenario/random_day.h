// Random phone days: a valid scenario made from a seed, the rules every
// settled device must keep whatever the day held, and what a settled device
// shows, for comparing two kinds of device step by step.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace zrv::device {

class DeviceAccess;
struct ScenarioStep;

// The starts ("\windows\zrvwatch.exe \"...\"") and lock calls of a device's journal, in order.
struct JournalCounts {
  std::vector<std::string> starts, locks;
};
JournalCounts CountJournal(DeviceAccess& device);

// The scenario text of a day: the same seed and steps give the same text on
// every machine. Every verb is followed by a `wait`, so that what a step set
// off has settled before the next one; steps counts those settled steps.
// `tickWrap`: the day may take the tick count across its wrap (a Wine
// device's programs do not yet live through it).
std::string RandomDay(std::uint64_t seed, int steps, bool tickWrap = true);

// The rules a device keeps, checked after each step that settles (`wait`,
// `next-timer`). It follows the steps it is shown, to know which rules apply.
class DayRules {
 public:
  // After the step has been played; the broken rules, one line each.
  // `clock`: the scenario's clock, by which timed starts fall due.
  std::vector<std::string> After(const ScenarioStep& step, DeviceAccess& device,
                                 std::int64_t clock);

 private:
  void Follow(const ScenarioStep& step);
  void Check(DeviceAccess& device, std::int64_t clock, std::vector<std::string>* broken);
  void CheckStorage(DeviceAccess& device, int locks, std::vector<std::string>* broken);

  // The root folders marked as mounted storage, as the steps left them: the
  // simulated size (total, free) where one was given.
  struct Card {
    bool sized = false;
    std::uint64_t total = 0, free = 0;
  };
  std::map<std::string, Card> cards_{{"Storage Card", {}}};
  // The cards a run may have found since the tab last forgot the card's name.
  std::set<std::string> findable_{"Storage Card"};
  // What the storage figures were at the last check, and whether the tab's
  // figures were off then; whether a step since may have switched them.
  std::map<std::string, std::string> storage_;
  bool figuresOffBefore_ = false;
  bool figuresMayChange_ = true;

  JournalCounts seen_;
  // Whether the last snapshot run saw the switch and the settings as they are
  // now: a change of them starts nothing by itself.
  bool settled_ = false;
  bool changedSinceStart_ = true;
  bool lockAllowedBySteps_ = false;  // a call came in or ended in this stretch
};

// What a settled device shows: every value under the shared state key (what
// the host machine decides by its form), the registrations, the timed and
// event starts, the lock calls and the starts of the stretch, one line each.
// Two starts of the tool in one stretch race as on the phone: of the values
// each writes as it begins (the command line it was started with), the one
// written last stays. Such a value shows as "raced" while it holds the
// command line of one of the racing starts, until a start alone writes it.
struct ViewState {
  JournalCounts seen;
  std::map<std::string, std::set<std::string>> raced;  // value name: what it may hold
};
std::map<std::string, std::string> DeviceView(DeviceAccess& device, ViewState* state);

// The lines in which two views differ, "name: A | B".
std::vector<std::string> CompareViews(const std::map<std::string, std::string>& a,
                                      const std::map<std::string, std::string>& b);

}  // namespace zrv::device
