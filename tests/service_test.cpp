// The system service, the verbs and the scenarios on real processes: a
// temporary device, `zrvdevice run` in the background, the real tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/posix/store.h"
#include "tests/device_kinds.h"
#include "tests/host_device.h"
#include "tests/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zrv::test::Eventually;
using zrv::test::ReadFile;
using zrv::test::RunResult;
using zrv::test::kState;

// Each case on a host device and a Wine device; a case that holds only on
// the host says why at its start.
class ServiceTest : public zrv::test::EitherDeviceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeFresh());
    store_ = dev_.store();
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    if (service_.pid > 0) StopService();
  }


  std::vector<std::string> Init(std::vector<std::string> more) {
    std::vector<std::string> args = zrv::test::InitArgs(kind());
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  void StartService(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "run");
    service_ = dev_.Spawn(extra);
    ASSERT_TRUE(Eventually([&] { return zrv::test::ServiceHolds(device_); }))
        << ReadFile(service_.errPath);
  }
  int StopService() {
    kill(service_.pid, SIGTERM);
    int code = zrv::test::ScratchDevice::Wait(service_).code;
    service_.pid = -1;
    return code;
  }

  int Count(const std::string& text) {
    auto lines = dev_.Journal();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  static std::string Started(const std::string& commandLine) {
    return "start \\windows\\zrvwatch.exe \"" + commandLine + "\"";
  }
  // Starts and exits pair up: nothing runs any more, and no start is taken
  // off the queue but not yet journalled (a claim).
  bool Settled() {
    return store_->QueuedStarts().empty() && store_->Claims().empty() &&
           Count("start ") - Count("start-failed ") == Count("exit ");
  }
  // A program of the device's \\windows folder, as a shell script.
  void Install(const std::string& name, const std::string& script) {
    std::string path = device_ + "/root/windows/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    chmod(path.c_str(), 0755);
  }

  const std::string& device_ = dev_.dir();
  const std::string& base_ = dev_.scratch();
  zrv::host::Store* store_ = nullptr;
  zrv::test::ScratchDevice::Running service_;
};
ZRV_BOTH_DEVICES(ServiceTest);

// The cases that hold on the host device only, each saying why: they run on
// no Wine device, so none is made for them.
class HostServiceTest : public ServiceTest {};
ZRV_HOST_DEVICE_ONLY(HostServiceTest);

// The three ways the system starts the tool, each on a device that a first
// full run has set up (notifications, the timed start, the wake-up start).
TEST_P(HostServiceTest, StartsTheToolForEachCause) {
  // Host only: it reads the registrations and the timed start from the host store
  struct Case {
    const char* name;
    std::vector<std::string> action;
    const char* commandLine;
    const char* value;  // what the run then shows under the shared state key
    const char* expected;
  } cases[] = {
      {"watched value", {"reg", "set", "HKLM\\System\\State\\Connections\\Cellular", "Count",
                         "dword", "2"},
       "zrvwatchGPRSnotify", "ZRVI.State.LastEvent", "zrvwatchGPRSnotify"},
      {"clock past the timed start", {"advance", "1m"}, "AppRunAtTime",
       "ZRVI.State.LastManilaOrTimedEvent", "AppRunAtTime"},
      {"resume", {"resume"}, "AppRunAfterWakeup", "ZRVI.State.WakeupFromSuspend", "1"},
  };
  ASSERT_EQ(dev_.Run({"start", "AppRunAtTime"}).code, 0);
  ASSERT_EQ(Count(Started("AppRunAtTime")), 1);
  StartService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = Count(Started(c.commandLine));
    auto timers = store_->TimedStarts();
    ASSERT_EQ(dev_.Run(c.action).code, 0);
    EXPECT_TRUE(Eventually([&] { return Count(Started(c.commandLine)) == before + 1; }, 30s));
    EXPECT_TRUE(Eventually([&] { return Settled(); }));
    EXPECT_EQ(dev_.Get(kState, c.value), c.expected);
    EXPECT_EQ(Count(Started(c.commandLine)), before + 1);
    if (std::string(c.commandLine) == "AppRunAtTime") {
      // One-shot: the start it fired is gone; the run set the next one.
      ASSERT_EQ(store_->TimedStarts().size(), 1u);
      EXPECT_NE(store_->TimedStarts()[0].at, timers.at(0).at);
    }
  }
  std::string out = service_.outPath;
  EXPECT_EQ(StopService(), 0);
  // run prints what play prints: each start's cause, and what the run published and decided.
  std::string shown = ReadFile(out);
  for (const char* text : {"  start \\windows\\zrvwatch.exe \"AppRunAtTime\"  (timed start)\n",
                           "  start \\windows\\zrvwatch.exe \"AppRunAfterWakeup\"  (wake-up)\n",
                           "  exit \\windows\\zrvwatch.exe \"zrvwatchGPRSnotify\" 0 (",
                           "published GPRSCount=2", "decided  next start at "})
    EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
  // What a run published and decided is broken into lines of 80 columns.
  std::istringstream lines(shown);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("          ")) {
      EXPECT_LE(line.size(), 80u) << line;
    }
  }
  // The tab's view shows what the runs published.
  std::string view = dev_.Run({"watch", "--once"}).out;
  EXPECT_NE(view.find("#0 Surveillance Mode ActiveTab (0)"), std::string::npos) << view;
  EXPECT_NE(view.find("2 data connection(s)"), std::string::npos) << view;
}

