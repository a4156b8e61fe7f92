// A scenario file read into the steps that play it: words split, every line
// checked, `repeat` blocks unrolled, bare value names given the key of the
// `key` line before them. A plain function of the text. See docs/scenarios.md.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zrv::device {

struct ScenarioStep {
  // A block of `expect-no-start` opens and closes around the steps it covers;
  // the closing step is the expectation.
  enum class Mark { kNone, kBlockBegin, kBlockEnd };
  int line = 0;
  std::vector<std::string> args;  // a bare value name gets its key in front
  std::string text;               // as written, for the timeline
  std::string rest;               // what follows the first word, as written
  Mark mark = Mark::kNone;
};

struct ScenarioError {
  int line = 0;
  std::string message;
};

// A scenario file is read only up to this size (the longest shipped one is a
// few kilobytes; 100,000 steps fit in it); a larger one is refused unread.
inline constexpr std::size_t kMaxScenarioBytes = 1u << 20;
// The file's text, or false with *why (too large, a folder, unreadable).
bool ReadScenarioFile(const std::string& file, std::string* text, std::string* why);

// Every error of the file is reported (and then no step is given).
std::vector<ScenarioStep> ParseScenario(std::string_view text, std::vector<ScenarioError>* errors);

// args[from..] joined by single blanks.
std::string JoinArgs(const std::vector<std::string>& args, std::size_t from);

// The forms of `expect-form`: number, text, binary, stamp, hours-minutes.
bool IsValueForm(std::string_view form);

}  // namespace zrv::device
