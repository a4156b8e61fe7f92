// The scenario's picture, drawn from a fixture and from the demo, and rendered
// by a real SVG renderer (rsvg-convert) to a PNG of the picture's size.
#include "device/formats/timeline_svg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/host_device.h"

namespace {

using zrv::device::TimelineRun;
using zrv::device::TimelineSection;
using zrv::test::ReadFile;

struct Size {
  int width = 0, height = 0;
};

// rsvg-convert's PNG of the file, by the size in its header; {0, 0} when
// it fails.
Size Render(const std::string& svg, const std::string& png) {
  std::string command = "rsvg-convert '" + svg + "' -o '" + png + "' 2>'" + png + ".err'";
  if (std::system(command.c_str()) != 0) return {};
  std::string bytes = ReadFile(png);
  if (bytes.size() < 24 || bytes.substr(1, 3) != "PNG") return {};
  auto be = [&](std::size_t at) {
    return static_cast<int>(static_cast<unsigned char>(bytes[at]) << 24 |
                            static_cast<unsigned char>(bytes[at + 1]) << 16 |
                            static_cast<unsigned char>(bytes[at + 2]) << 8 |
                            static_cast<unsigned char>(bytes[at + 3]));
  };
  return {be(16), be(20)};
}

Size Declared(const std::string& svg) {
  std::smatch m;
  if (!std::regex_search(svg, m, std::regex("<svg[^>]* width=\"(\\d+)\" height=\"(\\d+)\""))) return {};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

// Each match of the pattern's first group, in order.
std::vector<std::string> All(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

TEST(Timeline, LanesRowsAndBursts) {
  const zrv::host::LocalMs t = 1772431200000;  // 2026-03-02 06:00:00
  std::vector<TimelineSection> sections = {
      {"Two overlapping runs of one lane, then one after them", t,
       {{"A", "a1", t, t + 300, 0, false, false},
        {"A", "a2", t + 100, t + 200, 0, false, false},
        {"B", "b1", t + 150, t + 160, 0, false, false},
        {"A", "a3", t + 400, t + 420, 0, false, false}}},
      {"A short run an hour after a long one", t + 3600000,
       {{"B", "b2", t + 3600000, t + 3630000, 2, true, false},
        {"A", "a4", t + 7200000, t + 7200020, 0, false, false},
        {"C", "c1 cannot start", t + 7200030, t + 7200030, 0, false, true}}},
      {"Nothing starts", t + 7300000, {}},
  };
  std::string svg = zrv::device::RenderTimelineSvg("fixture", sections);
  EXPECT_EQ(All(svg, "<g class=\"(panel)\">").size(), 3u);
  // Lanes in the order of their first start, listed in each panel with starts.
  EXPECT_EQ(All(svg, "class=\"lane\"[^>]*>([^<]*)<"),
            (std::vector<std::string>{"A", "B", "A", "B", "C"}));
  EXPECT_EQ(All(svg, "class=\"run( [a-z]+)?\"").size(), 7u);
  EXPECT_EQ(All(svg, "class=\"run (hung)\"").size(), 1u);
  EXPECT_EQ(All(svg, "class=\"run (failed)\"").size(), 1u);
  EXPECT_NE(svg.find("fixture \xe2\x80\x94 7 start(s), 3 lane(s)"), std::string::npos);

  // The first panel: a2 overlaps a1 and gets a row of its own; a3 follows on a1's row.
  std::vector<std::string> ys = All(svg, "class=\"run\" x=\"[0-9.]+\" y=\"([0-9.]+)\"");
  ASSERT_GE(ys.size(), 4u);
  EXPECT_NE(ys[0], ys[1]);
  EXPECT_EQ(ys[0], ys[3]);
  // The second panel: a 20 ms run stays visible beside the 30 s one, which
  // is longer, and the hour between them is written in the gap.
  std::vector<std::string> widths =
      All(svg, "class=\"run(?: hung)?\" x=\"[0-9.]+\" y=\"[0-9.]+\" width=\"([0-9.]+)\"");
  ASSERT_EQ(widths.size(), 6u);
  EXPECT_GT(std::stod(widths[4]), 4 * std::stod(widths[5])) << svg;
  EXPECT_GE(std::stod(widths[5]), 3.0) << svg;
  EXPECT_EQ(All(svg, "class=\"skip\"[^>]*>\\+(59m[0-9]{2}s)<").size(), 1u) << svg;
  EXPECT_NE(svg.find("<title>a1</title>"), std::string::npos);
  EXPECT_NE(svg.find("no starts"), std::string::npos);

  zrv::test::ScratchDir dir("timeline");
  std::string file = dir.path() + "/fixture.svg";
  std::ofstream(file) << svg;
  Size declared = Declared(svg), rendered = Render(file, dir.path() + "/fixture.png");
  EXPECT_GT(declared.height, 100);
  EXPECT_EQ(rendered.width, declared.width) << ReadFile(dir.path() + "/fixture.png.err");
  EXPECT_EQ(rendered.height, declared.height);
}

// Fill of the first bar whose tooltip begins with `label`.
std::string FillOf(const std::string& svg, const std::string& label) {
  std::smatch m;
  std::regex re("fill=\"(#[0-9a-f]{6})\"[^>]*><title>" + label);
  return std::regex_search(svg, m, re) ? std::string(m[1]) : "";
}

// What a played scenario's picture tells: how long each program ran (the cell
// tool too, ended after its time-out), how each ended, the expectations that
// held and the one that failed, the device's locks, marks on the time axis.
TEST(Timeline, ThePictureTellsTheStory) {
  const zrv::host::LocalMs t = 1772431200000;
  zrv::device::TimelineRecorder rec;
  using Mark = zrv::device::TimelineMark::Kind;
  rec.Section("Morning", t);
  rec.Start("timed", "timed run", t, "zrvwatch.exe AppRunAtTime");
  rec.Exit("timed", t + 40, 0);
  rec.Mark(Mark::kHeld, t + 50, "expect A 1");
  // The cell tool: no start seen, ended after its time-out, then its end.
  rec.Hung("zrvcell.exe", t + 10300, 10000, "cell run", "zrvcell.exe");
  rec.Exit("zrvcell.exe", t + 10310, -1);
  rec.Start("tab", "tab run", t + 10400, "zrvwatch.exe ");
  rec.Exit("tab", t + 10460, 1);
  rec.Mark(Mark::kLock, t + 10450, "lock 1");
  rec.Mark(Mark::kFailed, t + 10500, "expect B 2");
  std::string svg = zrv::device::RenderTimelineSvg("story", rec.Finish(t + 11000));

  std::vector<std::string> lanes = All(svg, "class=\"lane\"[^>]*>([^<]*)<");
  EXPECT_EQ(lanes, (std::vector<std::string>{"tab", "timed", "zrvcell.exe", "expectations",
                                             "device lock"}));
  // Bars as long as their runs: the 10 s run of the cell tool far longer than
  // the 40 ms one, which is still seen.
  std::vector<std::string> widths =
      All(svg, "class=\"run(?: hung)?\" x=\"[0-9.]+\" y=\"[0-9.]+\" width=\"([0-9.]+)\"");
  ASSERT_EQ(widths.size(), 3u);
  EXPECT_GT(std::stod(widths[1]), 10 * std::stod(widths[0]));
  EXPECT_GE(std::stod(widths[0]), 3.0);
  EXPECT_EQ(All(svg, "class=\"run (hung)\"").size(), 1u);
  // How each ended, as text that a PNG keeps.
  EXPECT_EQ(All(svg, "class=\"code[a-z ]*\"[^>]*>([^<]*)<"),
            (std::vector<std::string>{"exit 0 \xc2\xb7 40 ms", "time-out, ended \xc2\xb7 10.0 s",
                                      "exit 1 \xc2\xb7 60 ms"}));
  EXPECT_EQ(All(svg, "class=\"(code bad)\"").size(), 2u);
  // The expectations and the lock as marks; a failure seen at a glance: a
  // cross with its step, a red frame, the verdict in the title.
  EXPECT_EQ(All(svg, "class=\"mark (held)\"").size(), 1u);
  EXPECT_EQ(All(svg, "class=\"mark (failed)\"").size(), 1u);
  EXPECT_EQ(All(svg, "class=\"mark (lock)\"").size(), 1u);
  EXPECT_NE(svg.find(">FAILED expect B 2<"), std::string::npos);
  EXPECT_EQ(All(svg, "class=\"frame (failed)\"").size(), 1u);
  EXPECT_NE(svg.find("class=\"verdict failed\""), std::string::npos);
  EXPECT_NE(svg.find(">1 expectation(s) held, 1 failed<"), std::string::npos);
  // A time axis with marks.
  EXPECT_GT(All(svg, "class=\"(tick-mark)\"").size(), 2u);
  EXPECT_FALSE(All(svg, "class=\"tick\"[^>]*>(\\+[0-9.]+ m?s)<").empty()) << svg;

  // One colour per kind of start, whatever else the picture holds.
  zrv::device::TimelineRecorder other;
  other.Start("cable", "cable run", t, "zrvwatch.exe zrvwatchCablenotify");
  other.Exit("cable", t + 10, 0);
  other.Start("timed", "timed run", t + 20, "zrvwatch.exe AppRunAtTime");
  other.Exit("timed", t + 30, 0);
  std::string second = zrv::device::RenderTimelineSvg("other", other.Finish(t + 40));
  EXPECT_EQ(FillOf(svg, "timed run"), FillOf(second, "timed run"));
  EXPECT_NE(FillOf(second, "timed run"), FillOf(second, "cable run"));
  EXPECT_NE(FillOf(svg, "timed run"), "");

  zrv::test::ScratchDir dir("timeline");
  std::string file = dir.path() + "/story.svg";
  std::ofstream(file) << svg;
  Size declared = Declared(svg), rendered = Render(file, dir.path() + "/story.png");
  EXPECT_EQ(rendered.width, declared.width) << ReadFile(dir.path() + "/story.png.err");
}

// A failing play's picture says so, and its text timeline holds only what
// the journal holds.
TEST(Timeline, AFailingPlayIsDrawnFailing) {
  zrv::test::ScratchDevice dev("timeline");
  std::string scn = dev.scratch() + "/fails.scn", svgPath = dev.scratch() + "/fails.svg";
  std::ofstream(scn) << "note one start\nlaunch\nwait\n"
                        "expect HKCU\\SOFTWARE\\HTC\\Manila ZRVI.State.Timeout 46\n";
  zrv::test::RunResult r = dev.Run({"play", scn, "--timeline", svgPath});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  std::string svg = ReadFile(svgPath);
  EXPECT_EQ(All(svg, "class=\"mark (failed)\"").size(), 1u) << svg;
  EXPECT_NE(svg.find(">0 expectation(s) held, 1 failed<"), std::string::npos);
  EXPECT_EQ(All(svg, "class=\"code\"[^>]*>(exit 0) ").size(), 1u) << svg;
}

TEST(Timeline, TheDemoDrawsItsMorning) {
  zrv::test::ScratchDevice dev("timeline");
  std::string svgPath = dev.scratch() + "/t.svg";
  zrv::test::RunResult r = dev.Run({"demo", "--timeline", svgPath});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::string svg = ReadFile(svgPath);
  ASSERT_FALSE(svg.empty());

  // One run for each start the demo printed, one panel for each section.
  int starts = 0;
  for (std::size_t at = 0; (at = r.out.find("  start \\windows\\", at)) != std::string::npos; ++at) ++starts;
  EXPECT_GT(starts, 10);
  // Every start the demo printed, and the cell tool's runs besides.
  int cells = static_cast<int>(All(svg, "<title>(zrvcell.exe) ").size());
  EXPECT_GT(cells, 0) << "the cell tool has a lane";
  // The text timeline invents no ends: a program whose code is not known
  // has no exit line.
  EXPECT_EQ(r.out.find("\" -1 ("), std::string::npos) << r.out;
  EXPECT_EQ(static_cast<int>(All(svg, "class=\"(run)[ \"]").size()), starts + cells);
  EXPECT_GT(All(svg, "class=\"mark (held)\"").size(), 10u);
  EXPECT_GT(All(svg, "class=\"mark (lock)\"").size(), 0u);
  int notes = 0;
  for (std::size_t at = 0; (at = r.out.find("  == ", at)) != std::string::npos; ++at) ++notes;
  EXPECT_EQ(static_cast<int>(All(svg, "<g class=\"(panel)\">").size()), notes);
  std::vector<std::string> lanes = All(svg, "class=\"lane\"[^>]*>([^<]*)<");
  std::set<std::string> kinds(lanes.begin(), lanes.end());
  for (const char* lane : {"zrvwatch.exe &quot;AppRunAtTime&quot; \xc2\xb7 timed start",
                           "zrvwatch.exe &quot;&quot; \xc2\xb7 started by the tab",
                           "zrvwatch.exe &quot;zrvwatchCablenotify&quot; \xc2\xb7 the USB cable value changed"})
    EXPECT_TRUE(kinds.count(lane)) << lane;

  Size declared = Declared(svg), rendered = Render(svgPath, dev.scratch() + "/t.png");
  EXPECT_EQ(declared.width, 1100);
  EXPECT_EQ(rendered.width, declared.width) << ReadFile(dev.scratch() + "/t.png.err");
  EXPECT_EQ(rendered.height, declared.height);
}

}  // namespace
