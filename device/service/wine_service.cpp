// The system service of a Wine device: what the phone's system does between
// the tools' runs, inside the prefix. It watches the keys of the tools'
// registrations with RegNotifyChangeKeyValue (through the agent) and starts
// the registered application, with the registration's name as its command
// line, when a watched value changes; fires the timed start recorded by the
// stand-ins once the device clock reaches it; carries out the starts queued
// in the store (wake-ups, the tab's own starts); ends a tool that hangs;
// journals every start and exit as the host device's service does; and plays
// the tab's lock screen after a device lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <algorithm>

#include "device/access/context.h"
#include "device/formats/values.h"
#include "device/access/device_access.h"
#include "device/service/journal_lines.h"
#include "device/service/system_service.h"
#include "device/wine/wine_device.h"
#include "shared/names.h"
#include "shared/posix/device_dir.h"
#include "shared/text.h"

namespace zrv::device {

namespace {

namespace F = names::figure;
namespace W = names::wine;

std::int64_t MonoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string Folded(std::u16string_view key) {
  std::string s = ToUtf8(key.starts_with(u"\\") ? key.substr(1) : key);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

class HostSystem : public SystemService {
 public:
  explicit HostSystem(std::unique_ptr<Service> s) : s_(std::move(s)) {}
  void Run(const std::atomic<bool>& stop) override { s_->Run(stop); }
  bool WaitIdle(std::int64_t timeoutMs) override { return s_->WaitIdle(timeoutMs); }
  host::Store& store() override { return s_->store(); }

 private:
  std::unique_ptr<Service> s_;
};

class WineService : public SystemService {
 public:
  static std::unique_ptr<WineService> Open(const std::string& device, ServiceOptions options,
                                           std::string* error) {
    std::unique_ptr<WineService> s(new WineService());
    s->device_ = device;
    s->options_ = std::move(options);
    s->store_ = host::Store::Open(host::DatabasePath(device), error);
    if (!s->store_) return nullptr;
    std::string lockPath = device + "/" + std::string(F::kServiceLockFile);
    s->lockFd_ = open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (s->lockFd_ < 0 || flock(s->lockFd_, LOCK_EX | LOCK_NB) != 0) {
      *error = "a system service already runs for the device " + device;
      return nullptr;
    }
    s->agent_ = wine::Agent::Start(device, error);
    if (!s->agent_) return nullptr;
    s->access_ = WineAccess(device, *s->store_, *s->agent_);
    char real[PATH_MAX];
    s->prefix_ = realpath(wine::PrefixPath(device).c_str(), real) ? real : wine::PrefixPath(device);
    host::StoredValue count;
    if (s->agent_->Get(HKEY_LOCAL_MACHINE, Below(W::kJournal), W::kJournalCount, &count) == 0)
      s->journalSeen_ = DwordOf(count.data).value_or(0);
    return s;
  }
  ~WineService() override {
    agent_.reset();
    if (lockFd_ >= 0) close(lockFd_);
  }

  host::Store& store() override { return *store_; }

  void Run(const std::atomic<bool>& stop) override {
    while (!stop.load()) Pass();
    while (!children_.empty()) {
      Reap();
      usleep(10000);
    }
  }

  bool WaitIdle(std::int64_t timeoutMs) override {
    ++waiters_;
    std::unique_lock lock(idleMutex_);
    std::uint64_t begun = passes_;
    bool idle = idleCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return passes_ >= begun + 2 && quietSince_ != UINT64_MAX; });
    --waiters_;
    return idle;
  }

 private:
  struct Child {
    pid_t pid;
    std::string app, commandLine;
    std::int64_t startedMono;
    bool killed = false;
  };

  WineService() = default;

  static std::u16string Below(std::u16string_view sub) {
    return std::u16string(W::kDeviceKey) + u"\\" + std::u16string(sub);
  }

  void Emit(const ServiceEvent& e) {
    if (options_.onEvent) options_.onEvent(e, *store_);
  }

  host::LocalMs Now() { return host::DeviceNowMs(*store_); }

  void StartProgram(const std::string& app, const std::string& commandLine) {
    ServiceEvent e{ServiceEvent::Kind::kStart, Now(), app, commandLine, 0, 0, ""};
    std::string prefix = "\\" + std::string(F::kWindowsFolder) + "\\", why;
    pid_t pid = -1;
    std::string program = app.substr(prefix.size());
    bool inWindows = app.size() > prefix.size() &&
                     std::equal(prefix.begin(), prefix.end(), app.begin(), [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) ==
                              std::tolower(static_cast<unsigned char>(b));
                     });
    if (!inWindows || !wine::SpawnProgram(device_, program, commandLine, &pid, &why)) {
      if (why.empty()) why = "no such program";
      host::JournalNow(*store_, StartFailedLine(app, commandLine, why));
      e.kind = ServiceEvent::Kind::kStartFailed;
      e.text = why;
      Emit(e);
      return;
    }
    host::JournalNow(*store_, StartLine(app, commandLine));
    children_.push_back({pid, app, commandLine, MonoMs()});
    Emit(e);
  }