TEST_P(ServiceTest, ResumeWithoutServiceIsCarriedOutByTheNextRun) {
  ASSERT_EQ(dev_.Run({"start", "AppRunAtTime"}).code, 0);
  ASSERT_EQ(dev_.Run({"resume"}).code, 0);
  EXPECT_EQ(Count(Started("AppRunAfterWakeup")), 0);
  StartService();
  EXPECT_TRUE(Eventually([&] { return Count(Started("AppRunAfterWakeup")) == 1 && Settled(); }));
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.WakeupFromSuspend"), "1");
}

// Every write of zrvdevice's that changes a watched value starts its
// watcher once, on either kind: made while no service runs, in a service's
// first moments, a value changed and changed back, thirty changes in one
// import. The registrations list alike.
TEST_P(ServiceTest, EveryWatchedChangeStartsOnce) {
  ASSERT_EQ(Run({"start", "AppRunAtTime"}).code, 0);
  ASSERT_EQ(Run({"display", "off"}).code, 0);
  nlohmann::json status = nlohmann::json::parse(Run({"status", "--json"}).out);
  EXPECT_EQ(status["queued_starts"], 1);
  EXPECT_EQ(status["notifications"],
            nlohmann::json({"zrvwatchBattnotify", "zrvwatchDispnotify", "zrvwatchGPRSnotify",
                            "zrvwatchPhoneCallnotify", "zrvwatchnotify"}));
  EXPECT_EQ(Run({"notifications"}).out,
            "zrvwatchBattnotify\tHKLM\\System\\State\\Battery\tMain\t\\windows\\zrvwatch.exe\n"
            "zrvwatchDispnotify\tHKLM\\Drivers\\Display\tDispOn\t\\windows\\zrvwatch.exe\n"
            "zrvwatchGPRSnotify\tHKLM\\System\\State\\Connections\\Cellular\tCount\t"
            "\\windows\\zrvwatch.exe\n"
            "zrvwatchPhoneCallnotify\tHKLM\\System\\State\\Phone\tActive Call Count\t"
            "\\windows\\zrvwatch.exe\n"
            "zrvwatchnotify\tHKCU\\Software\\HTC\\Manila\tZRVI.ManilaState.HomeTabIsActive\t"
            "\\windows\\zrvwatch.exe\n");

  service_ = dev_.Spawn({"run"});
  std::this_thread::sleep_for(100ms);  // before the service has looked at anything
  ASSERT_EQ(Run({"data", "1"}).code, 0);
  ASSERT_EQ(Run({"wait", "--timeout", "60s"}).code, 0);
  EXPECT_EQ(Count(Started("zrvwatchDispnotify")), 1);
  EXPECT_EQ(Count(Started("zrvwatchGPRSnotify")), 1);
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.Disp.On"), "0");
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.GPRSCount"), "1");

  struct Import {
    const char* name;
    std::vector<int> counts;  // the cellular Count, written in this order
  } imports[] = {{"changed and changed back", {5, 1}}, {"thirty changes", {}}};
  for (int i = 2; i <= 31; ++i) imports[1].counts.push_back(i);
  for (const Import& im : imports) {
    SCOPED_TRACE(im.name);
    std::string file = base_ + "/changes.reg";
    {
      std::ofstream out(file);
      out << "Windows Registry Editor Version 5.00\n\n"
          << "[HKEY_LOCAL_MACHINE\\System\\State\\Connections\\Cellular]\n";
      for (int n : im.counts) out << "\"Count\"=dword:" << std::hex << n << std::dec << "\n";
    }
    int before = Count(Started("zrvwatchGPRSnotify"));
    RunResult r = Run({"reg", "import", file});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(Run({"wait", "--timeout", "60s"}).code, 0);
    EXPECT_EQ(Count(Started("zrvwatchGPRSnotify")), before + static_cast<int>(im.counts.size()));
    EXPECT_EQ(dev_.Get(kState, "ZRVI.State.GPRSCount"), std::to_string(im.counts.back()));
  }
  EXPECT_EQ(StopService(), 0);
  EXPECT_TRUE(Settled());
}

