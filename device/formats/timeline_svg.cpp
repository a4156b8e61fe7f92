// The scenario's picture. Within a panel, runs and marks less than a second
// apart form a burst; a burst's width grows with the logarithm of its span,
// so that 40 ms stays visible next to 10 s, and the time skipped between
// bursts is written in the gap. Within a burst time runs linearly, with marks
// on its axis. Runs of one lane that overlap go on rows of their own.
#include "device/formats/timeline_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/text.h"

namespace zrv::device {

namespace {

constexpr int kWidth = 1100;
constexpr int kLabelWidth = 400;
constexpr int kPlotWidth = kWidth - kLabelWidth - 70;  // room for the last bar's code
constexpr int kTitleHeight = 40;
constexpr int kHeaderHeight = 24;
constexpr int kRowHeight = 14;
constexpr int kAxisHeight = 34;
constexpr int kPanelGap = 14;
constexpr host::LocalMs kBurstGapMs = 1000;
constexpr const char* kFailedColour = "#d62728";
constexpr const char* kHeldColour = "#2ca02c";
constexpr const char* kLockColour = "#7b4fa0";

const char* const kPalette[] = {"#4e79a7", "#f28e2b", "#59a14f", "#b07aa1", "#76b7b2",
                                "#edc948", "#ff9da7", "#9c755f", "#bab0ac", "#86bcb6"};

// One colour per kind of start, the same in every picture: the known ones by
// a table, any other by a hash of its name.
std::string Colour(const std::string& kind) {
  // The space belongs to the key: kinds are compared whole, so the entry without an argument
  // matches the file name followed by a space and nothing else.
  const std::string self = std::string(names::figure::kWatchFile) + " ";
  const std::vector<std::pair<std::string, const char*>> kKnown = {
      {self + ToUtf8(names::kAppRunAtTime), "#4e79a7"},
      {self + ToUtf8(names::kAppRunAfterWakeup), "#f28e2b"},
      {self, "#59a14f"},  // started by the tab
      {self + ToUtf8(names::kHomeTabNotify), "#b07aa1"},
      {self + ToUtf8(names::kDispNotify), "#76b7b2"},
      {self + ToUtf8(names::kGPRSNotify), "#edc948"},
      {self + ToUtf8(names::kPhoneCallNotify), "#ff9da7"},
      {self + ToUtf8(names::kBattNotify), "#9c755f"},
      {self + ToUtf8(names::kCableNotify), "#bab0ac"},
      {std::string(names::figure::kCellFile), "#17becf"},
  };
  for (const auto& [name, colour] : kKnown)
    if (name == kind) return colour;
  // FNV-1a over the bytes of the name. It depends on the text alone, whereas std::hash may differ
  // between library implementations. Two kinds can still land on the same one of the ten palette
  // colours, or on a colour the table uses.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : kind) h = (h ^ c) * 16777619u;
  return kPalette[h % std::size(kPalette)];
}

// Escapes what would end a text or a double-quoted attribute. A single quote passes unchanged, so
// attributes built here must use double quotes. Other bytes are copied as they are and have to be
// UTF-8, as the XML head declares.
std::string Xml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// HH:MM:SS.mmm of the device clock.
std::string Clock(host::LocalMs t) {
  std::string s = host::FormatLocalTime(t);
  char ms[8];
  // The second remainder brings times before zero into 0 to 999: for -1 the inner one is -1, plus
  // 1000 is 999.
  std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(((t % 1000) + 1000) % 1000));
  return s.substr(s.size() >= 8 ? s.size() - 8 : 0) + ms;
}

// The unit grows with the length: 950 gives "950 ms", 2500 gives "2.5 s", 125000 gives "2m05s" and
// 3720000 gives "1h02m". From a minute on the rest is cut off, not rounded.
std::string Span(host::LocalMs ms) {
  char buf[32];
  if (ms < 1000) std::snprintf(buf, sizeof buf, "%lld ms", static_cast<long long>(ms));
  else if (ms < 60000) std::snprintf(buf, sizeof buf, "%.1f s", ms / 1000.0);
  else {
    long long s = ms / 1000;
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%lldh%02lldm", s / 3600, s / 60 % 60);
    else std::snprintf(buf, sizeof buf, "%lldm%02llds", s / 60, s % 60);
  }
  return buf;
}

// What became of a run, as text beside its bar.
std::string Outcome(const TimelineRun& r) {
  // This test comes first because StartFailed records such a run with code 0 and no length, which
  // would otherwise read as "exit 0".
  if (r.failed) return "could not start";
  std::string ran = Span(r.end - r.start);
  if (r.hung) return "time-out, ended \xc2\xb7 " + ran;
  if (r.code < 0) return "ended \xc2\xb7 " + ran;
  return "exit " + std::to_string(r.code) + " \xc2\xb7 " + ran;
}

// A stretch of clock time and the pixels it is drawn on. Bursts sets x and width in a second pass,
// since each width depends on the weights of all bursts in the panel.
struct Burst {
  host::LocalMs from, to;  // shown range, padded
  double x, width;
};

const char* const kExpectLane = "expectations";
const char* const kLockLane = "device lock";

// Draws one picture from top to bottom: y_ is the next free height and body_ the markup so far.
// Render appends to body_ without clearing it, so an object serves for a single call.
class Svg {
 public:
  // Lanes are numbered across all sections before anything is drawn, so that a lane keeps its
  // place in the order and its shading in every panel where it has runs.
  explicit Svg(const std::vector<TimelineSection>& sections) {
    for (const TimelineSection& s : sections)
      for (const TimelineRun& r : s.runs)
        if (!lanes_.count(r.lane)) lanes_.emplace(r.lane, lanes_.size());
  }

