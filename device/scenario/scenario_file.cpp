// Scenario files: lines into steps. Every line is checked before anything is
// played, so a file with errors is reported whole and changes nothing.
#include "device/scenario/scenario_file.h"

#include <algorithm>
#include <cctype>

#include "device/access/context.h"
#include "device/formats/args.h"
#include "device/formats/suggest.h"
#include "device/formats/values.h"
#include "device/scenario/scenario.h"
#include "device/service/service.h"
#include "shared/bindings/device_names.h"
#include "shared/posix/store.h"

namespace zrv::device {

namespace {

namespace F = names::figure;

// Unrolled, no scenario needs more; a bound keeps nested repeats from
// exhausting memory.
constexpr std::size_t kMaxSteps = 100000;
// Together with kMaxSteps this keeps body.size() * n in Repeat near 10^9 at most, so the 64-bit
// product cannot wrap round and slip past the size check.
constexpr std::uint64_t kMaxRepeat = 10000;
// Block, Repeat and NoStart call each other once per open block, so this also bounds the call
// stack.
constexpr int kMaxDepth = 32;

// Words split at blanks; "..." keeps blanks (\" and \\ inside); a word
// beginning with # starts a comment.
bool Tokenize(std::string_view line, std::vector<std::string>* out, std::string* why) {
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    // The # counts only where a word would begin: a#b stays one word.
    if (i >= line.size() || line[i] == '#') return true;
    std::string word;
    // A quoted word ends at its closing quote even with no blank after it, so "a"b gives two
    // words, and "" gives an empty one. A quote inside a bare word is an ordinary character.
    if (line[i] == '"') {
      ++i;
      while (true) {
        if (i >= line.size()) {
          *why = "unterminated quote";
          return false;
        }
        char c = line[i++];
        if (c == '"') break;
        // A backslash before any other character stands for itself, so "HKCU\SOFTWARE" needs no
        // doubling; one just before the closing quote does.
        if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) c = line[i++];
        word += c;
      }
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
        word += line[i++];
    }
    out->push_back(std::move(word));
  }
}

// A key names its hive first; anything else in a key's place is a bare value name.
bool IsKeyWord(std::string_view w) {
  auto starts = [&](std::string_view hive) {
    if (w.size() < hive.size()) return false;
    // Only the typed word is upper-cased, so the hive names passed in must be in capitals.
    for (std::size_t i = 0; i < hive.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(w[i])) != hive[i]) return false;
    // The hive must be the whole word or be followed by a backslash; HKCUX is therefore a value
    // name.
    return w.size() == hive.size() || w[hive.size()] == '\\';
  };
  return starts("HKCU") || starts("HKLM") || starts("HKEY_CURRENT_USER") ||
         starts("HKEY_LOCAL_MACHINE");
}

// Where the key stands in a step that names a value, or 0 for other steps.
std::size_t KeyPosition(const std::vector<std::string>& a) {
  // There is a first word here: ParseScenario drops lines without any.
  const std::string& w = a[0];
  if (w == "expect" || w == "expect-missing" || w == "expect-form") return 1;
  if (w == "reg" && a.size() >= 2 && (a[1] == "set" || a[1] == "del")) return 2;
  // 0 can mean "none" because position 0 holds the step's own name.
  return 0;
}

// Every word a step or a block begins with.
std::vector<std::string> StepNames() {
  // Used only for the suggestion after an unknown step. Block handles repeat, expect-no-start, end
  // and key itself, so they need no branch in CheckStep.
  return {"tab",          "display",         "call",           "power",
          "data",         "advance",         "resume",         "card",
          "reg",          "set",             "boot",           "wait",
          "next-timer",   "launch",          "sleep",          "note",
          "expect",       "expect-missing",  "expect-form",    "expect-journal",
          "expect-notifications", "expect-timer", "expect-no-start", "repeat",
          "end",          "key"};
}

