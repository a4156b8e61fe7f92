// zrvdevice console: from a write to the device to the page's event, and what
// a console with a page open costs while nothing happens.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/names.h"
#include "shared/posix/device_dir.h"
#include "shared/posix/registry.h"
#include "shared/text.h"

namespace {

using namespace zrv;
using Clock = std::chrono::steady_clock;

// Gives back the child's pid at once; the caller must reap it with waitpid. The argv pointers
// point into args, which the child keeps until execv replaces it. If execv fails, _exit leaves
// without running the parent's exit handlers or flushing its copied stdio buffers, and Run sees
// status 127.
pid_t Spawn(const std::string& device, std::vector<std::string> args, const std::string& out) {
  args.insert(args.begin(), {std::string(ZRV_BIN_DIR) + "/zrvdevice", "--device", device});
  pid_t pid = fork();
  if (pid == 0) {
    freopen(out.c_str(), "w", stdout);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for the command to end; -1 stands for an end by signal, so only 0 means success.
int Run(const std::string& device, std::vector<std::string> args) {
  pid_t pid = Spawn(device, std::move(args), "/dev/null");
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A console on a fresh device with one page's event stream open.
class Session {
 public:
  // Each step needs the one before: the device must exist before the console serves it, and the
  // console's output gives the port and token that the reader thread needs.
  bool Open(std::string* why) {
    char tmpl[] = "/tmp/zrv-console-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    device_ = dir_ + "/device";
    if (Run(device_, {"init"}) != 0) return *why = "cannot make a device", false;
    std::string out = dir_ + "/console.out";
    pid_ = Spawn(device_, {"console"}, out);
    std::string address;
    // Polls the output file for at most 600 * 50 ms = 30 s.
    for (int i = 0; i < 600 && address.empty(); ++i) {
      std::ifstream in(out);
      std::stringstream text;
      text << in.rdbuf();
      std::string s = text.str();
      // The newline is required too, so a half-written line is not taken for the whole address.
      std::size_t at = s.find("http://127.0.0.1:"), end = s.find('\n', at);
      if (at != std::string::npos && end != std::string::npos) address = s.substr(at, end - at);
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (address.empty()) return *why = "the console printed no address", false;
    port_ = std::stoi(address.substr(17));
    cookie_ = "zrv_console_" + std::to_string(port_) + "=" + address.substr(address.find("token=") + 6);
    // Started only now because Read uses port_ and cookie_ without the lock.
    reader_ = std::thread([this] { Read(); });
    return WaitFor("event: values", std::chrono::seconds(30));
  }
  ~Session() {
    // pid_ is still -1 when Open failed before the spawn, and kill(-1) would signal every process
    // it may.
    if (pid_ > 0) {
      kill(pid_, SIGINT);
      waitpid(pid_, nullptr, 0);
    }
    // The console has to be gone first: its end closes the stream, which lets the blocked Get in
    // Read return.
    if (reader_.joinable()) reader_.join();
    std::filesystem::remove_all(dir_);
  }
  // Until the stream has said `text` since the last call.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool found = cv_.wait_for(lock, limit, [&] { return received_.find(text) != std::string::npos; });
    // Cleared on a timeout as well, and with it whatever followed the match, so the next call sees
    // only later text. Until then the text piles up, so an event that arrives before the call, or
    // split over two chunks, is still found.
    received_.clear();
    return found;
  }
  const std::string& device() const { return device_; }
  pid_t pid() const { return pid_; }

 private:
  // Runs on reader_, since Get does not return while the stream stays open. The 60 s read timeout
  // is longer than the quiet stretch of BM_ConsoleIdle.
  void Read() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60);
    client.Get("/events", {{"Cookie", cookie_}}, [this](const char* data, std::size_t n) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(data, n);
      cv_.notify_all();
      // False would make httplib cancel the request.
      return true;
    });
  }
  std::string dir_, device_, cookie_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string received_;
};

// stol skips the blanks before the number and stops at the unit. A process that is gone gives 0.
long RssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

void BM_ConsoleChangeToPage(benchmark::State& state) {
  Session s;
  std::string why;
  if (!s.Open(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::string error;
  auto store = host::Store::Open(host::DatabasePath(s.device()), &error);
  host::Registry registry(*store, [&] { return host::DeviceNowMs(*store); });
  std::vector<double> ms;
  int n = 0;
  long rssWarm = 0;
  for (auto _ : state) {
    // Taken after 50 changes, so with 1000 iterations the growth covers the last 950.
    if (n == 50) rssWarm = RssKib(s.pid());
    // A value of the tab's key, as a run of the state tool writes it.
    std::string text = "bench " + std::to_string(++n);
    std::u16string wide = FromUtf8(text);
    // The data includes the terminating zero: "bench 1" is 7 characters, so 8 UTF-16 units or 16
    // bytes.
    std::vector<BYTE> data(reinterpret_cast<const BYTE*>(wide.c_str()),
                           reinterpret_cast<const BYTE*>(wide.c_str() + wide.size() + 1));
    auto began = Clock::now();
    registry.SetValue(HKEY_CURRENT_USER, names::kStateKey, names::kErrorDescription, REG_SZ, data);
    // The closing quote keeps "bench 1" from matching "bench 12"; the number makes each text new,
    // so an earlier event cannot answer for this write.
    if (!s.WaitFor("\"text\":\"" + text + "\"", std::chrono::seconds(5))) {
      state.SkipWithError("the page heard nothing within 5 s");
      break;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    state.SetIterationTime(seconds);
    ms.push_back(seconds * 1000);
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  // Indexes into the sorted times: with 1000 samples, 500 for the median and 900 for p90.
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["max_ms"] = ms.back();
  // What the console holds once it has served changes, and how that grows.
  state.counters["rss_kib"] = static_cast<double>(RssKib(s.pid()));
  state.counters["rss_growth_kib"] = static_cast<double>(RssKib(s.pid()) - rssWarm);
}
BENCHMARK(BM_ConsoleChangeToPage)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMillisecond);

// CPU time (user + system, in clock ticks) and context switches of all of a
// process's threads.
void Usage(pid_t pid, double* cpuSeconds, long* switches) {
  *cpuSeconds = 0;
  *switches = 0;
  std::string base = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(base, ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or a ')', so fields are
    // split only after the last one. The first field read there is number 3, where the loop starts
    // counting.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string f;
    // Fields 14 and 15 are clock ticks; divided by the tick rate they become seconds, so 30 + 20
    // ticks at 100 per second add 0.5 s.
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
      if (i == 14) utime = std::stol(f);
      if (i == 15) {
        stime = std::stol(f);
        break;
      }
    }
    *cpuSeconds += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status(task.path() / "status");
    // Matches both the voluntary and the nonvoluntary line, whose counts are added.
    while (std::getline(status, line))
      if (line.find("ctxt_switches:") != std::string::npos)
        *switches += std::stol(line.substr(line.find(':') + 1));
  }
}

void BM_ConsoleIdle(benchmark::State& state) {
  Session s;
  std::string why;
  if (!s.Open(&why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  constexpr int kSeconds = 30;
  double cpu0 = 0, cpu1 = 0;
  long sw0 = 0, sw1 = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the page's first requests over
    Usage(s.pid(), &cpu0, &sw0);
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    Usage(s.pid(), &cpu1, &sw1);
  }
  // Summed over threads, so several busy ones can pass 100; 0.15 s of CPU in the 30 s is 0.5
  // percent.
  state.counters["cpu_percent"] = (cpu1 - cpu0) / kSeconds * 100;
  state.counters["wakeups_per_s"] = static_cast<double>(sw1 - sw0) / kSeconds;
}
BENCHMARK(BM_ConsoleIdle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
