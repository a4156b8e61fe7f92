// Real processes killed at random moments (on both kinds of device), hung
// tools and concurrent starts on a host device: what the device promises to
// keep, it keeps.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/posix/device_dir.h"
#include "shared/posix/registry.h"
#include "shared/posix/store.h"
#include "shared/text.h"
#include "tests/device_kinds.h"
#include "tests/host_device.h"
#include "tests/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zrv::test::Eventually;
using zrv::test::ReadFile;
using zrv::test::ScratchDevice;
using zrv::test::ServiceHolds;
using zrv::test::kState;

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The host's processes that run the device's program `name` (zombies do not run).
std::vector<pid_t> Running(const std::string& device, const std::string& name) {
  std::vector<pid_t> found;
  std::string exe = fs::canonical(device + "/root/windows/" + name).string();
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::error_code ec;
    fs::path target = fs::read_symlink("/proc/" + std::string(e->d_name) + "/exe", ec);
    if (ec || target != exe) continue;
    std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    std::size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    found.push_back(pid);
  }
  if (proc) closedir(proc);
  return found;
}

// The Wine programs of the device's prefix that run `name` (Wine's processes
// carry the Windows path as their first word and the prefix in their
// environment).
std::vector<pid_t> RunningInPrefix(const std::string& device, const std::string& name) {
  std::vector<pid_t> found;
  const std::string want = "WINEPREFIX=" + fs::canonical(device + "/prefix").string();
  const std::string program = "C:\\device\\windows\\" + name;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string base = "/proc/" + std::string(e->d_name);
    std::string cmdline = ReadFile(base + "/cmdline");
    if (strcasecmp(cmdline.c_str(), program.c_str()) != 0) continue;
    std::string env = ReadFile(base + "/environ");
    std::replace(env.begin(), env.end(), '\0', '\n');
    if (("\n" + env).find("\n" + want + "\n") != std::string::npos) found.push_back(pid);
  }
  if (proc) closedir(proc);
  return found;
}

// The values under a key, as `reg list` prints them: name -> data.
std::map<std::string, std::string> ValuesOf(ScratchDevice& dev, const std::string& key) {
  std::map<std::string, std::string> out;
  for (const std::string& line : LinesOf(dev.Run({"reg", "list", key}).out)) {
    std::size_t a = line.find('\t'), b = line.rfind('\t');
    if (a != std::string::npos && b > a) out[line.substr(0, a)] = line.substr(b + 1);
  }
  return out;
}

class CrashTest : public zrv::test::EitherDeviceTest {};
ZRV_BOTH_DEVICES(CrashTest);