  std::string Render(const std::string& title, const std::vector<TimelineSection>& sections) {
    int starts = 0, held = 0, failed = 0;
    for (const TimelineSection& s : sections) {
      starts += static_cast<int>(s.runs.size());
      for (const TimelineMark& m : s.marks) {
        held += m.kind == TimelineMark::Kind::kHeld;
        failed += m.kind == TimelineMark::Kind::kFailed;
      }
    }
    Text(12, 24, "title", "font-size=\"16\" font-weight=\"bold\"",
         title + " \xe2\x80\x94 " + std::to_string(starts) + " start(s), " +
             std::to_string(lanes_.size()) + " lane(s)");
    // A single failure turns the verdict red, however many expectations held. Lock marks count for
    // neither side, and without expectations there is no verdict at all.
    if (held + failed > 0)
      Text(kWidth - 16, 24, failed ? "verdict failed" : "verdict held",
           std::string("text-anchor=\"end\" font-size=\"14\" font-weight=\"bold\" fill=\"") +
               (failed ? kFailedColour : kHeldColour) + "\"",
           std::to_string(held) + " expectation(s) held, " + std::to_string(failed) + " failed");
    y_ = kTitleHeight;
    for (const TimelineSection& s : sections) Panel(s);
    // The head is put together last because the picture's height is known only after all panels
    // have moved y_ down.
    std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                       std::to_string(kWidth) + "\" height=\"" + std::to_string(y_) +
                       "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(y_) +
                       "\" font-family=\"sans-serif\" font-size=\"11\">\n"
                       "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    return head + body_ + "</svg>\n";
  }

 private:
  void Text(double x, double y, const char* cls, const std::string& attrs, const std::string& text) {
    body_ += "<text class=\"" + std::string(cls) + "\" x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" " +
             attrs + ">" + Xml(text) + "</text>\n";
  }