// A start killed before its program ended is not left without an end: the
// next service journals it as ended.
TEST_P(ServiceTest, AStartKilledBeforeItsEndIsJournalledAsEnded) {
  std::string tool = root() + "/windows/zrvwatch.exe";
  fs::remove(tool);  // a file of its own, not the template's
  std::ofstream(tool) << "#!/bin/sh\nexec sleep 3\n";
  chmod(tool.c_str(), 0755);
  auto start = dev_.Spawn({"start", "AppRunAtTime"});
  ASSERT_TRUE(Eventually([&] { return Count(Started("AppRunAtTime")) == 1; }));
  kill(start.pid, SIGKILL);
  zrv::test::ScratchDevice::Wait(start);
  StartService();
  EXPECT_TRUE(Eventually([&] {
    return Count("ended \\windows\\zrvwatch.exe \"AppRunAtTime\" (its start ended before it did)") == 1;
  })) << ::testing::PrintToString(dev_.Journal());
  EXPECT_TRUE(store_->Claims().empty());
}

// Twenty changes while runs are going on: every start ends and the published
// state is whole.
TEST_P(HostServiceTest, BurstOfChangesLosesNothing) {
  // Host only: it reads the registrations, the timed start and the journal from the host store
  ASSERT_EQ(dev_.Run({"start", "AppRunAtTime"}).code, 0);
  StartService();
  zrv::host::LocalMs lastWrite = 0;
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(dev_.Run({"data", std::to_string(i)}).code, 0);
    lastWrite = zrv::host::DeviceNowMs(*store_);
  }
  ASSERT_TRUE(Eventually([&] { return Settled(); }, 20000ms));
  EXPECT_EQ(Count("exit \\windows\\zrvwatch.exe \"zrvwatchGPRSnotify\" 0 "),
            Count(Started("zrvwatchGPRSnotify")));

  // A start after the last write publishes it (a write that fell between a
  // run's stop and its new registration starts nothing, as on the phone).
  bool startedAfter = false;
  for (const auto& e : store_->Journal())
    if (e.text == Started("zrvwatchGPRSnotify") && e.at >= lastWrite) startedAfter = true;
  if (startedAfter) {
    EXPECT_EQ(dev_.Get(kState, "ZRVI.State.GPRSCount"), "20");
  }

  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.Version"), "1.08f");
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.ErrorDescription"), "#0 Surveillance Mode ActiveTab");
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.ErrorNumber"), "0");
  EXPECT_EQ(store_->Notifications().size(), 5u);
  EXPECT_EQ(store_->TimedStarts().size(), 1u);

  // That the snapshot runs took turns is the single-instance marker's doing,
  // tested with real processes in the host tests. The runs' logs cannot show it:
  // a run logs its tick before it takes the window, and two runs that open
  // their log in the same millisecond share one file.
}