// Rounds of kill -9 at random moments: of the system service while starts are
// queued, of a writer of the registry and of a start of the tool, all at
// once. After each round the store passes SQLite's integrity check and the
// device holds every write that was confirmed; at the end every queued start
// has run once and is journalled (a start a killed service left waiting
// journalled as lost, then queued again), and the service's lock is free as
// soon as the killed service is gone. A Wine device's service takes
// longer to reach its first start: its kills spread over a second.
// ZRV_CRASH_ROUNDS sets the number of rounds (100 on a host device, 20 on a
// Wine device).
TEST_P(CrashTest, KilledServicesWritersAndStartsLoseNothing) {
  ScratchDevice& dev = dev_;
  ASSERT_TRUE(MakeFresh());
  ASSERT_EQ(dev.Run({"start", "AppRunAtTime"}).code, 0);
  const std::string ran = dev.scratch() + "/ran.txt";
  // What a kill leaves is the subject, not time-outs: a start on a starved
  // machine (a Wine one takes seconds there) must not be ended as hung.
  const std::string timeout = "20s";
  {
    std::string probe = root() + "/windows/probe.exe";
    std::ofstream(probe) << "#!/bin/sh\necho \"$1\" >> '" << ran << "'\n";
    chmod(probe.c_str(), 0755);
  }
  const char* env = std::getenv("ZRV_CRASH_ROUNDS");
  const int rounds = env ? std::atoi(env) : wine() ? 20 : 100;
  constexpr int kStartsPerRound = 3;
  std::mt19937 random(1414);
  std::map<std::string, std::string> confirmed;  // value name -> value
  std::string error;

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      auto store = zrv::host::Store::Open(zrv::host::DatabasePath(dev.dir()), &error,
                                          zrv::host::Store::Check::kSchema);
      ASSERT_TRUE(store) << error;
      for (int k = 0; k < kStartsPerRound; ++k)
        ASSERT_TRUE(store->QueueStart("\\windows\\probe.exe",
                                      "r" + std::to_string(round) + "." + std::to_string(k), 0));
    }
    std::string name = "V" + std::to_string(round), value = std::to_string(random());
    auto writer = dev.Spawn({"reg", "set", "HKCU\\Crash", name, "dword", value});
    auto tool = wine() ? dev.Spawn({"start", "AppRunAtTime"})
                       : dev.SpawnTool("zrvwatch.exe", {"AppRunAtTime"});
    auto service = dev.Spawn({"run", "--timeout", timeout});
    std::uniform_int_distribution<int> ms(0, wine() ? 1000 : 30);
    std::vector<std::pair<int, const ScratchDevice::Running*>> kills = {
        {ms(random), &service}, {ms(random), &writer}, {ms(random), &tool}};
    std::sort(kills.begin(), kills.end());
    int slept = 0;
    for (auto& [at, run] : kills) {
      std::this_thread::sleep_for(std::chrono::milliseconds(at - slept));
      slept = at;
      kill(run->pid, SIGKILL);
    }
    zrv::test::RunResult wrote = ScratchDevice::Wait(writer);
    ScratchDevice::Wait(tool);
    ScratchDevice::Wait(service);
    if (wrote.code == 0) confirmed[name] = value;
    // No start the killed service left waiting keeps its lock.
    ASSERT_FALSE(ServiceHolds(dev.dir()));

    {
      auto store = zrv::host::Store::Open(zrv::host::DatabasePath(dev.dir()), &error,
                                          zrv::host::Store::Check::kSchema);
      ASSERT_TRUE(store) << error;
      ASSERT_EQ(store->IntegrityCheck(), std::vector<std::string>{"ok"});
    }
    std::map<std::string, std::string> held = ValuesOf(dev, "HKCU\\Crash");
    for (const auto& [n, v] : confirmed) ASSERT_EQ(held[n], v) << n;
  }

  // A service that is not killed settles what the killed ones left.
  auto service = dev.Spawn({"run", "--timeout", timeout});
  ASSERT_TRUE(Eventually([&] { return ServiceHolds(dev.dir()); }));
  auto* store = dev.store();
  ASSERT_TRUE(store);
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& q : store->QueuedStarts())
          if (q.app == "\\windows\\probe.exe") return false;
        return store->Claims().empty();
      },
      60s));
  kill(service.pid, SIGTERM);
  EXPECT_EQ(ScratchDevice::Wait(service).code, 0);
  EXPECT_TRUE(store->Claims().empty());

  std::map<std::string, int> runs;
  for (const std::string& line : LinesOf(ReadFile(ran))) ++runs[line];
  std::map<std::string, std::vector<std::string>> outcomes;  // command line -> journal words
  const std::string app = " \\windows\\probe.exe \"";
  for (const std::string& text : dev.Journal()) {
    std::size_t at = text.find(app);
    if (at == std::string::npos) continue;
    std::size_t end = text.find('"', at + app.size());
    outcomes[text.substr(at + app.size(), end - at - app.size())].push_back(text.substr(0, at));
  }
  int ranOnce = 0, requeued = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < kStartsPerRound; ++k) {
      std::string line = "r" + std::to_string(round) + "." + std::to_string(k);
      SCOPED_TRACE(line);
      // start, then exit or ended when it ran; start, lost, start... when a
      // killed service left it waiting, and it was queued again.
      const std::vector<std::string>& words = outcomes[line];
      ASSERT_GE(words.size(), 2u);
      ASSERT_EQ(words.size() % 2, 0u) << ::testing::PrintToString(words);
      for (std::size_t i = 0; i + 2 < words.size(); i += 2) {
        EXPECT_EQ(words[i], "start");
        EXPECT_EQ(words[i + 1], "lost") << ::testing::PrintToString(words);
      }
      EXPECT_EQ(words[words.size() - 2], "start");
      EXPECT_TRUE(words.back() == "exit" || words.back() == "ended") << words.back();
      EXPECT_EQ(runs[line], 1) << "it ran " << runs[line] << " times";
      ++ranOnce;
      if (words.size() > 2) ++requeued;
    }
  }
  std::printf("%d rounds: %d starts ran once and were journalled, %d of them after a killed "
              "service had left them waiting; %zu confirmed writes all present\n",
              rounds, ranOnce, requeued, confirmed.size());
  for (const char* program : {"zrvwatch.exe", "zrvcell.exe"}) {
    EXPECT_TRUE(wine() ? RunningInPrefix(dev.dir(), program).empty()
                       : Running(dev.dir(), program).empty())
        << program;
  }
}

