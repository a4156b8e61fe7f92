// The system service's reaction time: from a write of a watched value to the
// start of the tool, with `zrvdevice run` serving a real device.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/service/journal_lines.h"
#include "shared/device_names.h"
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
  char tmpl[] = "/tmp/zrv-service-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string device = dir + "/device";
  if (RunDevice(device, {"init"}, true) != 0 ||
      RunDevice(device, {"start", "AppRunAtTime"}, true) != 0) {
    state.SkipWithError("cannot make a device with the tool registered");
    return;
  }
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
  std::filesystem::remove_all(dir);
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_WatchedWriteToStart)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