// A crashing or hanging program never stops the service; the hung one is
// ended after the time-out, and SIGTERM waits for what still runs. The real
// tool then runs under a service of the usual time-out: a start syncs the
// store, and on a busy disk that alone can outlast a short one.
TEST_P(HostServiceTest, CrashesHangsAndTheEnd) {
  // Host only: its crashing and hanging programs are shell scripts, which Wine does not run
  Install("crash.exe", "kill -SEGV $$");
  Install("hang.exe", "exec sleep 30");
  Install("slow.exe", "exec sleep 0.3");
  StartService({"--timeout", "2s"});
  zrv::host::LocalMs now = zrv::host::DeviceNowMs(*store_);
  ASSERT_TRUE(store_->QueueStart("\\windows\\crash.exe", "", now));
  ASSERT_TRUE(store_->QueueStart("\\windows\\hang.exe", "x", now));
  ASSERT_TRUE(store_->QueueStart("\\windows\\missing.exe", "", now));
  EXPECT_TRUE(Eventually([&] { return Count("exit \\windows\\hang.exe \"x\" 137 ") == 1; }, 10s));
  EXPECT_EQ(Count("timeout \\windows\\hang.exe \"x\""), 1);
  EXPECT_EQ(Count("exit \\windows\\crash.exe \"\" 139 "), 1);
  EXPECT_EQ(Count("start-failed \\windows\\missing.exe"), 1);

  ASSERT_TRUE(store_->QueueStart("\\windows\\slow.exe", "", now));
  ASSERT_TRUE(Eventually([&] { return Count("start \\windows\\slow.exe") == 1; }));
  std::string out = service_.outPath;
  EXPECT_EQ(StopService(), 0);
  EXPECT_EQ(Count("exit \\windows\\slow.exe \"\" 0 "), 1);
  // run's output names each event as the journal does.
  std::string shown = ReadFile(out);
  for (const char* line : {"  timeout \\windows\\hang.exe \"x\" (", "  exit \\windows\\hang.exe \"x\" 137 (",
                           "  exit \\windows\\crash.exe \"\" 139 (",
                           "  start-failed \\windows\\missing.exe \"\" no such program\n",
                           "  start \\windows\\slow.exe \"\"  (started by the tab)\n"})
    EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;

  StartService();
  ASSERT_TRUE(store_->QueueStart("\\windows\\zrvwatch.exe", "AppRunAfterWakeup", now));
  EXPECT_TRUE(Eventually([&] { return Count("exit \\windows\\zrvwatch.exe \"AppRunAfterWakeup\" 0 ") == 1; },
                         30s))
      << ::testing::PrintToString(dev_.Journal());
}