  // Works in two passes. The first gives each run a row and each lane a height, moving y_ down;
  // the second draws with the positions found. The order matters because the frame needs the final
  // height but has to be written before everything that lies on it.
  void Panel(const TimelineSection& s) {
    body_ += "<g class=\"panel\">\n";
    int top = y_;
    y_ += kHeaderHeight;
    // Lanes of this panel in the picture's order; each run on the first row
    // of its lane that is free at its start.
    std::vector<const TimelineRun*> runs;
    for (const TimelineRun& r : s.runs) runs.push_back(&r);
    // Giving out rows from the top works only in order of start; runs with the same start keep the
    // order in which they were recorded. The pointers also serve as keys in rowOf, so s.runs must
    // not change while the panel is drawn.
    std::stable_sort(runs.begin(), runs.end(),
                     [](const TimelineRun* a, const TimelineRun* b) { return a->start < b->start; });
    std::map<std::size_t, std::vector<host::LocalMs>> rowEnds;  // lane index -> end of each row
    std::map<const TimelineRun*, std::size_t> rowOf;
    // A row is free when its last run ended at or before this start. With runs 0 to 100, 50 to 80
    // and 100 to 150 in one lane, the first takes row 0, the second row 1 and the third row 0
    // again.
    for (const TimelineRun* r : runs) {
      std::vector<host::LocalMs>& ends = rowEnds[lanes_.at(r->lane)];
      std::size_t row = 0;
      while (row < ends.size() && ends[row] > r->start) ++row;
      if (row == ends.size()) ends.push_back(0);
      // A run holds its row for at least 1 ms, so that two runs of no length starting in the same
      // millisecond do not cover each other.
      ends[row] = std::max(r->end, r->start + 1);
      rowOf[r] = row;
    }
    std::vector<Burst> bursts = Bursts(runs, s.marks);
    std::map<std::size_t, int> laneTop;
    // rowEnds is sorted by lane index, so the lanes stack in the picture's order, and a lane
    // without runs in this panel takes no height.
    for (const auto& [lane, ends] : rowEnds) {
      laneTop[lane] = y_;
      y_ += 6 + kRowHeight * static_cast<int>(ends.size());
    }
    bool expectations = false, locks = false, failed = false;
    for (const TimelineMark& m : s.marks) {
      locks = locks || m.kind == TimelineMark::Kind::kLock;
      expectations = expectations || m.kind != TimelineMark::Kind::kLock;
      failed = failed || m.kind == TimelineMark::Kind::kFailed;
    }
    int expectTop = y_;
    if (expectations) y_ += 6 + kRowHeight;
    int lockTop = y_;
    if (locks) y_ += 6 + kRowHeight;
    if (runs.empty() && s.marks.empty()) y_ += 18;
    // The rows end here; the axis goes below. SVG paints in document order, so the frame comes
    // first and the labels, bars and marks land on top of it.
    int bottom = y_;
    // A panel with a failed expectation is framed in red.
    body_ += "<rect class=\"frame" + std::string(failed ? " failed" : "") + "\" x=\"4\" y=\"" +
             std::to_string(top) + "\" width=\"" + std::to_string(kWidth - 8) + "\" height=\"" +
             std::to_string(bottom + kAxisHeight - top) + "\" fill=\"" +
             (failed ? "#fdeeee" : "#f7f7f7") + "\" stroke=\"" + (failed ? kFailedColour : "#ccc") +
             "\" stroke-width=\"" + (failed ? "2" : "1") + "\"/>\n";
    Text(12, top + 16, "section", "font-weight=\"bold\"",
         (s.title.empty() ? std::string("Before the first note") : s.title));
    Text(kWidth - 16, top + 16, "when", "text-anchor=\"end\" fill=\"#666\"", Clock(s.at));
    if (runs.empty() && s.marks.empty())
      Text(kLabelWidth, top + kHeaderHeight + 12, "empty", "fill=\"#888\"", "no starts");
    // lanes_ is sorted by name, but each label's height comes from laneTop, so the order of this
    // loop does not show in the picture.
    for (const auto& [name, index] : lanes_) {
      auto at = laneTop.find(index);
      if (at == laneTop.end()) continue;
      int rows = static_cast<int>(rowEnds[index].size());
      LaneLabel(name, at->second, rows, index % 2 == 0);
    }
    if (expectations) LaneLabel(kExpectLane, expectTop, 1, false);
    if (locks) LaneLabel(kLockLane, lockTop, 1, false);
    for (const TimelineRun* r : runs) Run(*r, bursts, laneTop.at(lanes_.at(r->lane)), rowOf.at(r));
    // Marks follow the runs so that the line of a failed expectation lies over the bars it
    // crosses.
    for (const TimelineMark& m : s.marks)
      Mark(m, bursts, m.kind == TimelineMark::Kind::kLock ? lockTop : expectTop, top + kHeaderHeight,
           bottom);
    Axis(bursts, bottom);
    y_ = bottom + kAxisHeight + kPanelGap;
    body_ += "</g>\n";
  }

