// A Wine device driven through zrvdevice: its registry is Wine's, reached
// through the agent; its clock is the device clock inside the prefix; its
// wineserver is zrvdevice's and ends on `shutdown`.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/device_kinds.h"
#include "tests/host_device.h"
#include "tests/wait.h"

namespace zrv::test {
namespace {

class WineDeviceTest : public ::testing::Test {
 protected:
  WineDeviceTest() : dev_("wine") {}
  // A copy of the suite's fresh Wine device (a prefix of its own made by
  // init --wine takes seconds and writes hundreds of megabytes for each
  // case), its server started as init leaves it: a cold one starts the
  // desktop's keeper through the agent too.
  void SetUp() override {
    ASSERT_TRUE(MakeFresh(DeviceKind::kWine, dev_.dir()));
    RunResult r = dev_.Run({"reg", "get", "HKCU\\SOFTWARE\\HTC\\Manila", "ZRVI.State.Start"});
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
  bool wineOnly = false;
};

const std::string kState = "HKCU\\SOFTWARE\\HTC\\Manila";

// zrvdevice's registry and card commands, as scripts use them.
const std::vector<Step>& CommandSteps() {
  const std::string& k = kState;
  static const std::vector<Step> steps = {
      {{"reg", "list", k},
       0,
       "ZRV.State.CellMinimumTimeout\tREG_DWORD\t300\nZRVI.ManilaState.HomeTabIsActive\tREG_DWORD\t1\n"
       "ZRVI.State.Start\tREG_DWORD\t1\nZRVI.State.Timeout\tREG_DWORD\t45\n"},
      {{"reg", "export", k},
       0,
       "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\SOFTWARE\\HTC\\Manila]\n"
       "\"ZRV.State.CellMinimumTimeout\"=dword:0000012c\n"
       "\"ZRVI.ManilaState.HomeTabIsActive\"=dword:00000001\n"
       "\"ZRVI.State.Start\"=dword:00000001\n\"ZRVI.State.Timeout\"=dword:0000002d\n"},
      {{"reg", "export", k + "\\NoKey"}, 1, ""},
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
       "Active Call Count\tREG_DWORD\t0\nPSensorStatus\tREG_DWORD\t0\nSignal Strength Raw\tREG_DWORD\t75\n"},
      {{"reg", "list", k + "\\Sub", "-r"}, 0, "Deeper\\\nBytes\tREG_BINARY\t00ff10\n"},
      {{"reg", "del", k, "Text"}, 0, ""},
      {{"reg", "del", k, "Text"}, 1, ""},
      {{"reg", "del", k + "\\Sub"}, 0, ""},
      {{"reg", "list", k + "\\Sub"}, 1, ""},
      {{"reg", "get", "HKLM\\Software\\HTC\\Proximity", "ProximityDetectStatus"}, 0, "0\n"},
      {{"reg", "set", k, "Bad", "dword", "x"}, 2, ""},
      {{"get", "cell"}, 0, "262,101,999\n"},
      {{"set", "cell", "1,2,3"}, 0, ""},
      {{"get", "cell"}, 0, "1,2,3\n"},
      {{"set", "clock", "2030-01-02 03:04:05"}, 0, ""},
      {{"set", "nosuch", "1"}, 2, ""},
      {{"card", "add", "Extra", "1000", "500"}, 0, ""},
      // A Wine device marks its cards in the stand-ins' key.
      {{"reg", "get", "HKLM\\Software\\ZrvDevice\\Cards", "Extra"}, 0, "1000 500\n", true},
      {{"card", "remove", "Extra"}, 0, ""},
      {{"card", "remove", "Extra"}, 1, ""},  // missing
      {{"notifications"}, 0, ""},
      {{"timers"}, 0, ""},
  };
  return steps;
}

void RunSteps(ScratchDevice& dev, bool wine) {
  for (const Step& s : CommandSteps()) {
    if (s.wineOnly && !wine) continue;
    RunResult r = dev.Run(s.args);
    std::string line;
    for (const std::string& a : s.args) line += a + " ";
    EXPECT_EQ(r.code, s.code) << line << r.err;
    EXPECT_EQ(r.out, s.out) << line;
  }
}

TEST_F(WineDeviceTest, RegistryAndCardCommandsGoThroughWinesRegistry) {
  RunSteps(dev_, true);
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
  // The seconds of a reading "ok 2030-01-02 HH:MM:SS TICK" of that day, -1 for another.
  // (They run on while the machine works: a busy one starts Wine's programs slowly.)
  auto secondsOf = [](const std::string& line) {
    int h, m, sec;
    return std::sscanf(line.c_str(), "ok 2030-01-02 %d:%d:%d", &h, &m, &sec) == 3
               ? h * 3600 + m * 60 + sec
               : -1;
  };
  std::string t = Agent("time\\n");
  const int set = 3 * 3600 + 4 * 60 + 5;
  EXPECT_GE(secondsOf(t), set) << t;
  EXPECT_LT(secondsOf(t), set + 600) << t;
  unsigned long tick = std::stoul(t.substr(23));
  EXPECT_GE(tick, 1000u) << t;
  EXPECT_LT(tick, 1000u + 600000u) << t;

  // A program that runs on sees the clock move at once: the clock is moved
  // once its first reading is out (a busy machine starts it slowly), and
  // read again after.
  std::string d = dev_.dir();
  std::string out = dev_.scratch() + "/in-prefix.out";  // where InPrefix puts stdout
  std::string both = InPrefix(
      "(printf 'time\\n'; for i in $(seq 600); do grep -q '^ok' '" + out +
      "' && break; sleep 0.1; done; " + std::string(ZRV_BIN_DIR) + "/zrvdevice --device '" + d +
      "' advance 2h >/dev/null; printf 'time\\n'; sleep 1) | wine 'C:\\device\\windows\\zrvagent.exe'");
  // What tells is the jump between the two readings.
  std::vector<int> seconds;
  std::istringstream lines(both);
  for (std::string line; std::getline(lines, line);)
    if (secondsOf(line) >= 0) seconds.push_back(secondsOf(line));
  ASSERT_EQ(seconds.size(), 2u) << both;
  EXPECT_GE(seconds[1] - seconds[0], 2 * 3600) << both;
  EXPECT_LT(seconds[1] - seconds[0], 3 * 3600) << both;
}

TEST_F(WineDeviceTest, StartRunsTheWindowsToolThatPublishesThroughWinesRegistry) {
  const std::string k = "HKCU\\SOFTWARE\\HTC\\Manila";
  RunResult r = dev_.Run({"start", "AppRunAtTime"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(dev_.Get(k, "ZRVI.State.Version"), "1.08f");
  EXPECT_EQ(dev_.Get(k, "ZRVI.State.ErrorDescription"), "#0 Surveillance Mode ActiveTab");
  EXPECT_EQ(dev_.Get(k, "ZRVI.State.LastManilaOrTimedEvent"), "AppRunAtTime");
  std::string list = dev_.Run({"reg", "list", k}).out;
  EXPECT_NE(list.find("ZRVI.State.Updated\tREG_DWORD\t1\n"), std::string::npos) << list;
  // The stand-ins' records: the timed start and the five registrations.
  EXPECT_EQ(dev_.Lines({"reg", "list", "HKLM\\Software\\ZrvDevice\\Notifications"}).size(), 5u);
  EXPECT_EQ(dev_.Get("HKLM\\Software\\ZrvDevice\\RunAtEvent", "\\windows\\zrvwatch.exe"), "11");
  std::vector<std::string> journal = dev_.Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0], "start \\windows\\zrvwatch.exe \"AppRunAtTime\"");
  EXPECT_TRUE(journal[1].starts_with("exit \\windows\\zrvwatch.exe \"AppRunAtTime\" 0 (")) << journal[1];
}

// Another program of the prefix writes where zrvdevice does not see it: the
// service notices a watched value that differs from what was last seen of
// it, while it runs and when it starts; a change that came and went while no
// service ran is not seen (docs/wine-device.md).
TEST_F(WineDeviceTest, OtherProgramsWritesStartTheirWatchers) {
  const std::string cellular = "HKLM\\System\\State\\Connections\\Cellular";
  auto regAdd = [&](int count) {
    InPrefix("wine reg add '" + cellular + "' /v Count /t REG_DWORD /d " + std::to_string(count) +
             " /f");
  };
  auto starts = [&] {
    int n = 0;
    for (const std::string& line : dev_.Journal())
      n += line == "start \\windows\\zrvwatch.exe \"zrvwatchGPRSnotify\"";
    return n;
  };
  ASSERT_EQ(dev_.Run({"start", "AppRunAtTime"}).code, 0);
  auto service = dev_.Spawn({"run"});
  ASSERT_TRUE(Eventually([&] { return ServiceHolds(dev_.dir()); }));
  ASSERT_EQ(dev_.Run({"wait", "--timeout", "60s"}).code, 0);
  regAdd(7);
  ASSERT_EQ(dev_.Run({"wait", "--timeout", "60s"}).code, 0);
  EXPECT_EQ(starts(), 1);
  kill(service.pid, SIGTERM);
  ASSERT_EQ(ScratchDevice::Wait(service).code, 0);

  regAdd(9);
  regAdd(8);  // differs from the 7 the service saw last: one start
  service = dev_.Spawn({"run"});
  ASSERT_TRUE(Eventually([&] { return ServiceHolds(dev_.dir()); }));
  ASSERT_EQ(dev_.Run({"wait", "--timeout", "60s"}).code, 0);
  EXPECT_EQ(starts(), 2);
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.GPRSCount"), "8");
  kill(service.pid, SIGTERM);
  ASSERT_EQ(ScratchDevice::Wait(service).code, 0);

  regAdd(7);
  regAdd(8);  // came and went while nobody watched: no start
  service = dev_.Spawn({"run"});
  ASSERT_TRUE(Eventually([&] { return ServiceHolds(dev_.dir()); }));
  ASSERT_EQ(dev_.Run({"wait", "--timeout", "60s"}).code, 0);
  EXPECT_EQ(starts(), 2);
  kill(service.pid, SIGTERM);
  ASSERT_EQ(ScratchDevice::Wait(service).code, 0);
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

  // Nor does the server leave its folders in the temporary folder: those of
  // a copy of the device (which names a folder of its own) neither, nor the
  // one named for a server that never came up.
  ASSERT_EQ(dev_.Run({"shutdown"}).code, 0);
  const std::string tmp = dev_.scratch() + "/tmp", bin = dev_.scratch() + "/failing-bin";
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/wineserver") << "#!/bin/sh\nexit 1\n";
  std::filesystem::permissions(bin + "/wineserver", std::filesystem::perms::owner_all);
  struct Case {
    const char* what;
    bool copy, serverFails;
  } cases[] = {
      {"the device's own server", false, false},
      {"a copy's server", true, false},
      {"a copy's server that never came up", true, true},
  };
  for (const Case& c : cases) {
    if (c.copy) {
      std::error_code ec;
      std::filesystem::remove_all(dev_.dir() + ".was", ec);
      std::filesystem::rename(dev_.dir(), dev_.dir() + ".was");
      std::filesystem::copy(dev_.dir() + ".was", dev_.dir(),
                            std::filesystem::copy_options::recursive |
                                std::filesystem::copy_options::copy_symlinks);
    }
    dev_.wrapper = {"env", "TMPDIR=" + tmp};
    if (c.serverFails) dev_.wrapper.push_back("PATH=" + bin + ":" + std::getenv("PATH"));
    RunResult r = dev_.Run({"reg", "get", "HKCU\\SOFTWARE\\HTC\\Manila", "ZRVI.State.Start"});
    EXPECT_EQ(r.code == 0, !c.serverFails) << c.what << ": " << r.err;
    dev_.wrapper = {"env", "TMPDIR=" + tmp};
    EXPECT_EQ(dev_.Run({"shutdown"}).code, 0) << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << c.what;
  }
  dev_.wrapper.clear();
}

// The processes of this device's prefix still running (Wine's programs carry
// the prefix in their environment; its server works in the prefix's folder).
std::vector<int> PrefixProcesses(const std::string& device) {
  std::error_code ec;
  std::string prefix = std::filesystem::absolute(device + "/prefix", ec).string();
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = ReadFile(e.path().string() + "/environ");
    if (env.find("WINEPREFIX=" + prefix + std::string(1, '\0')) != std::string::npos)
      out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

int Rounds() {
  const char* env = std::getenv("ZRV_WINE_ROUNDS");
  return env ? std::max(1, std::atoi(env)) : 2;
}

// Cold commands at once (the server down before each round) share one server:
// none fails, every write they confirmed is there after the server ended, and
// shutdown leaves no process of the prefix. ZRV_WINE_ROUNDS=200 for a long run.
TEST_F(WineDeviceTest, ColdCommandsAtOnceShareOneServerAndLoseNoWrite) {
  int written = 0;
  std::map<int, int> againAt;
  for (int together : {2, 8}) {
    for (int round = 0; round < Rounds(); ++round) {
      ASSERT_EQ(dev_.Run({"shutdown"}).code, 0);
      std::vector<ScratchDevice::Running> runs;
      for (int i = 0; i < together; ++i) {
        // Writes and reads among them.
        if (i % 2 == 0)
          runs.push_back(dev_.Spawn({"reg", "set", "HKCU\\Rounds", "v" + std::to_string(written++),
                                     "dword", std::to_string(round)}));
        else
          runs.push_back(dev_.Spawn({"reg", "get", kState, "ZRVI.State.Start"}));
      }
      for (const auto& r : runs) {
        RunResult done = ScratchDevice::Wait(r);
        ASSERT_EQ(done.code, 0) << together << " at once, round " << round << ": " << done.err;
        if (done.err.find("started it again") != std::string::npos) {
          ++againAt[together];
          std::printf("%d at once, round %d: %s", together, round, done.err.c_str());
        }
      }
    }
  }
  // How often an agent ended as it started, for the long run's figures.
  for (const auto& [together, n] : againAt)
    std::printf("%d at once: %d agent(s) started again in %d round(s)\n", together, n, Rounds());
  ASSERT_EQ(dev_.Run({"shutdown"}).code, 0);
  EXPECT_EQ(PrefixProcesses(dev_.dir()), std::vector<int>{});
  std::vector<std::string> values = dev_.Lines({"reg", "list", "HKCU\\Rounds"});
  EXPECT_EQ(values.size(), static_cast<std::size_t>(written));
}

// Commands that come while the device's server is slow to come up (here a
// wineserver that waits a second first) wait for it rather than start Wine
// programs that would find no server and start one of their own: every
// server of the prefix is the one zrvdevice started, and no write is lost.
TEST_F(WineDeviceTest, CommandsWaitForAServerSlowToComeUp) {
  std::string bin = dev_.scratch() + "/slow-bin";
  std::filesystem::create_directories(bin);
  // Named like a wineserver while it waits, so that it passes for one.
  std::filesystem::copy_file("/bin/sh", bin + "/wineserver-sh");
  std::ofstream(bin + "/wineserver") << "#!" << bin << "/wineserver-sh\nsleep 1\n"
                                     << "ZRV_SLOW_SERVER=1 exec /usr/bin/wineserver \"$@\"\n";
  std::filesystem::permissions(bin + "/wineserver", std::filesystem::perms::owner_all);
  dev_.wrapper = {"env", "PATH=" + bin + ":" + std::getenv("PATH")};
  ASSERT_EQ(dev_.Run({"shutdown"}).code, 0);
  std::vector<ScratchDevice::Running> runs;
  for (int i = 0; i < 6; ++i) {
    runs.push_back(dev_.Spawn({"reg", "set", "HKCU\\Slow", "v" + std::to_string(i), "dword", "1"}));
    usleep(200000);  // some come once the server is recorded, before it listens
  }
  for (const auto& r : runs) {
    RunResult done = ScratchDevice::Wait(r);
    EXPECT_EQ(done.code, 0) << done.err;
  }
  for (int pid : PrefixProcesses(dev_.dir())) {
    std::error_code ec;
    std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec)
                          .filename()
                          .string();
    if (exe.starts_with("wineserver")) {
      EXPECT_NE(ReadFile("/proc/" + std::to_string(pid) + "/environ").find("ZRV_SLOW_SERVER=1"),
                std::string::npos)
          << "server " << pid << " was started by a Wine program, not by zrvdevice";
    }
  }
  ASSERT_EQ(dev_.Run({"shutdown"}).code, 0);
  EXPECT_EQ(dev_.Lines({"reg", "list", "HKCU\\Slow"}).size(), 6u);
}

// An agent that ends before its first answer (now and then, as many cold
// commands start at once) is started again once, for a request that may be
// made twice; a delete is not repeated, and a second end is the command's
// error. The agent here is a script that ends at its first FAILS runs.
TEST_F(WineDeviceTest, AnAgentEndedBeforeItsFirstAnswerIsStartedAgainOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int fails, runs, code;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"a read", {"reg", "get", kState, "ZRVI.State.Start"}, 1, 2, 0, "1\n"},
      {"a write", {"reg", "set", kState, "Again", "dword", "7"}, 1, 2, 0, ""},
      {"a delete", {"reg", "del", kState, "Again"}, 1, 1, 2, ""},
      {"a read, ended twice", {"reg", "get", kState, "ZRVI.State.Start"}, 2, 2, 2, ""},
  };
  std::string windows = dev_.dir() + "/prefix/drive_c/device/windows";
  std::string count = dev_.scratch() + "/agent-runs";
  std::filesystem::rename(windows + "/zrvagent.exe", windows + "/zrvagent.real.exe");
  for (const Case& c : cases) {
    std::ofstream(windows + "/zrvagent.exe")
        << "#!/bin/sh\nn=$(cat '" << count << "' 2>/dev/null || echo 0)\necho $((n + 1)) >'"
        << count << "'\nif [ $n -lt " << c.fails << " ]; then echo ended on purpose >&2; exit 3; fi\n"
        << "exec wine 'C:\\device\\windows\\zrvagent.real.exe'\n";
    std::filesystem::permissions(windows + "/zrvagent.exe", std::filesystem::perms::owner_all);
    std::filesystem::remove(count);
    RunResult r = dev_.Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err.find("started it again") != std::string::npos, c.runs == 2 && c.code == 0)
        << c.what << ": " << r.err;
    EXPECT_EQ(ReadFile(count), std::to_string(c.runs) + "\n") << c.what;
    if (c.code != 0) {
      EXPECT_NE(r.err.find("ended on purpose"), std::string::npos) << c.what << ": " << r.err;
    }
  }
  std::filesystem::remove(windows + "/zrvagent.exe");
  std::filesystem::rename(windows + "/zrvagent.real.exe", windows + "/zrvagent.exe");
  // The write was made once, and the delete that was not repeated left it.
  EXPECT_EQ(dev_.Get(kState, "Again"), "7");
}

