// Real starts of the state tool on a host device, driven through zrvdevice.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const kState = "HKCU\\SOFTWARE\\HTC\\Manila";

class WatchHostTest : public ::testing::Test {
 protected:
  fs::path dir_;

  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("watch_host_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    ASSERT_EQ(Device({"init"}).code, 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // zrvdevice with these arguments, its stdout read through a pipe.
  pid_t Spawn(const std::vector<std::string>& args, int* outFd) {
    std::vector<std::string> argv{std::string(ZRV_BIN_DIR) + "/zrvdevice", "--device",
                                  dir_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    *outFd = fds[0];
    return pid;
  }
  struct Result {
    int code;
    std::string out;
  };
  Result Wait(pid_t pid, int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }
  Result Device(const std::vector<std::string>& args) {
    int fd = -1;
    pid_t pid = Spawn(args, &fd);
    if (pid < 0) return {-1, ""};
    return Wait(pid, fd);
  }
  std::string Get(const std::string& key, const std::string& name) {
    std::string out = Device({"reg", "get", key, name}).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void Set(const std::string& key, const std::string& name, const std::string& dword) {
    ASSERT_EQ(Device({"reg", "set", key, name, "dword", dword}).code, 0) << name;
  }
  std::vector<std::string> Journal() {
    std::istringstream in(Device({"journal"}).out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(WatchHostTest, WakeupStartIsRecorded) {
  ASSERT_EQ(Device({"start", "AppRunAfterWakeup"}).code, 0);
  EXPECT_EQ(Get(kState, "ZRVI.State.LastEvent"), "AppRunAfterWakeup");
  EXPECT_EQ(Get(kState, "ZRVI.State.WakeupFromSuspend"), "1");
  EXPECT_EQ(Get(kState, "ZRVI.State.LastManilaOrTimedEvent"), "");
}

TEST_F(WatchHostTest, LogOnASevenCharacterCard) {
  ASSERT_EQ(Device({"card", "add", "SD Card"}).code, 0);
  Set(kState, "ZRVI.State.Logging", "1");
  ASSERT_EQ(Device({"reg", "set", kState, "ZRV.Misc.SDCardName", "sz", "SD Card"}).code, 0);
  ASSERT_EQ(Device({"start", "zrvwatchDispnotify"}).code, 0);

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

// The first start waits for the display with the marker set; a second start
// meanwhile leaves the lock to it, and the first still locks when the display
// stays off.
TEST_F(WatchHostTest, SecondStartLeavesTheLockToTheWaitingOne) {
  Set("HKLM\\Drivers\\Display", "DispOn", "0");
  Set("HKLM\\Software\\HTC\\Proximity", "ProximityDetectStatus", "1");
  Set(kState, "ZRV.Lock.OnDispOff", "1");
  Set(kState, "ZRV.Lock.TimeoutForProximityLock", "2");

  int fd = -1;
  pid_t first = Spawn({"start", "zrvwatchDispnotify"}, &fd);
  ASSERT_GT(first, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string marker;
  while (std::chrono::steady_clock::now() < deadline) {
    marker = Get(kState, "ZRVI.State.WaitingForLock");
    if (!marker.empty() && marker != "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(marker.empty() || marker == "0") << "the first start never waited";

  ASSERT_EQ(Device({"start", "zrvwatchDispnotify"}).code, 0);
  // The second start found the display value and so cleared the marker; the
  // first one's wait goes on, as it polls the display, not the marker.
  EXPECT_EQ(Get(kState, "ZRVI.State.WaitingForLock"), "0");
  int lockedBeforeFirstEnded = 0;
  for (const auto& line : Journal())
    if (line.ends_with(" lock 2")) ++lockedBeforeFirstEnded;
  EXPECT_EQ(lockedBeforeFirstEnded, 0);

  EXPECT_EQ(Wait(first, fd).code, 0);
  int locks = 0;
  for (const auto& line : Journal())
    if (line.ends_with(" lock 2")) ++locks;
  EXPECT_EQ(locks, 1);
}

}  // namespace