  void LaneLabel(const std::string& name, int top, int rows, bool shaded) {
    if (shaded)
      body_ += "<rect x=\"8\" y=\"" + std::to_string(top) + "\" width=\"" +
               std::to_string(kWidth - 16) + "\" height=\"" + std::to_string(6 + kRowHeight * rows) +
               "\" fill=\"#eef1f5\"/>\n";
    Text(12, top + 3 + kRowHeight * rows / 2.0 + 4, "lane", "", name);
  }

  // A burst's share of the width: the logarithm of its span, at least a
  // little, so that each keeps room for its bars and its marks.
  static double Weight(host::LocalMs span) {
    // A span of 40 ms weighs log10(3), about 0.48, and one of 10 s log10(501), about 2.70: 250
    // times the time gets less than six times the width. Below about 25 ms the floor of 0.35
    // applies.
    return std::max(0.35, std::log10(1.0 + static_cast<double>(span) / 20.0));
  }

  std::vector<Burst> Bursts(const std::vector<const TimelineRun*>& runs,
                            const std::vector<TimelineMark>& marks) {
    std::vector<std::pair<host::LocalMs, host::LocalMs>> spans;
    // Each span is at least 1 ms long, even for a run whose end equals its start.
    for (const TimelineRun* r : runs) spans.push_back({r->start, std::max(r->end, r->start + 1)});
    for (const TimelineMark& m : marks) spans.push_back({m.at, m.at + 1});
    // With the spans sorted by start, each has to be compared with the last burst alone.
    std::sort(spans.begin(), spans.end());
    std::vector<Burst> out;
    for (const auto& [from, to] : spans) {
      // The end can only grow: a short run inside a long one must not pull it back. A pause of
      // exactly 1000 ms still joins the burst.
      if (!out.empty() && from <= out.back().to + kBurstGapMs) out.back().to = std::max(out.back().to, to);
      else out.push_back({from, to, 0, 0});
    }
    std::size_t n = out.size();
    // With more than eight bursts the gaps shrink, so that they do not use up the plot: nine
    // bursts leave 630 - 8 * 8 = 566 px for drawing.
    double gap = n > 8 ? 8 : 36;
    double total = 0;
    for (Burst& b : out) {
      // The padding is a twentieth of the span, from 1 to 250 ms. Bursts lie more than 1000 ms
      // apart, so padded neighbours cannot overlap. A lone mark of 1 ms becomes 3 ms wide, which
      // keeps the divisor in X above zero.
      host::LocalMs pad = std::clamp<host::LocalMs>((b.to - b.from) / 20, 1, kBurstGapMs / 4);
      b.from -= pad;
      b.to += pad;
      total += Weight(b.to - b.from);
    }
    double room = n ? kPlotWidth - gap * static_cast<double>(n - 1) : 0;
    double x = kLabelWidth;
    for (Burst& b : out) {
      b.x = x;
      // With two bursts the room is 630 - 36 = 594 px. Runs of 40 ms and 10 s, padded to 44 ms and
      // 10500 ms, weigh about 0.51 and 2.72 and get about 93 and 501 px.
      b.width = room * Weight(b.to - b.from) / total;
      x += b.width + gap;
    }
    return out;
  }

  // Maps a time to a pixel through the first burst that ends at or after it, which relies on the
  // bursts being in time order. A time in the pause before that burst falls on its left edge, one
  // after the last burst on the right edge of the last.
  static double X(const std::vector<Burst>& bursts, host::LocalMs t) {
    for (const Burst& b : bursts)
      if (t <= b.to) return b.x + b.width * static_cast<double>(std::max(t, b.from) - b.from) /
                                      static_cast<double>(b.to - b.from);
    return bursts.empty() ? kLabelWidth : bursts.back().x + bursts.back().width;
  }