  void Reap() {
    std::int64_t mono = MonoMs();
    for (std::size_t i = 0; i < children_.size();) {
      Child& c = children_[i];
      int status;
      pid_t r = waitpid(c.pid, &status, WNOHANG);
      if (r == 0) {
        if (!c.killed && mono - c.startedMono >= options_.hangTimeoutMs) {
          kill(c.pid, SIGKILL);
          c.killed = true;
          host::JournalNow(*store_, TimeoutLine(c.app, c.commandLine, mono - c.startedMono));
          Emit({ServiceEvent::Kind::kTimeout, Now(), c.app, c.commandLine, 0,
                mono - c.startedMono, ""});
        }
        ++i;
        continue;
      }
      int code = -1;
      if (r == c.pid) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::int64_t ran = mono - c.startedMono;
      host::JournalNow(*store_, ExitLine(c.app, c.commandLine, code, ran));
      ServiceEvent e{ServiceEvent::Kind::kExit, Now(), c.app, c.commandLine, code, ran, ""};
      children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
      Emit(e);
    }
  }

  struct Running {
    pid_t pid;
    std::string program;  // C:\device\windows\zrvcell.exe
  };
  // The device's programs that run: Wine's processes of the prefix whose
  // program lies in \windows (the agent aside), ours or started by a tool.
  std::vector<Running> ToolProcesses() {
    std::vector<Running> out;
    std::string windows = std::string(wine::kWindowsRoot) + "\\windows\\";
    std::string want = "WINEPREFIX=" + prefix_;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* d = readdir(proc)) {
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      std::string base = std::string("/proc/") + d->d_name;
      std::ifstream cmd(base + "/cmdline");
      std::string argv0;
      if (!std::getline(cmd, argv0, '\0') || argv0.size() < windows.size() ||
          strncasecmp(argv0.c_str(), windows.c_str(), windows.size()) != 0 ||
          strcasecmp(argv0.c_str() + windows.size(), "zrvagent.exe") == 0)
        continue;
      std::ifstream env(base + "/environ");
      for (std::string var; std::getline(env, var, '\0');)
        if (var == want) {
          out.push_back({static_cast<pid_t>(std::atoi(d->d_name)), argv0});
          break;
        }
    }
    closedir(proc);
    return out;
  }

  // A program a tool started (the cell tool) that runs past the time-out is
  // ended as the service's own are; the count of those still running.
  int EndHungPrograms() {
    std::int64_t mono = MonoMs();
    std::map<pid_t, std::int64_t> seen;
    int running = 0;
    for (const Running& r : ToolProcesses()) {
      ++running;
      bool ours = false;
      for (const Child& c : children_) ours = ours || c.pid == r.pid;
      auto it = othersSeen_.find(r.pid);
      std::int64_t since = it == othersSeen_.end() ? mono : it->second;
      seen[r.pid] = since;
      if (ours || mono - since < options_.hangTimeoutMs) continue;
      if (kill(r.pid, SIGKILL) != 0) continue;
      std::string app = "\\" + std::string(F::kWindowsFolder) + "\\" +
                        r.program.substr(r.program.rfind('\\') + 1);
      std::string line = EndedLine(app, "", std::to_string(mono - since) + " ms");
      host::JournalNow(*store_, line);
      Emit({ServiceEvent::Kind::kTimeout, Now(), app, "", 0, mono - since, line});
    }
    othersSeen_ = std::move(seen);
    return running;
  }

  // An agent that ended (Wine's services ended under it) is started again.
  void KeepAgent() {
    if (agent_->error().empty()) return;
    std::string why;
    std::unique_ptr<wine::Agent> agent = wine::Agent::Start(device_, &why);
    if (!agent) return;
    access_.reset();
    agent_ = std::move(agent);
    access_ = WineAccess(device_, *store_, *agent_);
    watched_.clear();
  }

  // The registrations: their keys watched, their values compared with what
  // was seen before; a value that changed starts the application.
  // `all`: every watched value is compared, not only those of the keys that
  // reported a change (a report may come after the pass that should see it).
  bool Notifications(const std::set<std::string>& changed, bool all) {
    bool started = false;
    for (const host::Notification& n : access_->Notifications()) {
      std::string id = std::to_string(n.hive) + ":" + Folded(n.subKey);
      HKEY hive = static_cast<HKEY>(n.hive);
      if (!watched_.count(id) && agent_->Watch(id, hive, n.subKey) == 0) watched_.insert(id);
      bool first = !seen_.count(n.name);
      if (!first && !all && !changed.count(id)) continue;
      host::StoredValue v;
      std::optional<std::pair<DWORD, std::vector<BYTE>>> now;
      if (access_->GetValue(hive, n.subKey, n.value, &v) == 0) now.emplace(v.type, v.data);
      std::optional<std::pair<DWORD, std::vector<BYTE>>>& before = seen_[n.name];
      if (!first && now && now != before) {
        StartProgram(n.app, n.name);
        started = true;
      }
      before = now;
    }
    return started;
  }

  bool TimedStarts(bool* due) {
    bool started = false;
    *due = false;
    host::LocalMs now = Now();
    for (const host::TimedStart& t : access_->TimedStarts()) {
      if (t.at > now) continue;
      *due = true;
      // One-shot: taken before it starts, and only the start it was set for.
      host::StoredValue v;
      std::u16string app = FromUtf8(t.app);
      if (agent_->Get(HKEY_LOCAL_MACHINE, Below(W::kRunAtTime), app, &v) != 0) continue;
      host::LocalMs at;
      if (!host::ParseLocalTime(TextOf(v.data), &at) || at != t.at) continue;
      if (agent_->DeleteValue(HKEY_LOCAL_MACHINE, Below(W::kRunAtTime), app) != 0) continue;
      StartProgram(t.app, ToUtf8(names::kAppRunAtTime));
      started = true;
    }
    return started;
  }

  // The tab's model: a device lock brings up its lock screen.
  void LockScreen() {
    host::StoredValue count;
    if (agent_->Get(HKEY_LOCAL_MACHINE, Below(W::kJournal), W::kJournalCount, &count) != 0) return;
    DWORD n = DwordOf(count.data).value_or(0);
    std::string lockWord = std::string(F::kJournalLock) + " ";
    for (; journalSeen_ < n; ++journalSeen_) {
      char id[16];
      std::snprintf(id, sizeof id, "%06lu", static_cast<unsigned long>(journalSeen_ + 1));
      host::StoredValue line;
      if (agent_->Get(HKEY_LOCAL_MACHINE, Below(W::kJournal), FromUtf8(id), &line) != 0) continue;
      std::string text = TextOf(line.data);
      text = text.size() > 20 ? text.substr(20) : text;
      if (!text.starts_with(lockWord)) continue;
      constexpr DWORD kLockScreen = 2;
      access_->SetValue(HKEY_CURRENT_USER, names::kStateKey, names::kHomeTabIsActive, REG_DWORD,
                        DwordBytes(kLockScreen));
      Emit({ServiceEvent::Kind::kLockScreen, Now(), "", "", 0, 0, text});
    }
  }

  void Pass() {
    KeepAgent();
    std::vector<std::string> ids = agent_->Changes(20);
    if (!ids.empty() && store_->AwaitWriters()) {
      // A verb holds the store's write lock while it writes one event: the
      // rest of that event is in by now.
      std::vector<std::string> more = agent_->Changes(0);
      ids.insert(ids.end(), more.begin(), more.end());
    }
    std::set<std::string> changed(ids.begin(), ids.end());
    Reap();
    bool started = false;
    for (const host::QueuedStart& q : store_->QueuedStarts()) {
      if (!store_->TakeQueuedStart(q.id)) continue;
      StartProgram(q.app, q.commandLine);
      started = true;
    }
    // After a change, every value is compared once the event is written whole,
    // so that all the starts one event sets off are made before any of them
    // runs (a start may stop another's registration); while someone waits,
    // every pass compares, so a change written before the wait is never missed.
    started = Notifications(changed, !ids.empty() || waiters_.load() > 0) || started;
    bool due;
    started = TimedStarts(&due) || started;
    LockScreen();
    int running = EndHungPrograms();
    bool quiet = !started && changed.empty() && children_.empty() && !due &&
                 store_->QueuedStarts().empty() && running == 0;
    {
      std::lock_guard lock(idleMutex_);
      ++passes_;
      if (!quiet) quietSince_ = UINT64_MAX;
      else if (quietSince_ == UINT64_MAX) quietSince_ = passes_;
    }
    idleCv_.notify_all();
  }

  std::string device_, prefix_;
  ServiceOptions options_;
  std::unique_ptr<host::Store> store_;
  std::unique_ptr<wine::Agent> agent_;
  std::unique_ptr<DeviceAccess> access_;
  int lockFd_ = -1;
  std::vector<Child> children_;
  std::set<std::string> watched_;
  std::map<pid_t, std::int64_t> othersSeen_;  // when each running program was first seen
  std::map<std::string, std::optional<std::pair<DWORD, std::vector<BYTE>>>> seen_;
  DWORD journalSeen_ = 0;

  std::mutex idleMutex_;
  std::condition_variable idleCv_;
  std::atomic<int> waiters_{0};
  std::uint64_t passes_ = 0;
  std::uint64_t quietSince_ = UINT64_MAX;
};

}  // namespace

std::unique_ptr<SystemService> OpenSystemService(const std::string& device,
                                                 ServiceOptions options, std::string* error) {
  if (host::DeviceExists(device) && wine::IsWineDevice(device))
    return WineService::Open(device, std::move(options), error);
  std::unique_ptr<Service> s = Service::Open(device, std::move(options), error);
  if (!s) return nullptr;
  return std::make_unique<HostSystem>(std::move(s));
}

std::int64_t ScenarioHangTimeoutMs(const std::string& device, std::int64_t waitTimeoutMs) {
  if (wine::IsWineDevice(device)) return ServiceOptions().hangTimeoutMs;
  return std::max<std::int64_t>(1000, waitTimeoutMs / 3);
}

}  // namespace zrv::device