TEST_P(ServiceTest, VerbsWriteWhatTheTabAndTheDriversWould) {
  struct Case {
    std::vector<std::string> verb;
    const char* key;
    const char* name;
    const char* value;
  } cases[] = {
      {{"tab", "lock"}, kState, "ZRVI.ManilaState.HomeTabIsActive", "2"},
      {{"tab", "other"}, kState, "ZRVI.ManilaState.HomeTabIsActive", "0"},
      {{"tab", "unlock"}, kState, "ZRVI.ManilaState.HomeTabIsActive", "1"},
      {{"tab", "notimers"}, kState, "ZRVI.State.Start", "2"},
      {{"tab", "off"}, kState, "ZRVI.State.Start", "0"},
      {{"display", "off"}, "HKLM\\Drivers\\Display", "DispOn", "0"},
      {{"call", "in"}, "HKLM\\System\\State\\Phone", "Active Call Count", "1"},
      {{"data", "3"}, "HKLM\\System\\State\\Connections\\Cellular", "Count", "3"},
      {{"power", "charging"}, "HKLM\\System\\State\\Battery", "Main", "3"},
      {{"power", "charging"}, "HKLM\\SOFTWARE\\OEM\\USB", "Cable_In", "1"},
      {{"power", "full"}, "HKLM\\System\\State\\Battery", "Main", "5"},
      {{"power", "battery"}, "HKLM\\System\\State\\Battery", "Main", "0"},
      {{"power", "battery"}, "HKLM\\SOFTWARE\\OEM\\USB", "Cable_In", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb[0] + " " + c.verb[1]);
    ASSERT_EQ(dev_.Run(c.verb).code, 0) << dev_.Run(c.verb).err;
    EXPECT_EQ(dev_.Get(c.key, c.name), c.value);
  }
  EXPECT_EQ(dev_.Run({"get", "backlight"}).out, "4\n");
  EXPECT_EQ(dev_.Run({"get", "battery_percent"}).out, "100\n");
  EXPECT_EQ(dev_.Run({"get", "ac_line"}).out, "0\n");

  zrv::host::LocalMs before = zrv::host::DeviceNowMs(*store_);
  ASSERT_EQ(dev_.Run({"advance", "1h30m"}).code, 0);
  EXPECT_NEAR(static_cast<double>(zrv::host::DeviceNowMs(*store_) - before), 5400e3, 5e3);

  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"tab", "sideways"}, {"data", "-1"}, {"data", "4294967296"}, {"advance", "1h30"},
           {"advance", "soon"}, {"power", "solar"}, {"call"}}) {
    SCOPED_TRACE(bad[0]);
    RunResult r = dev_.Run(bad);
    EXPECT_NE(r.code, 0);
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(dev_.Get("HKLM\\System\\State\\Connections\\Cellular", "Count"), "3");
}

TEST_P(HostServiceTest, TheLockBringsUpTheTabsLockScreen) {
  // Host only: it journals the lock in the host store, where a Wine device's stand-ins do not
  ASSERT_EQ(dev_.Run({"start", "AppRunAtTime"}).code, 0);
  StartService();
  store_->AppendJournal(zrv::host::DeviceNowMs(*store_), "lock 2");
  EXPECT_TRUE(Eventually([&] { return dev_.Get(kState, "ZRVI.ManilaState.HomeTabIsActive") == "2"; }));
  // The tab's value is watched: the tool follows.
  EXPECT_TRUE(Eventually([&] { return Count(Started("zrvwatchnotify")) == 1 && Settled(); }));
}

TEST_P(ServiceTest, ScenarioOutcomes) {
  struct Case {
    const char* name;
    const char* text;
    int code;
    const char* output;  // in stdout (played) or stderr (refused)
  } cases[] = {
      {"held", "tab lock\nexpect HKCU\\SOFTWARE\\HTC\\Manila ZRVI.ManilaState.HomeTabIsActive 2\n",
       0, "1 expectation(s) held, 0 failed"},
      {"failed", "# a comment\n\nexpect-missing HKCU\\SOFTWARE\\HTC\\Manila ZRVI.State.Start\n", 1,
       "0 expectation(s) held, 1 failed"},
      {"bad step", "tab other\nfly away\n", 2, ":2: unknown step 'fly'"},
      {"bad argument", "data many\n", 2, ":1: data takes a number"},
      {"open quote", "expect HKCU\\X Y \"open\n", 2, ":1: unterminated quote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = base_ + "/case.scn";
    std::ofstream(file) << c.text;
    std::string tab = dev_.Get(kState, "ZRVI.ManilaState.HomeTabIsActive");
    RunResult r = dev_.Run({"play", "--on-device", file});
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE((c.code == 2 ? r.err : r.out).find(c.output), std::string::npos) << r.out << r.err;
    if (c.code == 2) {
      EXPECT_EQ(dev_.Get(kState, "ZRVI.ManilaState.HomeTabIsActive"), tab) << "a bad file is not played";
    }
  }
}

// Each play has a fresh device of its own: the same result every time, and the
// device of --device stays as it was.
TEST_P(ServiceTest, ShippedScenariosPassEveryTime) {
  std::string tab = dev_.Get(kState, "ZRVI.ManilaState.HomeTabIsActive");
  std::size_t journal = dev_.Journal().size();
  int played = 0;
  for (const auto& entry : fs::directory_iterator(ZRV_SCENARIO_DIR)) {
    if (entry.path().extension() != ".scn") continue;
    std::string name = entry.path().stem().string();
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(name + " round " + std::to_string(round));
      RunResult r = dev_.Run({"play", name});
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_NE(r.out.find(" expectation(s) held, 0 failed"), std::string::npos) << r.out;
    }
    ++played;
  }
  EXPECT_GT(played, 0);
  EXPECT_EQ(dev_.Get(kState, "ZRVI.ManilaState.HomeTabIsActive"), tab);
  EXPECT_EQ(dev_.Journal().size(), journal);
}

