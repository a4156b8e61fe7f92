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
  // The second panel: a 20 ms run is drawn as wide as its burst allows, not
  // squeezed by the hour before it, and the hour is written in the gap.
  std::vector<std::string> widths = All(svg, "class=\"run\" x=\"[0-9.]+\" y=\"[0-9.]+\" width=\"([0-9.]+)\"");
  ASSERT_EQ(widths.size(), 5u);
  EXPECT_GT(std::stod(widths[4]), 100.0) << svg;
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
  EXPECT_EQ(static_cast<int>(All(svg, "class=\"(run)[ \"]").size()), starts);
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