// A dry run of one step: verbs and cards get a null device, which makes them check their arguments
// and touch nothing. What the parsers produce is thrown away; only the verdict and *why count.
bool CheckStep(const std::vector<std::string>& a, std::string* why) {
  const std::string& w = a[0];
  std::string done;
  KeyArg key;
  // The bounds include the step's own word: count(3, 3) means exactly two arguments.
  auto count = [&](std::size_t lo, std::size_t hi) {
    if (a.size() >= lo && a.size() <= hi) return true;
    *why = w + ": wrong number of arguments";
    return false;
  };
  if (IsVerb(w)) return ApplyVerb(nullptr, a, &done, why);
  if (w == "card") return ApplyCard(nullptr, a, &done, why) == ERROR_SUCCESS;
  if (w == "reg") {
    if (a.size() >= 2 && a[1] == "set") {
      DWORD type;
      std::vector<BYTE> data;
      // The && order matters: a[2], a[4] and a[5] exist only once count has passed, and the first
      // failure is the one left in *why.
      return count(6, 6) && ParseKeyArg(a[2], &key, why) &&
             ParseTypedValue(a[4], a[5], &type, &data, why);
    }
    if (a.size() >= 2 && a[1] == "del") return count(4, 4) && ParseKeyArg(a[2], &key, why);
    *why = "reg takes set KEY NAME TYPE VALUE or del KEY NAME";
    return false;
  }
  if (w == "set") return count(3, 99) && CheckFigure(a[1], JoinArgs(a, 2), why);
  if (w == "boot" || w == "wait" || w == "next-timer") return count(1, 1);
  if (w == "launch") return count(1, 2);
  if (w == "sleep") {
    std::int64_t ms;
    if (count(2, 2) && ParseDuration(a[1], &ms)) return true;
    *why = "sleep takes a duration";
    return false;
  }
  if (w == "note") return true;
  // The key is already in place here, so the least is four words: expect KEY NAME VALUE. Further
  // words belong to the value.
  if (w == "expect") return count(4, 99) && ParseKeyArg(a[1], &key, why);
  if (w == "expect-missing") return count(3, 3) && ParseKeyArg(a[1], &key, why);
  if (w == "expect-form") {
    if (!count(4, 4) || !ParseKeyArg(a[1], &key, why)) return false;
    if (IsValueForm(a[3])) return true;
    *why = "unknown form '" + a[3] + "' (number, text, binary, stamp, hours-minutes)";
    return false;
  }
  if (w == "expect-journal") return count(2, 99);
  if (w == "expect-notifications") return true;
  if (w == "expect-timer") {
    std::int64_t ms;
    if (count(2, 2) && (a[1] == F::kNone || ParseDuration(a[1], &ms))) return true;
    *why = "expect-timer takes none or a duration";
    return false;
  }
  *why = "unknown step '" + w + "'" + DidYouMean(w, StepNames());
  return false;
}

struct Line {
  int number;
  std::vector<std::string> args;
  std::string text, rest;
};

class Parser {
 public:
  Parser(std::vector<Line> lines, std::vector<ScenarioError>* errors)
      : lines_(std::move(lines)), errors_(errors) {}

  std::vector<ScenarioStep> All() {
    std::vector<ScenarioStep> out;
    Block(nullptr, &out);
    return out;
  }

 private:
  void Fail(int line, std::string message) { errors_->push_back({line, std::move(message)}); }

  // Steps up to the `end` of the block `opener` opened (nullptr: the file's end).
  void Block(const Line* opener, std::vector<ScenarioStep>* out) {
    // All nested calls share next_, so when an inner Block returns at its `end`, the outer one
    // goes on with the line after it.
    while (next_ < lines_.size()) {
      const Line& l = lines_[next_++];
      const std::string& w = l.args[0];
      if (w == "end") {
        // An `end` with extra words still closes its block, so one slip does not also report the
        // opener as unclosed.
        if (l.args.size() != 1) Fail(l.number, "end takes nothing");
        if (opener) return;
        Fail(l.number, "end without repeat or expect-no-start");
        continue;
      }
      bool opens = w == "repeat" || w == "expect-no-start";
      // depth_ is the number of blocks already open: 32 are allowed and the 33rd is refused.
      if (opens && depth_ == kMaxDepth) {
        Fail(l.number, "blocks nested more than " + std::to_string(kMaxDepth) + " deep");
        next_ = lines_.size();  // the rest of the file is not read
        // Keeps each of the open blocks from reporting a missing `end` as the calls unwind.
        abandoned_ = true;
        return;
      }
      ++depth_;
      if (w == "repeat") Repeat(l, out);
      else if (w == "expect-no-start") NoStart(l, out);
      --depth_;
      if (opens) continue;
      if (w == "key") Key(l);
      else Step(l, out);
      // Reading goes on after this, so later lines are still checked for errors.
      if (out->size() > kMaxSteps) TooMany(l, out);
    }
    if (opener && !abandoned_) Fail(opener->number, opener->args[0] + " without end");
  }

  // Once too many, nothing more is unrolled: the file is refused anyway.
  void TooMany(const Line& l, std::vector<ScenarioStep>* out) {
    if (!tooMany_) Fail(l.number, "more than " + std::to_string(kMaxSteps) + " steps once repeated");
    tooMany_ = true;
    out->clear();
  }

  void Repeat(const Line& l, std::vector<ScenarioStep>* out) {
    std::uint64_t n = 0;
    // With a bad count the body is still read, both to find its errors and to consume its `end`.
    bool ok = l.args.size() == 2 && ParseUnsigned(l.args[1], kMaxRepeat, &n);
    if (!ok) Fail(l.number, "repeat takes a count, 0 to " + std::to_string(kMaxRepeat));
    std::vector<ScenarioStep> body;
    Block(&l, &body);
    if (tooMany_) return;
    // Tested before copying. Inner blocks are unrolled first: three nested repeats of 100 around
    // one step give 100, then 10,000, and the outer one is refused at 1,000,000.
    if (out->size() + body.size() * n > kMaxSteps) return TooMany(l, out);
    // The copies keep their source line numbers. A count of 0 adds nothing, though the body has
    // been checked.
    for (std::uint64_t i = 0; i < n; ++i) out->insert(out->end(), body.begin(), body.end());
  }