// init --force leaves a device alone while a service or a watch holds it, and
// names the holder; once they are gone it makes the device new.
TEST_P(ServiceTest, InitForceRefusesAHeldDevice) {
  ASSERT_EQ(dev_.Run({"reg", "set", kState, "ZRVI.State.Start", "dword", "0"}).code, 0);
  StartService();
  RunResult r = dev_.Run(Init({"--force"}));
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("the system service (pid " + std::to_string(service_.pid)), std::string::npos)
      << r.err;
  EXPECT_EQ(StopService(), 0);

  zrv::test::ScratchDevice::Running watch = dev_.Spawn({"watch"});
  ASSERT_TRUE(Eventually([&] { return !ReadFile(watch.outPath).empty(); })) << ReadFile(watch.errPath);
  r = dev_.Run(Init({"--force"}));
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("a watch (pid " + std::to_string(watch.pid)), std::string::npos) << r.err;
  kill(watch.pid, SIGTERM);
  EXPECT_EQ(zrv::test::ScratchDevice::Wait(watch).code, 0);
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.Start"), "0");

  r = dev_.Run(Init({"--force"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.Start"), "1");
}

// status and wait, as a script reads them, with and without a service.
TEST_P(ServiceTest, StatusAndWait) {
  RunResult r = dev_.Run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("service       not running"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("last start    none"), std::string::npos) << r.out;
  EXPECT_EQ(dev_.Run({"wait"}).code, 0) << "nothing to wait for";

  ASSERT_EQ(dev_.Run({"start", "AppRunAtTime"}).code, 0);
  ASSERT_EQ(dev_.Run({"resume"}).code, 0);
  r = dev_.Run({"wait"});
  EXPECT_EQ(r.code, 1) << "a queued start without a service";
  EXPECT_NE(r.err.find("no system service runs"), std::string::npos) << r.err;

  StartService();
  r = dev_.Run({"wait"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Count(Started("AppRunAfterWakeup")), 1);
  EXPECT_TRUE(Settled());

  r = dev_.Run({"status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["service"]["running"], true);
  EXPECT_EQ(j["service"]["pid"], service_.pid);
  EXPECT_EQ(j["notifications"].size(), 5u);
  ASSERT_EQ(j["timed_starts"].size(), 1u);
  EXPECT_GT(j["timed_starts"][0]["in_ms"].get<std::int64_t>(), 0);
  EXPECT_EQ(j["event_starts"][0]["event"], 11);
  EXPECT_EQ(j["last_start"]["command_line"], "AppRunAfterWakeup") << "as given, not quoted";
  std::string end = j["last_start"]["end"];
  EXPECT_TRUE(end.starts_with("exit \\windows\\zrvwatch.exe \"AppRunAfterWakeup\" 0 (")) << end;
  EXPECT_EQ(std::string(j["clock"]).size(), 23u);
}

}  // namespace
