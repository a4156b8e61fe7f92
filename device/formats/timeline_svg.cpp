// The scenario's picture. Within a panel, runs less than a second apart form a
// burst; every burst gets an equal share of the width, with the time skipped
// between bursts written in the gap, so a run of 20 ms stays visible next to
// an hour without starts. Runs of one lane that overlap go on rows of their own.
#include "device/formats/timeline_svg.h"

#include <algorithm>
#include <cstdio>

namespace zrv::device {

namespace {

constexpr int kWidth = 1100;
constexpr int kLabelWidth = 400;
constexpr int kPlotWidth = kWidth - kLabelWidth - 20;
constexpr int kTitleHeight = 40;
constexpr int kHeaderHeight = 24;
constexpr int kRowHeight = 14;
constexpr int kAxisHeight = 30;
constexpr int kPanelGap = 14;
constexpr host::LocalMs kBurstGapMs = 1000;

const char* const kColours[] = {"#4e79a7", "#f28e2b", "#59a14f", "#b07aa1", "#76b7b2",
                                "#edc948", "#ff9da7", "#9c755f", "#bab0ac", "#e15759"};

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
  std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(((t % 1000) + 1000) % 1000));
  return s.substr(s.size() >= 8 ? s.size() - 8 : 0) + ms;
}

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

struct Burst {
  host::LocalMs from, to;  // shown range, padded
  double x, width;
};

class Svg {
 public:
  explicit Svg(const std::vector<TimelineSection>& sections) {
    for (const TimelineSection& s : sections)
      for (const TimelineRun& r : s.runs)
        if (!lanes_.count(r.lane)) lanes_.emplace(r.lane, lanes_.size());
  }

  std::string Render(const std::string& title, const std::vector<TimelineSection>& sections) {
    int starts = 0;
    for (const TimelineSection& s : sections) starts += static_cast<int>(s.runs.size());
    Text(12, 24, "title", "font-size=\"16\" font-weight=\"bold\"",
         title + " \xe2\x80\x94 " + std::to_string(starts) + " start(s), " +
             std::to_string(lanes_.size()) + " lane(s)");
    y_ = kTitleHeight;
    for (const TimelineSection& s : sections) Panel(s);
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

  void Panel(const TimelineSection& s) {
    body_ += "<g class=\"panel\">\n";
    int top = y_;
    y_ += kHeaderHeight;
    // Lanes of this panel in the picture's order; each run on the first row
    // of its lane that is free at its start.
    std::vector<const TimelineRun*> runs;
    for (const TimelineRun& r : s.runs) runs.push_back(&r);
    std::stable_sort(runs.begin(), runs.end(),
                     [](const TimelineRun* a, const TimelineRun* b) { return a->start < b->start; });
    std::map<std::size_t, std::vector<host::LocalMs>> rowEnds;  // lane index -> end of each row
    std::map<const TimelineRun*, std::size_t> rowOf;
    for (const TimelineRun* r : runs) {
      std::vector<host::LocalMs>& ends = rowEnds[lanes_.at(r->lane)];
      std::size_t row = 0;
      while (row < ends.size() && ends[row] > r->start) ++row;
      if (row == ends.size()) ends.push_back(0);
      ends[row] = std::max(r->end, r->start + 1);
      rowOf[r] = row;
    }
    std::vector<Burst> bursts = Bursts(runs);
    std::map<std::size_t, int> laneTop;
    for (const auto& [lane, ends] : rowEnds) {
      laneTop[lane] = y_;
      y_ += 6 + kRowHeight * static_cast<int>(ends.size());
    }
    if (runs.empty()) y_ += 18;
    int bottom = y_;
    body_ += "<rect x=\"4\" y=\"" + std::to_string(top) + "\" width=\"" + std::to_string(kWidth - 8) +
             "\" height=\"" + std::to_string(bottom + kAxisHeight - top) +
             "\" fill=\"#f7f7f7\" stroke=\"#ccc\"/>\n";
    Text(12, top + 16, "section", "font-weight=\"bold\"",
         (s.title.empty() ? std::string("Before the first note") : s.title));
    Text(kWidth - 16, top + 16, "when", "text-anchor=\"end\" fill=\"#666\"", Clock(s.at));
    if (runs.empty()) Text(kLabelWidth, top + kHeaderHeight + 12, "empty", "fill=\"#888\"", "no starts");
    for (const auto& [name, index] : lanes_) {
      auto at = laneTop.find(index);
      if (at == laneTop.end()) continue;
      int rows = static_cast<int>(rowEnds[index].size());
      int height = 6 + kRowHeight * rows;
      if (index % 2 == 0)
        body_ += "<rect x=\"8\" y=\"" + std::to_string(at->second) + "\" width=\"" +
                 std::to_string(kWidth - 16) + "\" height=\"" + std::to_string(height) +
                 "\" fill=\"#eef1f5\"/>\n";
      Text(12, at->second + 3 + kRowHeight * rows / 2.0 + 4, "lane", "", name);
    }
    for (const TimelineRun* r : runs) Run(*r, bursts, laneTop.at(lanes_.at(r->lane)), rowOf.at(r));
    Axis(bursts, bottom);
    y_ = bottom + kAxisHeight + kPanelGap;
    body_ += "</g>\n";
  }

  std::vector<Burst> Bursts(const std::vector<const TimelineRun*>& runs) {
    std::vector<Burst> out;
    for (const TimelineRun* r : runs) {
      host::LocalMs end = std::max(r->end, r->start + 1);
      if (!out.empty() && r->start <= out.back().to + kBurstGapMs) out.back().to = std::max(out.back().to, end);
      else out.push_back({r->start, end, 0, 0});
    }
    std::size_t n = out.size();
    double gap = n > 8 ? 8 : 36;
    double width = n ? (kPlotWidth - gap * static_cast<double>(n - 1)) / static_cast<double>(n) : 0;
    for (std::size_t i = 0; i < n; ++i) {
      host::LocalMs pad = std::clamp<host::LocalMs>((out[i].to - out[i].from) / 20, 1, kBurstGapMs / 4);
      out[i].from -= pad;
      out[i].to += pad;
      out[i].x = kLabelWidth + static_cast<double>(i) * (width + gap);
      out[i].width = width;
    }
    return out;
  }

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
    if (r.failed) {
      body_ += "<g class=\"run failed\"><path d=\"M" + Num(x1 - 4) + " " + Num(y) + " l8 10 m0 -10 l-8 10\" "
               "stroke=\"#c00\" stroke-width=\"2\"/>" + tip + "</g>\n";
      return;
    }
    const char* colour = kColours[lanes_.at(r.lane) % std::size(kColours)];
    std::string stroke = r.hung ? " stroke=\"#c00\" stroke-width=\"2\" stroke-dasharray=\"3 2\""
                         : r.code ? " stroke=\"#c00\" stroke-width=\"1.5\""
                                  : " stroke=\"#333\" stroke-width=\"0.5\"";
    body_ += "<rect class=\"run" + std::string(r.hung ? " hung" : "") + "\" x=\"" + Num(x1) + "\" y=\"" +
             Num(y) + "\" width=\"" + Num(std::max(2.0, x2 - x1)) + "\" height=\"" +
             std::to_string(kRowHeight - 4) + "\" rx=\"2\" fill=\"" + colour + "\"" + stroke + ">" + tip +
             "</rect>\n";
  }

