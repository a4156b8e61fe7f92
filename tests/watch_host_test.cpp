// Real starts of the state tool on a host device, driven through zrvdevice.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/posix/host_marker.h"
#include "tests/host_device.h"
#include "tests/wait.h"

namespace {

namespace fs = std::filesystem;

using zrv::test::kState;

class WatchHostTest : public zrv::test::FreshDeviceTest {
 protected:
  WatchHostTest() : FreshDeviceTest("watch-host") {}
  void Set(const std::string& key, const std::string& name, const std::string& dword) {
    ASSERT_EQ(dev_.Run({"reg", "set", key, name, "dword", dword}).code, 0) << name;
  }
  int Locks() {
    auto lines = dev_.Journal();
    return static_cast<int>(std::count(lines.begin(), lines.end(), "lock 2"));
  }

  const fs::path dir_ = dev_.dir();
};

TEST_F(WatchHostTest, WakeupStartIsRecorded) {
  ASSERT_EQ(dev_.Run({"start", "AppRunAfterWakeup"}).code, 0);
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.LastEvent"), "AppRunAfterWakeup");
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.WakeupFromSuspend"), "1");
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.LastManilaOrTimedEvent"), "");
}

TEST_F(WatchHostTest, LogOnASevenCharacterCard) {
  ASSERT_EQ(dev_.Run({"card", "add", "SD Card"}).code, 0);
  Set(kState, "ZRVI.State.Logging", "1");
  ASSERT_EQ(dev_.Run({"reg", "set", kState, "ZRV.Misc.SDCardName", "sz", "SD Card"}).code, 0);
  ASSERT_EQ(dev_.Run({"start", "zrvwatchDispnotify"}).code, 0);

  fs::path folder = dir_ / "root" / "SD Card" / "zrvwatchLOG";
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(folder)) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].filename().string().starts_with("log."));
  std::ifstream in(logs[0]);
  std::vector<std::string> lines;
  for (std::string line; lines.size() < 3 && std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"zrvwatchDispnotify", "0 active call(s)",
                                             " on Home Tab, not locked"}));
}

// Another process of the device holds the state tool's window: a real start
// takes the "already running" path and publishes nothing of the snapshot run.
TEST_F(WatchHostTest, StartWhileAnotherHoldsTheWindowIsAlreadyRunning) {
  ASSERT_EQ(dev_.Run({"card", "add", "SD Card"}).code, 0);
  Set(kState, "ZRVI.State.Logging", "1");
  ASSERT_EQ(dev_.Run({"reg", "set", kState, "ZRV.Misc.SDCardName", "sz", "SD Card"}).code, 0);
  zrv::host::SocketMarker other(dir_.string());
  ASSERT_TRUE(other.Claim(u"ZRVWATCH", u"ZRVWATCH"));

  ASSERT_EQ(dev_.Run({"start", "zrvwatchDispnotify"}).code, 0);
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.Updated"), "1");
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.Version"), "");
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.ErrorDescription"), "");
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.TimerLastStart"), "");

  std::vector<std::string> lines;
  for (const auto& e : fs::directory_iterator(dir_ / "root" / "SD Card" / "zrvwatchLOG")) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(), "already running");

  // Once the window is free again, the next start runs the snapshot.
  other.Release(u"ZRVWATCH", u"ZRVWATCH");
  ASSERT_EQ(dev_.Run({"start", "zrvwatchDispnotify"}).code, 0);
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.Version"), "1.08f");
}

// The first start waits for the display with the marker set; a second start
// meanwhile leaves the lock to it, and the first still locks when the display
// stays off.
TEST_F(WatchHostTest, SecondStartLeavesTheLockToTheWaitingOne) {
  Set("HKLM\\Drivers\\Display", "DispOn", "0");
  Set("HKLM\\Software\\HTC\\Proximity", "ProximityDetectStatus", "1");
  Set(kState, "ZRV.Lock.OnDispOff", "1");
  // The longest wait there is, so that the second start fits into it.
  Set(kState, "ZRV.Lock.TimeoutForProximityLock", "5");

  auto first = dev_.Spawn({"start", "zrvwatchDispnotify"});
  ASSERT_GT(first.pid, 0);
  std::string marker;
  ASSERT_TRUE(zrv::test::Eventually(
      [&] {
        marker = dev_.Get(kState, "ZRVI.State.WaitingForLock");
        return !marker.empty() && marker != "0";
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20)))
      << "the first start never waited";
  auto waitBegan = std::chrono::steady_clock::now();

  ASSERT_EQ(dev_.Run({"start", "zrvwatchDispnotify"}).code, 0);
  bool withinTheWait = std::chrono::steady_clock::now() - waitBegan < std::chrono::seconds(4);
  // The second start found the display value and so cleared the marker; the
  // first one's wait goes on, as it polls the display, not the marker.
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.WaitingForLock"), "0");
  // Only a second start that ended inside the first one's wait can show that
  // the lock is not its own; a machine too slow for that proves nothing here.
  if (withinTheWait) {
    EXPECT_EQ(Locks(), 0);
  }

  EXPECT_EQ(zrv::test::ScratchDevice::Wait(first).code, 0);
  EXPECT_EQ(Locks(), 1);
}

// The census counts the device's programs however they were started, and no
// other process: a start made by hand (not through zrvdevice) waits for the
// lock while a second start counts; a host program that merely has the tool's
// name, and an entry forged for it in the process folder, are not counted.
TEST_F(WatchHostTest, CensusCountsTheDevicesProgramsAndNoOther) {
  Set("HKLM\\Drivers\\Display", "DispOn", "0");
  Set("HKLM\\Software\\HTC\\Proximity", "ProximityDetectStatus", "1");
  Set(kState, "ZRV.Lock.OnDispOff", "1");
  Set(kState, "ZRV.Lock.TimeoutForProximityLock", "2");
  fs::copy_file("/bin/sleep", dir_.parent_path() / "zrvwatch.exe");
  std::string device = "ZRV_DEVICE=" + dir_.string();
  auto launch = [&](const fs::path& program, const char* arg) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::putenv(device.data());
      ::execl(program.c_str(), program.c_str(), arg, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  pid_t byHand = launch(dir_ / "root" / "windows" / "zrvwatch.exe", "zrvwatchDispnotify");
  pid_t namesake = launch(dir_.parent_path() / "zrvwatch.exe", "30");
  ASSERT_GT(byHand, 0);
  ASSERT_GT(namesake, 0);
  ASSERT_TRUE(zrv::test::Eventually(
      [&] {
        std::string marker = dev_.Get(kState, "ZRVI.State.WaitingForLock");
        return !marker.empty() && marker != "0";
      },
      std::chrono::seconds(5), std::chrono::milliseconds(20)))
      << "the start made by hand never waited";
  std::ifstream stat("/proc/" + std::to_string(namesake) + "/stat");
  std::string field;
  for (int i = 0; i < 22 && stat >> field; ++i) {}
  fs::create_symlink("forged", dir_ / "processes" / (std::to_string(namesake) + "." + field));

  ASSERT_EQ(dev_.Run({"start", "AppRunAtTime"}).code, 0);
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.System.ProcessCount"), "2");  // itself and the waiting one

  int status = 0;
  ASSERT_EQ(::waitpid(byHand, &status, 0), byHand);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::kill(namesake, SIGKILL);
  ::waitpid(namesake, nullptr, 0);
  ASSERT_EQ(dev_.Run({"start", "AppRunAtTime"}).code, 0);
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.System.ProcessCount"), "1");
  // Entries of ended processes are gone; only the last start's own is left.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir_ / "processes"))
    entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries.size(), 1u);
}

}  // namespace
