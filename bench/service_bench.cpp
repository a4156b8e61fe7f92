// The system service's reaction time: from a write of a watched value to the
// start of the tool, with `zrvdevice run` serving a real device.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/service/journal_lines.h"
#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/posix/device_dir.h"
#include "shared/posix/registry.h"
#include "shared/text.h"

namespace {

using namespace zrv;
using Clock = std::chrono::steady_clock;

int RunDevice(const std::string& device, std::vector<std::string> args, bool wait) {
  args.insert(args.begin(), {std::string(ZRV_BIN_DIR) + "/zrvdevice", "--device", device});
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (!wait) return pid;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh device whose state tool has run once, so that it watches the
// cellular count; empty (the benchmark skipped) when it cannot be made.
std::string WatchedDevice(benchmark::State& state, const std::string& name) {
  std::string tmpl = "/tmp/zrv-" + name + "-bench-XXXXXX";
  const char* dir = mkdtemp(tmpl.data());
  std::string device = dir ? std::string(dir) + "/device" : "";
  if (!dir || RunDevice(device, {"init"}, true) != 0 ||
      RunDevice(device, {"start", "AppRunAtTime"}, true) != 0) {
    state.SkipWithError("cannot make a device with the tool registered");
    return "";
  }
  return device;
}


// The journal's newest lines, read as the service writes them, through a
// connection of its own.
class JournalTail {
 public:
  explicit JournalTail(const std::string& db) : store_(host::Store::Open(db, &error_)) {
    if (store_) seen_ = store_->LastJournalId();
  }
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (store_ && Clock::now() < end) {
      for (const auto& [id, text] : store_->JournalAfter(seen_)) {
        seen_ = id;
        if (text.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
  }

 private:
  std::string error_;
  std::unique_ptr<host::Store> store_;
  std::int64_t seen_ = 0;
};

void BM_WatchedWriteToStart(benchmark::State& state) {
  std::string device = WatchedDevice(state, "service");
  if (device.empty()) return;
  std::string error;
  auto store = host::Store::Open(host::DatabasePath(device), &error);
  host::Registry registry(*store, [&] { return host::DeviceNowMs(*store); });
  JournalTail journal(host::DatabasePath(device));
  pid_t service = RunDevice(device, {"run"}, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::string start = device::StartLine(ToUtf8(names::kSelfPath), ToUtf8(names::kGPRSNotify));
  std::string exit = device::ProgramLine(names::figure::kJournalExit, ToUtf8(names::kSelfPath),
                                         ToUtf8(names::kGPRSNotify));
  std::vector<double> ms;
  DWORD count = 0;
  for (auto _ : state) {
    ++count;
    auto began = Clock::now();
    registry.SetValue(HKEY_LOCAL_MACHINE, names::kCellularKey, names::kCellularCount, REG_DWORD,
                      std::span(reinterpret_cast<const BYTE*>(&count), 4));
    if (!journal.WaitFor(start, std::chrono::seconds(2))) {
      state.SkipWithError("no start within 2 s");
      break;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1000);
    // The run registers the notification again before it ends.
    journal.WaitFor(exit, std::chrono::seconds(5));
  }
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  store.reset();
  std::filesystem::remove_all(std::filesystem::path(device).parent_path());
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_WatchedWriteToStart)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// The service's children that have ended and wait to be reaped.
int Unreaped(pid_t service) {
  int n = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(service) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string line;
      std::getline(stat, line);
      std::size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') ++n;
    }
  }
  return n;
}

// User and system CPU seconds of a process (its reaped children not counted).
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field && i <= 15; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A storm of 10,000 watched writes, one every ARG microseconds (0: as fast as
// one writer can): each must get its start (the k-th start line answers the
// k-th write: the queue is worked in order), the service must reap its
// children as they end, and, at a pace it keeps up with, a start must follow
// its write about as soon as it does when alone.
void BM_WatchedWriteStorm(benchmark::State& state) {
  // ZRV_STORM_WRITES: a shorter storm, to try a change quickly.
  const char* writes = getenv("ZRV_STORM_WRITES");
  const int kWrites = writes && atoi(writes) > 0 ? atoi(writes) : 10000;
  const auto pace = std::chrono::microseconds(state.range(0));
  std::string device = WatchedDevice(state, "storm");
  if (device.empty()) return;
  std::string error;
  auto store = host::Store::Open(host::DatabasePath(device), &error);
  host::Registry registry(*store, [&] { return host::DeviceNowMs(*store); });
  pid_t service = RunDevice(device, {"run"}, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double cpuBefore = CpuSeconds(service);

  std::string start = device::StartLine(ToUtf8(names::kSelfPath), ToUtf8(names::kGPRSNotify));
  std::vector<Clock::time_point> written(kWrites), started(kWrites);
  std::atomic<int> seen{0};
  std::atomic<bool> writing{true}, done{false};
  std::atomic<int> unreaped{0};
  // The journal keeps its newest lines only: it is read as it grows.
  std::thread tail([&] {
    auto journal = host::Store::Open(host::DatabasePath(device), &error);
    if (!journal) return;
    std::int64_t last = journal->LastJournalId();
    auto quietSince = Clock::now();
    while (seen < kWrites && (writing || Clock::now() - quietSince < std::chrono::seconds(30))) {
      for (const auto& [id, text] : journal->JournalAfter(last)) {
        last = id;
        if (text.starts_with(start) && seen < kWrites) {
          started[seen] = Clock::now();
          ++seen;
          quietSince = Clock::now();
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  std::thread children([&] {
    while (!done) {
      unreaped = std::max(unreaped.load(), Unreaped(service));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (auto _ : state) {
    auto began = Clock::now(), next = began;
    for (int i = 0; i < kWrites; ++i) {
      written[i] = Clock::now();
      DWORD count = 1000000 + i;
      registry.SetValue(HKEY_LOCAL_MACHINE, names::kCellularKey, names::kCellularCount, REG_DWORD,
                        std::span(reinterpret_cast<const BYTE*>(&count), 4));
      next += pace;
      if (pace.count() > 0) std::this_thread::sleep_until(next);
    }
    writing = false;
    tail.join();
    done = true;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
  }
  children.join();
  double cpu = CpuSeconds(service) - cpuBefore;
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  store.reset();
  std::filesystem::remove_all(std::filesystem::path(device).parent_path());
  std::vector<double> ms;
  for (int k = 0; k < seen.load(); ++k)
    ms.push_back(std::chrono::duration<double, std::milli>(started[k] - written[k]).count());
  std::sort(ms.begin(), ms.end());
  state.counters["writes"] = kWrites;
  state.counters["starts"] = seen.load();
  state.counters["max_unreaped"] = unreaped.load();
  state.counters["service_cpu_s"] = cpu;
  state.counters["service_cpu_ms_per_start"] = seen ? cpu * 1000 / seen.load() : 0;
  state.counters["starts_per_s"] =
      seen ? seen.load() / std::chrono::duration<double>(started[seen - 1] - written[0]).count() : 0;
  if (ms.empty()) return;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_WatchedWriteStorm)
    ->Arg(0)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