  void Axis(const std::vector<Burst>& bursts, int y) {
    for (std::size_t i = 0; i < bursts.size(); ++i) {
      const Burst& b = bursts[i];
      body_ += "<line x1=\"" + Num(b.x) + "\" y1=\"" + std::to_string(y) + "\" x2=\"" + Num(b.x + b.width) +
               "\" y2=\"" + std::to_string(y) + "\" stroke=\"#555\"/>\n";
      if (b.width >= 70) {
        Text(b.x, y + 12, "tick", "fill=\"#444\"", Clock(b.from));
        Text(b.x + b.width, y + 24, "tick", "text-anchor=\"end\" fill=\"#888\"", Span(b.to - b.from));
      }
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

TimelineSection& TimelineRecorder::Current() {
  if (sections_.empty()) sections_.push_back({"", 0, {}});
  return sections_.back();
}

void TimelineRecorder::Section(const std::string& title, host::LocalMs at) {
  std::lock_guard lock(mutex_);
  // What came before the first note is a section only when something started.
  if (sections_.size() == 1 && sections_[0].title.empty() && sections_[0].runs.empty()) sections_.clear();
  sections_.push_back({title, at, {}});
}

void TimelineRecorder::Start(const std::string& lane, const std::string& label, host::LocalMs at) {
  std::lock_guard lock(mutex_);
  TimelineSection& s = Current();
  if (s.runs.empty() && s.at == 0) s.at = at;
  s.runs.push_back({lane, label, at, at, 0, false, false});
  open_.emplace(lane, std::make_pair(sections_.size() - 1, s.runs.size() - 1));
}

void TimelineRecorder::Exit(const std::string& lane, host::LocalMs at, int code) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(lane);
  if (it == open_.end()) return;
  TimelineRun& r = sections_[it->second.first].runs[it->second.second];
  r.end = std::max(at, r.start);
  r.code = code;
  r.label += ", exit " + std::to_string(code) + " after " + Span(r.end - r.start) + (r.hung ? " (hung)" : "");
  open_.erase(it);
}

void TimelineRecorder::Hung(const std::string& lane) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(lane);
  if (it != open_.end()) sections_[it->second.first].runs[it->second.second].hung = true;
}

void TimelineRecorder::StartFailed(const std::string& lane, const std::string& label, host::LocalMs at) {
  std::lock_guard lock(mutex_);
  Current().runs.push_back({lane, label, at, at, 0, false, true});
}

std::vector<TimelineSection> TimelineRecorder::Finish(host::LocalMs at) {
  std::lock_guard lock(mutex_);
  for (const auto& [lane, where] : open_) sections_[where.first].runs[where.second].end = at;
  open_.clear();
  return sections_;
}

}  // namespace zrv::device