// A damaged prefix is reported as damaged, never read as an empty registry.
TEST_F(WineDeviceTest, ADamagedPrefixIsReportedAsDamaged) {
  ASSERT_EQ(dev_.Run({"shutdown"}).code, 0);
  std::string userReg = dev_.dir() + "/prefix/user.reg";
  std::string kept = ReadFile(userReg);
  std::ofstream(userReg, std::ios::trunc) << "garbage\n";
  for (std::vector<std::string> args :
       {std::vector<std::string>{"reg", "get", kState, "ZRVI.State.Start"},
        {"start", "AppRunAtTime"}}) {
    RunResult r = dev_.Run(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_NE(r.err.find("damaged"), std::string::npos) << args[0] << ": " << r.err;
  }
  std::ofstream(userReg, std::ios::trunc) << kept;
  std::string agent = dev_.dir() + "/prefix/drive_c/device/windows/zrvagent.exe";
  std::filesystem::rename(agent, agent + ".gone");
  RunResult r = dev_.Run({"reg", "get", kState, "ZRVI.State.Start"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("agent"), std::string::npos) << r.err;
  std::filesystem::rename(agent + ".gone", agent);
  EXPECT_EQ(dev_.Run({"reg", "get", kState, "ZRVI.State.Start"}).out, "1\n");
}

// An init --wine that fails once Wine runs (at the prefix's first boot, or
// when the agent writes the fresh registry with the server up) leaves
// nothing: no folder, no Wine process, and no device to any command.
TEST(FailedWineInit, LeavesNothingBehind) {
  for (const char* failing : {"wineboot", "zrvagent.exe"}) {
    ScratchDevice dev("wine-failed");
    std::string bin = dev.scratch() + "/bin";
    std::filesystem::create_directories(bin);
    // A wine that fails the one program.
    std::ofstream(bin + "/wine") << "#!/bin/sh\ncase \"$*\" in *" << failing
                                 << "*) exit 1 ;; esac\nexec /usr/bin/wine \"$@\"\n";
    std::filesystem::permissions(bin + "/wine", std::filesystem::perms::owner_all);
    // Nor anything in the user's home folder, where Wine's menu builder would
    // write as the prefix is made.
    std::string home = dev.scratch() + "/home";
    std::filesystem::create_directories(home);
    dev.wrapper = {"env", "PATH=" + bin + ":" + std::getenv("PATH"), "HOME=" + home};
    RunResult r = dev.Run({"init", "--wine"});
    EXPECT_EQ(r.code, 2) << failing;
    EXPECT_FALSE(r.err.empty()) << failing;
    EXPECT_FALSE(std::filesystem::exists(dev.dir())) << failing;
    EXPECT_TRUE(std::filesystem::is_empty(home)) << failing;
    EXPECT_EQ(PrefixProcesses(dev.dir()), std::vector<int>{}) << failing;
    for (std::vector<std::string> args : {std::vector<std::string>{"status"},
                                          {"reg", "get", kState, "ZRVI.State.Start"}}) {
      RunResult c = dev.Run(args);
      EXPECT_EQ(c.code, 2) << failing << " " << args[0];
      EXPECT_NE(c.err.find("no device"), std::string::npos) << failing << " " << c.err;
    }
  }
}

// A server killed while a start and a write run: the start ends (with an
// error when it was not done yet) rather than hanging, every write reported
// done survives, the next command starts a server again, and shutdown leaves
// nothing of the prefix running, the killed server's programs included.
TEST_F(WineDeviceTest, AServerKilledDuringAStartIsNoHangAndLosesNoConfirmedWrite) {
  std::set<std::string> confirmed;
  for (int round = 0; round < Rounds(); ++round) {
    ASSERT_EQ(dev_.Run({"reg", "get", kState, "ZRVI.State.Start"}).code, 0);  // warm
    std::string name = "v" + std::to_string(round);
    ScratchDevice::Running start = dev_.Spawn({"start", "AppRunAtTime"});
    ScratchDevice::Running set = dev_.Spawn({"reg", "set", "HKCU\\Killed", name, "dword", "1"});
    int pid = 0;
    for (int i = 0; i < 500 && !pid; ++i) {
      std::ifstream(dev_.dir() + "/wineserver.pid") >> pid;
      usleep(10000);
    }
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    RunResult r = ScratchDevice::Wait(start);
    EXPECT_TRUE(r.code == 0 || r.code == 2) << r.code << r.err;  // it may have been done already
    RunResult w = ScratchDevice::Wait(set);
    EXPECT_TRUE(w.code == 0 || w.code == 2) << w.code << w.err;
    if (w.code == 0) confirmed.insert(name);
    RunResult next = dev_.Run({"reg", "get", kState, "ZRVI.State.Start"});
    EXPECT_EQ(next.out, "1\n") << "round " << round << ": " << next.err;
  }
  ASSERT_EQ(dev_.Run({"shutdown"}).code, 0);
  EXPECT_EQ(PrefixProcesses(dev_.dir()), std::vector<int>{});
  for (const std::string& name : confirmed)
    EXPECT_EQ(dev_.Run({"reg", "get", "HKCU\\Killed", name}).out, "1\n") << name;
}

}  // namespace
}  // namespace zrv::test

