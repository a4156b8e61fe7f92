// The picture of a played scenario: its starts on the device's time axis, one
// lane per kind of start, one panel per section (each `note` opens one), so
// that a burst of short runs is as wide as a quiet hour.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shared/posix/store.h"

namespace zrv::device {

struct TimelineRun {
  std::string lane;   // the kind of start: program, command line and cause
  std::string label;  // for the run's tooltip
  host::LocalMs start = 0, end = 0;
  int code = 0;
  bool hung = false;    // ended by the service after its time-out
  bool failed = false;  // could not be started (start == end)
};

struct TimelineSection {
  std::string title;
  host::LocalMs at = 0;
  std::vector<TimelineRun> runs;
};

// The whole picture as an SVG document.
std::string RenderTimelineSvg(const std::string& title, const std::vector<TimelineSection>& sections);

// Collects the sections and runs while a scenario plays; the service's thread
// reports starts and exits, the player's thread the sections.
class TimelineRecorder {
 public:
  void Section(const std::string& title, host::LocalMs at);
  void Start(const std::string& lane, const std::string& label, host::LocalMs at);
  void Exit(const std::string& lane, host::LocalMs at, int code);
  void Hung(const std::string& lane);
  void StartFailed(const std::string& lane, const std::string& label, host::LocalMs at);
  // Runs still open end at `at`.
  std::vector<TimelineSection> Finish(host::LocalMs at);

 private:
  TimelineSection& Current();

  std::mutex mutex_;
  std::vector<TimelineSection> sections_;
  // Runs started and not yet ended, per lane, oldest first: (section, run).
  std::multimap<std::string, std::pair<std::size_t, std::size_t>> open_;
};

}  // namespace zrv::device