  void Run(const TimelineRun& r, const std::vector<Burst>& bursts, int laneTop, std::size_t row) {
    double y = laneTop + 4 + kRowHeight * static_cast<double>(row);
    double x1 = X(bursts, r.start), x2 = X(bursts, r.end);
    std::string tip = "<title>" + Xml(r.label) + "</title>";
    std::string outcome = Outcome(r);
    // A failed start has no length to show, so it gets a cross at its time in place of a bar, with
    // the outcome written beside it.
    if (r.failed) {
      body_ += "<g class=\"run failed\"><path d=\"M" + Num(x1 - 4) + " " + Num(y) + " l8 10 m0 -10 l-8 10\" "
               "stroke=\"" + kFailedColour + "\" stroke-width=\"2\"/>" + tip + "</g>\n";
      Text(x1 + 7, y + 9, "code failed", std::string("font-size=\"9\" fill=\"") + kFailedColour + "\"",
           outcome);
      return;
    }
    // A run without a kind is coloured by its lane name.
    std::string colour = Colour(r.kind.empty() ? r.lane : r.kind);
    // Any code other than 0 gets the red outline, including the negative one of a run that was
    // ended. A time-out is set apart by a dashed line.
    bool bad = r.hung || r.code != 0;
    std::string stroke = r.hung ? std::string(" stroke=\"") + kFailedColour +
                                      "\" stroke-width=\"2\" stroke-dasharray=\"3 2\""
                         : bad ? std::string(" stroke=\"") + kFailedColour + "\" stroke-width=\"1.5\""
                               : " stroke=\"#333\" stroke-width=\"0.5\"";
    // A very short run is still drawn 3 px wide. The text beside it starts from this drawn width,
    // not from x2, so that it clears the bar.
    double width = std::max(3.0, x2 - x1);
    body_ += "<rect class=\"run" + std::string(r.hung ? " hung" : "") + "\" x=\"" + Num(x1) + "\" y=\"" +
             Num(y) + "\" width=\"" + Num(width) + "\" height=\"" + std::to_string(kRowHeight - 4) +
             "\" rx=\"2\" fill=\"" + colour + "\"" + stroke + ">" + tip + "</rect>\n";
    Text(x1 + width + 3, y + 9, bad ? "code bad" : "code",
         std::string("font-size=\"9\" fill=\"") + (bad ? kFailedColour : "#333") + "\"", outcome);
  }

  void Mark(const TimelineMark& m, const std::vector<Burst>& bursts, int laneTop, int panelTop,
            int bottom) {
    double x = X(bursts, m.at), y = laneTop + 3 + kRowHeight / 2.0;
    // The hover text carries the clock time and the whole message, which may be shortened beside
    // the mark.
    std::string tip = "<title>" + Xml(Clock(m.at) + "  " + m.text) + "</title>";
    switch (m.kind) {
      case TimelineMark::Kind::kHeld:
        body_ += "<g class=\"mark held\"><circle cx=\"" + Num(x) + "\" cy=\"" + Num(y) +
                 "\" r=\"3.5\" fill=\"" + kHeldColour + "\"/>" + tip + "</g>\n";
        return;
      case TimelineMark::Kind::kFailed:
        // A line down the whole panel and a cross with its step: seen at a glance.
        body_ += "<g class=\"mark failed\"><line x1=\"" + Num(x) + "\" y1=\"" +
                 std::to_string(panelTop) + "\" x2=\"" + Num(x) + "\" y2=\"" +
                 std::to_string(bottom) + "\" stroke=\"" + kFailedColour +
                 "\" stroke-width=\"1.5\" stroke-dasharray=\"4 2\"/><path d=\"M" + Num(x - 5) + " " +
                 Num(y - 5) + " l10 10 m0 -10 l-10 10\" stroke=\"" + kFailedColour +
                 "\" stroke-width=\"3\"/>" + tip + "</g>\n";
        // Beside the cross, on the side with room.
        Text(x > kWidth - 320 ? x - 8 : x + 8, y + 4, "mark-text failed",
             std::string(x > kWidth - 320 ? "text-anchor=\"end\" " : "") +
                 "font-size=\"10\" font-weight=\"bold\" fill=\"" + kFailedColour + "\"",
             "FAILED " + (m.text.size() > 60 ? m.text.substr(0, 57) + "..." : m.text));
        return;
      case TimelineMark::Kind::kLock:
        body_ += "<g class=\"mark lock\"><path d=\"M" + Num(x) + " " + Num(y - 5) + " l5 5 l-5 5 l-5 -5 z\" "
                 "fill=\"" + kLockColour + "\"/>" + tip + "</g>\n";
        Text(x + 7, y + 4, "mark-text lock",
             std::string("font-size=\"9\" fill=\"") + kLockColour + "\"", m.text);
        return;
    }
  }