namespace zrv::test {
namespace {

// A device of either kind, made fresh; a Wine device's server ends with it.
class AnyDevice {
 public:
  explicit AnyDevice(bool wine) : wine_(wine), dev_(wine ? "wine" : "host") {}
  ~AnyDevice() {
    if (wine_) dev_.Run({"shutdown"});
  }
  // A Wine device is a copy of the suite's fresh one (see WineDeviceTest).
  RunResult Init() {
    if (!wine_) return dev_.Run({"init"});
    RunResult r;
    r.code = MakeFresh(DeviceKind::kWine, dev_.dir()) ? 0 : 2;
    return r;
  }
  ScratchDevice& dev() { return dev_; }

 private:
  bool wine_;
  ScratchDevice dev_;
};

// The same steps on a host device: the two kinds answer alike.
TEST(HostDeviceCommands, AnswerAsOnAWineDevice) {
  AnyDevice device(false);
  ASSERT_EQ(device.Init().code, 0);
  RunSteps(device.dev(), false);
}

struct ScenarioCase {
  const char* scenario;
  bool wine;
};

class ShippedScenarioTest : public ::testing::TestWithParam<ScenarioCase> {};

// Every expectation of the shipped scenarios holds on both kinds of device.
TEST_P(ShippedScenarioTest, HoldsOnTheDevice) {
  AnyDevice device(GetParam().wine);
  RunResult init = device.Init();
  ASSERT_EQ(init.code, 0) << init.err;
  RunResult r = device.dev().Run({"play", "--on-device", GetParam().scenario});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" held, 0 failed"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(BothDevices, ShippedScenarioTest,
                         ::testing::Values(ScenarioCase{"morning", false},
                                           ScenarioCase{"morning", true},
                                           ScenarioCase{"evening", false},
                                           ScenarioCase{"evening", true}),
                         [](const auto& c) {
                           return std::string(c.param.scenario) +
                                  (c.param.wine ? "OnWine" : "OnHost");
                         });

// The values the host machine decides under Wine (space, memory, processes,
// the real seconds that pass while a scenario plays): compared by form.
bool HostDecided(const std::string& name) {
  static const char* const kPrefixes[] = {
      "ZRVI.State.Storage.",       "ZRVI.State.Memory.",         "ZRVI.State.System.ProcessCount",
      "ZRVI.State.TimerLastStart", "ZRVI.State.TimerNextStart", "ZRVI.State.zCellNext",
      // The up-time runs on in real time: a slower play crosses a minute more.
      "ZRVI.State.System.UpTimeHours", "ZRV.Misc.System.UpTimeExact",
  };
  for (const char* p : kPrefixes)
    if (name.starts_with(p)) return true;
  return false;
}

// NAME -> TYPE<TAB>VALUE of a `reg list` output.
std::map<std::string, std::string> Values(const std::string& list) {
  std::map<std::string, std::string> out;
  std::istringstream in(list);
  for (std::string line; std::getline(in, line);) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// "at TIME APP" as "at APP": the seconds are the host machine's.
std::vector<std::string> TimerForms(std::vector<std::string> lines) {
  for (std::string& l : lines)
    if (l.starts_with("at ") && l.size() > 23) l = "at " + l.substr(23);
  return Sorted(lines);
}

class DifferentialTest : public ::testing::TestWithParam<const char*> {};

// The same scenario on a host device and a Wine device ends with the same
// shared state key, registrations and timed starts.
TEST_P(DifferentialTest, BothDevicesEndAlike) {
  AnyDevice host(false), wine(true);
  ASSERT_EQ(host.Init().code, 0);
  ASSERT_EQ(wine.Init().code, 0);
  for (AnyDevice* d : {&host, &wine}) d->dev().Run({"play", "--on-device", GetParam()});
  const std::string k = "HKCU\\SOFTWARE\\HTC\\Manila";
  std::map<std::string, std::string> h = Values(host.dev().Run({"reg", "list", k}).out);
  std::map<std::string, std::string> w = Values(wine.dev().Run({"reg", "list", k}).out);
  ASSERT_FALSE(h.empty());
  std::set<std::string> names;
  for (const auto& [n, v] : h) names.insert(n);
  for (const auto& [n, v] : w) names.insert(n);
  std::string differences;
  for (const std::string& n : names) {
    auto hv = h.find(n), wv = w.find(n);
    std::string hs = hv == h.end() ? "(missing)" : hv->second;
    std::string ws = wv == w.end() ? "(missing)" : wv->second;
    bool same = HostDecided(n) ? hs.substr(0, hs.find('\t')) == ws.substr(0, ws.find('\t'))
                               : hs == ws;
    if (!same) differences += n + ": host " + hs + ", wine " + ws + "\n";
  }
  EXPECT_EQ(differences, "") << "the shared state key differs:\n" << differences;
  // The same registrations in the same order.
  EXPECT_EQ(host.dev().Lines({"notifications"}), wine.dev().Lines({"notifications"}));
  EXPECT_EQ(TimerForms(host.dev().Lines({"timers"})), TimerForms(wine.dev().Lines({"timers"})));
}

INSTANTIATE_TEST_SUITE_P(ShippedScenarios, DifferentialTest, ::testing::Values("morning", "evening"));

}  // namespace
}  // namespace zrv::test