// With the radio absent the cell tool waits for ever; the service ends it at
// the time-out, though the state tool started it, and run ends with no
// program of the device left running.
TEST(Crash, HungCellToolIsEndedAtTheTimeOut) {
  ScratchDevice dev("hung");
  ASSERT_EQ(dev.Run({"init"}).code, 0);
  ASSERT_EQ(dev.Run({"set", "radio", "absent"}).code, 0);
  ASSERT_EQ(dev.Run({"start", "AppRunAtTime"}).code, 0);
  auto service = dev.Spawn({"run", "--timeout", "3s"});
  ASSERT_TRUE(Eventually([&] { return ServiceHolds(dev.dir()); }));
  // Past the cell refresh's time: the timed start refreshes the cell.
  ASSERT_EQ(dev.Run({"advance", "6m"}).code, 0);
  ASSERT_TRUE(Eventually([&] { return !Running(dev.dir(), "zrvcell.exe").empty(); }));
  auto timedOut = [&] {
    for (const std::string& line : dev.Journal())
      if (line.starts_with("timeout \\windows\\zrvcell.exe \"-short\" ("))
        return true;
    return false;
  };
  // The time-out counts from when the service saw the program; how much
  // longer the line takes is the machine's, not the rule's.
  bool ended = Eventually(timedOut, 60s);
  kill(service.pid, SIGTERM);
  zrv::test::RunResult r = ScratchDevice::Wait(service);
  EXPECT_EQ(r.code, 0) << r.err;
  // The programs write to the service's stderr: a cell tool that ended on
  // its own says why there.
  EXPECT_TRUE(ended) << ::testing::PrintToString(dev.Journal()) << "\n" << r.err;
  EXPECT_TRUE(Running(dev.dir(), "zrvcell.exe").empty());
  EXPECT_TRUE(Running(dev.dir(), "zrvwatch.exe").empty());
  std::vector<std::string> journal = dev.Journal();
  EXPECT_NE(std::find_if(journal.begin(), journal.end(),
                         [](const std::string& l) {
                           return l.starts_with("ended \\windows\\zrvcell.exe \"-short\" (");
                         }),
            journal.end());
}

// Fifty starts at once with the log on: two that open their log in the same
// millisecond share its name, and every run's lines are there, whole.
TEST(Crash, ConcurrentStartsKeepEveryLogLine) {
  ScratchDevice dev("logs");
  ASSERT_EQ(dev.Run({"init"}).code, 0);
  ASSERT_EQ(dev.Run({"start", "AppRunAtTime"}).code, 0);
  ASSERT_EQ(dev.Run({"reg", "set", kState, "ZRVI.State.Logging", "dword", "1"}).code, 0);
  constexpr int kStarts = 50;
  std::vector<ScratchDevice::Running> starts;
  for (int i = 0; i < kStarts; ++i)
    starts.push_back(dev.SpawnTool("zrvwatch.exe", {"zrvwatchRun" + std::to_string(i)}));
  std::string errors;
  for (const auto& s : starts) {
    zrv::test::RunResult r = ScratchDevice::Wait(s);
    EXPECT_EQ(r.code, 0) << r.err;
    errors += r.err;
  }

  std::string folder = dev.dir() + "/root/Storage Card/zrvwatchLOG";
  std::map<std::string, int> firsts;
  int ends = 0, files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    ++files;
    for (const std::string& line : LinesOf(ReadFile(entry.path().string()))) {
      if (line.starts_with("zrvwatchRun")) ++firsts[line];
      if (line == "notifications set and END" || line == "already running") ++ends;
    }
  }
  EXPECT_EQ(ends, kStarts) << files << " files; " << errors;
  for (int i = 0; i < kStarts; ++i) EXPECT_EQ(firsts["zrvwatchRun" + std::to_string(i)], 1) << i;
}

}  // namespace