  // A step of "nice" length (1, 2, 5 times a power of ten ms) that gives a
  // burst a few marks at least 50 px apart.
  static host::LocalMs Step(const Burst& b) {
    double span = static_cast<double>(b.to - b.from);
    // Tries 1, 2, 5, 10, 20, 50 and so on and takes the first that is wide enough. For 501 px over
    // 10500 ms, 1000 ms gives about 48 px and 2000 ms about 95, so the step is 2000.
    for (host::LocalMs unit = 1;; unit *= 10) {
      for (host::LocalMs m : {1, 2, 5}) {
        host::LocalMs step = unit * m;
        if (b.width * static_cast<double>(step) / span >= 50) return step;
      }
      // Ends the search when none of the steps tried reaches 50 px, as with a burst of no width;
      // without it the loop would not stop.
      if (unit > 100000000) return unit;
    }
  }

  void Axis(const std::vector<Burst>& bursts, int y) {
    for (std::size_t i = 0; i < bursts.size(); ++i) {
      const Burst& b = bursts[i];
      body_ += "<line class=\"axis\" x1=\"" + Num(b.x) + "\" y1=\"" + std::to_string(y) + "\" x2=\"" +
               Num(b.x + b.width) + "\" y2=\"" + std::to_string(y) + "\" stroke=\"#555\"/>\n";
      Text(b.x, y + 12, "tick", "fill=\"#444\"", Clock(b.from));
      // Marks from the burst's start: +0 at the clock time written under it.
      host::LocalMs step = Step(b);
      // In the burst of 501 px and 10500 ms the marks stand at +2.0 s to +8.0 s; +10.0 s would
      // fall about 24 px from the right end and is dropped by the 25 px limit below.
      for (host::LocalMs t = step; b.from + t < b.to; t += step) {
        double x = X(bursts, b.from + t);
        if (x > b.x + b.width - 25) break;
        body_ += "<line class=\"tick-mark\" x1=\"" + Num(x) + "\" y1=\"" + std::to_string(y) +
                 "\" x2=\"" + Num(x) + "\" y2=\"" + std::to_string(y + 4) + "\" stroke=\"#555\"/>\n";
        if (x > b.x + 75) Text(x, y + 24, "tick", "text-anchor=\"middle\" fill=\"#888\" font-size=\"9\"",
                               "+" + Span(t));
      }
      // The zigzag shows that the axis is broken here. The time written above it runs between the
      // padded edges, so it is a little less than the real pause: 3000 ms between bursts padded by
      // 2 and 250 ms reads "+2.7 s".
      if (i + 1 < bursts.size()) {
        double mid = (b.x + b.width + bursts[i + 1].x) / 2;
        body_ += "<path d=\"M" + Num(mid - 3) + " " + std::to_string(y + 4) + " l4 -8 m2 8 l4 -8\" stroke=\"#555\"/>\n";
        Text(mid, y - 4, "skip", "text-anchor=\"middle\" fill=\"#888\" font-size=\"9\"",
             "+" + Span(bursts[i + 1].from - b.to));
      }
    }
  }

  std::map<std::string, std::size_t> lanes_;  // by name; index in order of first start
  std::string body_;
  int y_ = 0;
};

}  // namespace

std::string RenderTimelineSvg(const std::string& title, const std::vector<TimelineSection>& sections) {
  return Svg(sections).Render(title, sections);
}

// Takes no lock itself: the recorder's methods call it with mutex_ held. Events before the first
// note go into an untitled section made here, whose time of 0 stands for not yet known. The
// reference holds until sections_ next changes.
TimelineSection& TimelineRecorder::Current() {
  if (sections_.empty()) sections_.push_back({"", 0, {}});
  return sections_.back();
}

void TimelineRecorder::Section(const std::string& title, host::LocalMs at) {
  std::lock_guard lock(mutex_);
  // What came before the first note is a section only when something happened.
  if (sections_.size() == 1 && sections_[0].title.empty() && sections_[0].runs.empty() &&
      sections_[0].marks.empty())
    sections_.clear();
  // A run still open stays in the section where it began, and its exit is entered there, not in
  // the new section.
  sections_.push_back({title, at, {}});
}

