// The picture of a played scenario: its starts on the device's time axis, one
// lane per kind of start (the cell tool's too), one panel per section (each
// `note` opens one), the expectations and the device's locks as marks. Each
// run is a bar as long as it ran, with its exit code written beside it.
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
  // What fixes the bar's colour across pictures: "zrvwatch.exe COMMANDLINE"
  // for a start of the state tool, the program for another; empty: the lane.
  std::string kind = "";
};

// A moment of the play: an expectation that held or failed, a device lock.
struct TimelineMark {
  enum class Kind { kHeld, kFailed, kLock };
  Kind kind;
  host::LocalMs at = 0;
  std::string text;
};

struct TimelineSection {
  std::string title;
  host::LocalMs at = 0;
  std::vector<TimelineRun> runs;
  std::vector<TimelineMark> marks = {};
};

// The whole picture as an SVG document.
std::string RenderTimelineSvg(const std::string& title, const std::vector<TimelineSection>& sections);

// Collects the sections and runs while a scenario plays; the service's thread
// reports starts and exits, the player's thread the sections.
class TimelineRecorder {
 public:
  void Section(const std::string& title, host::LocalMs at);
  void Start(const std::string& lane, const std::string& label, host::LocalMs at,
             const std::string& kind = "");
  // A run's end. A program whose start the picture did not see (a cell tool
  // the state tool started) gets a run of `ranMs` before `at`, when known
  // (>= 0); a code < 0 is an end whose code is not known.
  void Exit(const std::string& lane, host::LocalMs at, int code, std::int64_t ranMs = -1,
            const std::string& label = "", const std::string& kind = "");
  // Ended after its time-out; one the picture did not see start gets a run
  // of `ranMs` before `at`, which its exit (if one follows) ends.
  void Hung(const std::string& lane, host::LocalMs at = 0, std::int64_t ranMs = -1,
            const std::string& label = "", const std::string& kind = "");
  void Mark(TimelineMark::Kind kind, host::LocalMs at, const std::string& text);
  void StartFailed(const std::string& lane, const std::string& label, host::LocalMs at);
  // Runs still open end at `at`.
  std::vector<TimelineSection> Finish(host::LocalMs at);

 private:
  TimelineSection& Current();

  std::mutex mutex_;
  std::vector<TimelineSection> sections_;
  // Runs started and not yet ended, per lane, oldest first: (section, run).
  std::multimap<std::string, std::pair<std::size_t, std::size_t>> open_;
  // Runs ended by the service whose exit may yet come, per lane.
  std::map<std::string, std::pair<std::size_t, std::size_t>> hung_;
};

}  // namespace zrv::device
