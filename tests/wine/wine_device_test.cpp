// A Wine device driven through zrvdevice: its registry is Wine's, reached
// through the agent; its clock is the device clock inside the prefix; its
// wineserver is zrvdevice's and ends on `shutdown`.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/host_device.h"

namespace zrv::test {
namespace {

class WineDeviceTest : public ::testing::Test {
 protected:
  WineDeviceTest() : dev_("wine") {}
  void SetUp() override {
    RunResult r = dev_.Run({"init", "--wine"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  void TearDown() override { EXPECT_EQ(dev_.Run({"shutdown"}).code, 0); }

  // A shell command with the device's Wine environment, as a user runs a
  // program of the prefix by hand; its stdout.
  // Output goes to a file: Wine's own services, started by the first program,
  // inherit the descriptors and would hold a pipe open.
  std::string InPrefix(const std::string& command) {
    std::string d = dev_.dir();
    std::string file = dev_.scratch() + "/in-prefix.out";
    std::string line = "cd '" + d + "' && export WINEPREFIX='" + d + "/prefix' WINEDEBUG=-all " +
                       "LD_PRELOAD='" + d + "/$LIB/zrvclock.so' ZRV_CLOCK_FILE='" + d +
                       "/clock' && (" + command + ") >'" + file + "' 2>/dev/null </dev/null";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return ReadFile(file);
  }
  // The agent's answers to `requests` (one a line), asked in one session.
  std::string Agent(const std::string& requests) {
    return InPrefix("printf '" + requests + "' | wine 'C:\\device\\windows\\zrvagent.exe'");
  }

  ScratchDevice dev_;
};

struct Step {
  std::vector<std::string> args;
  int code;
  std::string out;  // stdout exactly
};

TEST_F(WineDeviceTest, RegistryCommandsGoThroughWinesRegistry) {
  const std::string k = "HKCU\\SOFTWARE\\HTC\\Manila";
  const Step steps[] = {
      {{"reg", "list", k},
       0,
       "ZRV.State.CellMinimumTimeout\tdword\t300\nZRVI.ManilaState.HomeTabIsActive\tdword\t1\n"
       "ZRVI.State.Start\tdword\t1\nZRVI.State.Timeout\tdword\t45\n"},
      {{"reg", "set", k, "Text", "sz", "h\xc3\xa9 llo"}, 0, ""},
      {{"reg", "get", k, "Text"}, 0, "h\xc3\xa9 llo\n"},
      {{"reg", "set", k, "Big", "dword", "-1"}, 0, ""},
      {{"reg", "get", k, "Big"}, 0, "4294967295\n"},
      {{"reg", "set", k + "\\Sub\\Deeper", "Bytes", "binary", "00ff10"}, 0, ""},
      {{"reg", "get", k + "\\sub\\deeper", "bytes"}, 0, "00ff10\n"},
      {{"reg", "get", k, "Missing"}, 1, ""},
      {{"reg", "get", k + "\\NoKey", "Missing"}, 1, ""},
      {{"reg", "list", "HKLM\\System\\State\\Phone"},
       0,
       "Active Call Count\tdword\t0\nPSensorStatus\tdword\t0\nSignal Strength Raw\tdword\t75\n"},
      {{"reg", "list", k + "\\Sub", "-r"}, 0, "Deeper\\\nBytes\tbinary\t00ff10\n"},
      {{"reg", "del", k, "Text"}, 0, ""},
      {{"reg", "del", k, "Text"}, 1, ""},
      {{"reg", "del", k + "\\Sub"}, 0, ""},
      {{"reg", "list", k + "\\Sub"}, 1, ""},
      {{"reg", "get", "HKLM\\Software\\HTC\\Proximity", "ProximityDetectStatus"}, 0, "0\n"},
      {{"reg", "set", k, "Bad", "dword", "x"}, 2, ""},
  };
  for (const Step& s : steps) {
    RunResult r = dev_.Run(s.args);
    std::string line;
    for (const std::string& a : s.args) line += a + " ";
    EXPECT_EQ(r.code, s.code) << line << r.err;
    EXPECT_EQ(r.out, s.out) << line;
  }
  // Wine itself holds what zrvdevice wrote.
  EXPECT_NE(InPrefix("wine reg query 'HKCU\\SOFTWARE\\HTC\\Manila'").find("0xffffffff"),
            std::string::npos);
}

TEST_F(WineDeviceTest, FiguresLiveInTheDeviceKeyAndTheClockInsideThePrefix) {
  EXPECT_EQ(dev_.Run({"get", "cell"}).out, "262,101,999\n");
  EXPECT_EQ(dev_.Run({"set", "cell", "1,2,3"}).code, 0);
  EXPECT_EQ(dev_.Get("HKLM\\Software\\ZrvDevice", "cell"), "1,2,3");
  EXPECT_EQ(dev_.Get("HKLM\\Software\\ZrvDevice\\Cards", "Storage Card"), "");
  RunResult memory = dev_.Run({"set", "memory_load", "3"});
  EXPECT_EQ(memory.code, 2);
  EXPECT_NE(memory.err.find("host machine"), std::string::npos) << memory.err;

  ASSERT_EQ(dev_.Run({"set", "clock", "2030-01-02 03:04:05"}).code, 0);
  ASSERT_EQ(dev_.Run({"set", "tick", "1000"}).code, 0);
  // What the prefix's programs read: GetLocalTime and GetTickCount.
  std::string t = Agent("time\\n");
  ASSERT_EQ(t.substr(0, 21), "ok 2030-01-02 03:04:0") << t;
  unsigned long tick = std::stoul(t.substr(23));
  EXPECT_GE(tick, 1000u) << t;
  EXPECT_LT(tick, 20000u) << t;

  // A program that runs on sees the clock move at once.
  std::string d = dev_.dir();
  std::string both = InPrefix("(printf 'time\\n'; sleep 2; printf 'time\\n'; sleep 1) | wine "
                              "'C:\\device\\windows\\zrvagent.exe' & sleep 1; " +
                              std::string(ZRV_BIN_DIR) + "/zrvdevice --device '" + d +
                              "' advance 2h >/dev/null; wait");
  EXPECT_NE(both.find("ok 2030-01-02 03:04:0"), std::string::npos) << both;
  EXPECT_NE(both.find("ok 2030-01-02 05:04:0"), std::string::npos) << both;
}

TEST_F(WineDeviceTest, StartRunsTheWindowsToolThatPublishesThroughWinesRegistry) {
  const std::string k = "HKCU\\SOFTWARE\\HTC\\Manila";
  RunResult r = dev_.Run({"start", "AppRunAtTime"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(dev_.Get(k, "ZRVI.State.Version"), "1.08f");
  EXPECT_EQ(dev_.Get(k, "ZRVI.State.ErrorDescription"), "#0 Surveillance Mode ActiveTab");
  EXPECT_EQ(dev_.Get(k, "ZRVI.State.LastManilaOrTimedEvent"), "AppRunAtTime");
  std::string list = dev_.Run({"reg", "list", k}).out;
  EXPECT_NE(list.find("ZRVI.State.Updated\tdword\t1\n"), std::string::npos) << list;
  // The stand-ins' records: the timed start and the five registrations.
  EXPECT_EQ(dev_.Lines({"reg", "list", "HKLM\\Software\\ZrvDevice\\Notifications"}).size(), 5u);
  EXPECT_EQ(dev_.Get("HKLM\\Software\\ZrvDevice\\RunAtEvent", "\\windows\\zrvwatch.exe"), "11");
  std::vector<std::string> journal = dev_.Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0], "start \\windows\\zrvwatch.exe \"AppRunAtTime\"");
  EXPECT_TRUE(journal[1].starts_with("exit \\windows\\zrvwatch.exe \"AppRunAtTime\" 0 (")) << journal[1];
}

TEST_F(WineDeviceTest, ShutdownEndsTheServerItStarted) {
  ASSERT_EQ(dev_.Run({"reg", "get", "HKCU\\SOFTWARE\\HTC\\Manila", "ZRVI.State.Start"}).out,
            "1\n");
  std::ifstream in(dev_.dir() + "/wineserver.pid");
  int pid = 0;
  ASSERT_TRUE(in >> pid);
  ASSERT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(dev_.Run({"shutdown"}).code, 0);
  EXPECT_NE(kill(pid, 0), 0);
  // The next command starts it again.
  EXPECT_EQ(dev_.Run({"reg", "get", "HKCU\\SOFTWARE\\HTC\\Manila", "ZRVI.State.Start"}).out,
            "1\n");
}

}  // namespace
}  // namespace zrv::test