void TimelineRecorder::Start(const std::string& lane, const std::string& label, host::LocalMs at,
                             const std::string& kind) {
  std::lock_guard lock(mutex_);
  TimelineSection& s = Current();
  // The untitled section has no time of its own and takes that of its first event.
  if (s.runs.empty() && s.at == 0) s.at = at;
  // The end equals the start until Exit or Finish sets the real one.
  s.runs.push_back({lane, label, at, at, 0, false, false, kind});
  // The run is remembered by its positions, not by a pointer, because both vectors may move their
  // elements as they grow.
  open_.emplace(lane, std::make_pair(sections_.size() - 1, s.runs.size() - 1));
}

// Finds the run to close in one of three ways: opened by Start, entered by Hung, or, when neither
// is on record, rebuilt from how long it ran. With a negative ranMs and no record there is nothing
// to draw, and the exit is dropped.
void TimelineRecorder::Exit(const std::string& lane, host::LocalMs at, int code, std::int64_t ranMs,
                            const std::string& label, const std::string& kind) {
  std::lock_guard lock(mutex_);
  std::pair<std::size_t, std::size_t> where;
  // A run that Hung flagged while it was open is still listed here, so its exit closes the same
  // bar and the flag stays.
  if (auto it = open_.find(lane); it != open_.end()) {
    where = it->second;
    open_.erase(it);
  } else if (auto h = hung_.find(lane); h != hung_.end()) {
    where = h->second;
    hung_.erase(h);
  } else if (ranMs >= 0) {
    // The start is counted back from the exit: one at 5000 after 1200 ms is drawn from 3800, in
    // the section that is current now.
    TimelineSection& s = Current();
    s.runs.push_back({lane, label, at - ranMs, at, 0, false, false, kind});
    where = {sections_.size() - 1, s.runs.size() - 1};
  } else {
    return;
  }
  TimelineRun& r = sections_[where.first].runs[where.second];
  // An exit time before the start, as after the clock was set back, gives a run of no length
  // instead of a negative one.
  r.end = std::max(at, r.start);
  r.code = code;
  // The hover text grows by the result, for example ", exit 0 after 1.2 s", or ", ended after 1.2
  // s (time-out)" for a hung run with a negative code.
  r.label += ", " + (code < 0 ? std::string("ended") : "exit " + std::to_string(code)) + " after " +
             Span(r.end - r.start) + (r.hung ? " (time-out)" : "");
}

void TimelineRecorder::Hung(const std::string& lane, host::LocalMs at, std::int64_t ranMs,
                            const std::string& label, const std::string& kind) {
  std::lock_guard lock(mutex_);
  if (auto it = open_.find(lane); it != open_.end()) {
    // For an open run the flag is all that is set; the end and the code come later with Exit.
    sections_[it->second.first].runs[it->second.second].hung = true;
    return;
  }
  if (ranMs < 0) return;
  TimelineSection& s = Current();
  // Here the start was not on record, so the run is entered whole, with -1 as its code because
  // none is known yet.
  s.runs.push_back({lane, label + ", ended after its time-out", at - ranMs, at, -1, true, false, kind});
  // Remembered so that an Exit for this lane completes this bar instead of adding a second one.
  hung_[lane] = {sections_.size() - 1, s.runs.size() - 1};
}

void TimelineRecorder::Mark(TimelineMark::Kind kind, host::LocalMs at, const std::string& text) {
  std::lock_guard lock(mutex_);
  TimelineSection& s = Current();
  if (s.runs.empty() && s.marks.empty() && s.at == 0) s.at = at;
  s.marks.push_back({kind, at, text});
}

// The run is not entered in open_, since no exit belongs to it: Finish leaves it as it is, and an
// Exit of the same lane does not find it.
void TimelineRecorder::StartFailed(const std::string& lane, const std::string& label, host::LocalMs at) {
  std::lock_guard lock(mutex_);
  Current().runs.push_back({lane, label, at, at, 0, false, true});
}

// Runs still going are drawn up to this moment. Clearing both lists means that a late Exit can no
// longer change them. The caller gets a copy, and the recorder keeps its sections.
std::vector<TimelineSection> TimelineRecorder::Finish(host::LocalMs at) {
  std::lock_guard lock(mutex_);
  for (const auto& [lane, where] : open_) sections_[where.first].runs[where.second].end = at;
  open_.clear();
  hung_.clear();
  return sections_;
}

}  // namespace zrv::device