  void NoStart(const Line& l, std::vector<ScenarioStep>* out) {
    if (l.args.size() > 2) Fail(l.number, "expect-no-start takes at most a command line");
    ScenarioStep begin{l.number, l.args, l.text, l.rest, ScenarioStep::Mark::kBlockBegin};
    out->push_back(begin);
    // The body goes straight into the surrounding list, between the two marks, which carry the
    // opener's line and words.
    Block(&l, out);
    begin.mark = ScenarioStep::Mark::kBlockEnd;
    out->push_back(std::move(begin));
  }

  // Gives no step. The key holds from here to the next valid key line, across block borders; a bad
  // key line leaves the previous key in force.
  void Key(const Line& l) {
    std::string why;
    KeyArg key;
    if (l.args.size() != 2) Fail(l.number, "key takes one key: key HKCU\\SOFTWARE\\HTC\\Manila");
    else if (!ParseKeyArg(l.args[1], &key, &why)) Fail(l.number, why);
    else key_ = l.args[1];
  }

  void Step(const Line& l, std::vector<ScenarioStep>* out) {
    ScenarioStep s{l.number, l.args, l.text, l.rest, ScenarioStep::Mark::kNone};
    std::size_t at = KeyPosition(s.args);
    // If the word is missing altogether, CheckStep reports the wrong number of arguments.
    if (at && at < s.args.size() && !IsKeyWord(s.args[at])) {
      if (key_.empty()) {
        Fail(l.number, s.args[at] + ": a bare value name needs a key line before it");
        return;
      }
      // Must come before CheckStep, which counts the key: after `key HKCU\A`, `expect N 5` becomes
      // `expect HKCU\A N 5`. text and rest stay as written.
      s.args.insert(s.args.begin() + static_cast<std::ptrdiff_t>(at), key_);
    }
    std::string why;
    if (!CheckStep(s.args, &why)) {
      Fail(l.number, why);
      return;
    }
    out->push_back(std::move(s));
  }

  std::vector<Line> lines_;
  std::vector<ScenarioError>* errors_;
  std::size_t next_ = 0;
  std::string key_;
  int depth_ = 0;
  bool tooMany_ = false, abandoned_ = false;
};

}  // namespace

bool ReadScenarioFile(const std::string& file, std::string* text, std::string* why) {
  return ReadArgFile(file, kMaxScenarioBytes, text, why);
}

std::string JoinArgs(const std::vector<std::string>& args, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < args.size(); ++i) out += (i > from ? " " : "") + args[i];
  return out;
}

bool IsValueForm(std::string_view form) {
  for (std::string_view f : {"number", "text", "binary", "stamp", "hours-minutes"})
    if (form == f) return true;
  return false;
}

std::vector<ScenarioStep> ParseScenario(std::string_view text, std::vector<ScenarioError>* errors) {
  std::vector<Line> lines;
  // The caller's list may already hold errors; only those added from here on empty the result or
  // get sorted.
  std::size_t before = errors->size();
  int number = 1;
  for (std::size_t from = 0; from < text.size(); ++number) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(from, end - from);
    from = end + 1;
    Line l{number, {}, "", ""};
    std::string why;
    if (!Tokenize(raw, &l.args, &why)) {
      errors->push_back({number, why});
      continue;
    }
    if (l.args.empty()) continue;
    std::size_t first = raw.find_first_not_of(" \t");
    // A comment at the end of the line stays in text and rest; only args lose it.
    l.text = std::string(raw.substr(first));
    while (!l.text.empty() && (l.text.back() == '\r' || l.text.back() == ' ' || l.text.back() == '\t'))
      l.text.pop_back();
    std::size_t gap = l.text.find_first_of(" \t");
    // text has no trailing blanks by now, so something other than a blank follows the gap.
    if (gap != std::string::npos) l.rest = l.text.substr(l.text.find_first_not_of(" \t", gap));
    lines.push_back(std::move(l));
  }
  std::vector<ScenarioStep> steps = Parser(std::move(lines), errors).All();
  if (errors->size() != before) steps.clear();
  // Word-splitting errors were added first, and a missing `end` is found late but carries its
  // opener's line, so the order must be restored. Errors of one line keep theirs.
  std::stable_sort(errors->begin() + static_cast<std::ptrdiff_t>(before), errors->end(),
                   [](const ScenarioError& a, const ScenarioError& b) { return a.line < b.line; });
  return steps;
}

}  // namespace zrv::device
