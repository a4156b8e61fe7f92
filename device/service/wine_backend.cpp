// The system service's backend of a Wine device: the registry, the
// registrations and the timed starts lie in the prefix, reached through an
// agent of the service's own; the programs run under Wine. zrvdevice's own
// writes queue their starts in the store as they write (see WineAccess);
// other programs of the prefix write where the store does not see it, so the
// registrations' keys are watched with RegNotifyChangeKeyValue and their
// values compared with what was last seen of them.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>

#include "device/formats/values.h"
#include "shared/bindings/device_journal.h"
#include "device/service/backend.h"
#include "device/service/system_service.h"
#include "device/wine/wine_device.h"
#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/posix/host_paths.h"
#include "shared/text.h"

namespace zrv::device {

namespace {

namespace F = names::figure;
namespace W = names::wine;

constexpr std::string_view kRegistrationsWatch = "registrations";

std::u16string Below(std::u16string_view sub) {
  return std::u16string(W::kDeviceKey) + u"\\" + std::u16string(sub);
}

std::string Folded(std::u16string_view key) {
  std::string s = ToUtf8(key.starts_with(u"\\") ? key.substr(1) : key);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The words of a process's command line.
std::vector<std::string> ArgsOf(pid_t pid) {
  std::vector<std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  for (std::string w; std::getline(in, w, '\0');) out.push_back(w);
  return out;
}

bool HasVariable(pid_t pid, const std::string& var) {
  std::ifstream env("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string v; std::getline(env, v, '\0');)
    if (v == var) return true;
  return false;
}

class WineBackend : public ServiceBackend {
 public:
  static std::unique_ptr<WineBackend> Open(const std::string& device, host::Store& store,
                                           std::string* why) {
    std::unique_ptr<WineBackend> b(new WineBackend(device, store));
    b->agent_ = wine::Agent::Start(device, why);
    if (!b->agent_) return nullptr;
    if (!store.EnsureSeen()) {
      *why = "device " + device + ": " + store.LastError();
      return nullptr;
    }
    b->access_ = WineAccess(device, store, *b->agent_);
    char real[PATH_MAX];
    std::string prefix = wine::PrefixPath(device);
    b->prefixVar_ = "WINEPREFIX=" + std::string(realpath(prefix.c_str(), real) ? real : prefix);
    host::StoredValue count;
    if (b->agent_->Get(HKEY_LOCAL_MACHINE, Below(W::kJournal), W::kJournalCount, &count) == 0)
      b->journalSeen_ = DwordOf(count.data).value_or(0);
    b->Watch();
    b->SettleTakenTimedStarts();
    return b;
  }

  DeviceAccess& access() override { return *access_; }

  bool SpawnHeld(const std::string& app, const std::string& commandLine,
                 const std::string& marks, host::HeldChild* out,
                 std::string* why) override {
    std::string prefix = "\\" + std::string(F::kWindowsFolder) + "\\";
    if (app.size() <= prefix.size() || strncasecmp(app.c_str(), prefix.c_str(), prefix.size()) != 0) {
      *why = "no such program";
      return false;
    }
    busy_ = true;
    return wine::SpawnProgramHeld(device_, app.substr(prefix.size()), commandLine, marks,
                                  out, why);
  }

  // A held start runs its program once Wine runs it, in the prefix's environment.
  bool RunsProgram(pid_t pid) override { return HasVariable(pid, prefixVar_); }

  // Wine's processes of the prefix whose program lies in \windows, the agent aside.
  std::vector<DeviceProcess> Processes() override {
    std::vector<DeviceProcess> out;
    std::string windows = std::string(wine::kWindowsRoot) + "\\windows\\";
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* d = readdir(proc)) {
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      pid_t pid = static_cast<pid_t>(std::atoi(d->d_name));
      std::vector<std::string> args = ArgsOf(pid);
      if (args.empty() || args[0].size() <= windows.size() ||
          strncasecmp(args[0].c_str(), windows.c_str(), windows.size()) != 0 ||
          strcasecmp(args[0].c_str() + windows.size(), "zrvagent.exe") == 0 ||
          !HasVariable(pid, prefixVar_))
        continue;
      DeviceProcess p{pid, "\\" + std::string(F::kWindowsFolder) + "\\" +
                               args[0].substr(windows.size()), ""};
      for (std::size_t i = 1; i < args.size(); ++i)
        p.commandLine += (i > 1 ? " " : "") + args[i];
      out.push_back(std::move(p));
    }
    closedir(proc);
    busy_ = !out.empty();
    return out;
  }

  // The prefix has no transactions with the store: the start goes to the
  // queue first, then the timed start is removed. A service killed between
  // the two leaves both, which the next one settles (SettleTakenTimedStarts).
  bool TakeTimedStart(const host::TimedStart& t, std::int64_t* claim) override {
    *claim = 0;
    if (!StillSet(t)) return false;
    if (!store_.QueueStart(t.app, ToUtf8(names::kAppRunAtTime), t.at)) return false;
    agent_->DeleteValue(HKEY_LOCAL_MACHINE, Below(W::kRunAtTime), FromUtf8(t.app));
    return true;
  }

  bool QueueOutsideChanges(bool all) override {
    looked_ = true;
    KeepAgent();
    std::vector<std::string> ids = agent_->Changes(0);
    if (!ids.empty() && store_.AwaitWriters()) {
      // A write of zrvdevice's holds the store's write lock while it writes:
      // what it writes meanwhile is in by now.
      std::vector<std::string> more = agent_->Changes(0);
      ids.insert(ids.end(), more.begin(), more.end());
    }
    std::set<std::string> changed(ids.begin(), ids.end());
    if (changed.count(std::string(kRegistrationsWatch))) all = true;
    // What it queued itself is news too: the service's change test sees
    // only others' commits.
    bool queued = (!changed.empty() || all) && Compare(changed, all);
    return !changed.empty() || queued;
  }

  Look LookAtDevice() override {
    return {store_.ClockState().offsetMs, access_->TimedStarts(), store_.QueuedStarts(),
            NewJournalLines()};
  }
  std::vector<std::string> NewJournalLines() {
    std::vector<std::string> out;
    host::StoredValue count;
    if (agent_->Get(HKEY_LOCAL_MACHINE, Below(W::kJournal), W::kJournalCount, &count) != 0)
      return out;
    DWORD n = DwordOf(count.data).value_or(0);
    for (; journalSeen_ < n; ++journalSeen_) {
      char id[16];
      std::snprintf(id, sizeof id, "%06lu", static_cast<unsigned long>(journalSeen_ + 1));
      host::StoredValue line;
      if (agent_->Get(HKEY_LOCAL_MACHINE, Below(W::kJournal), FromUtf8(id), &line) != 0) continue;
      std::string text = TextOf(line.data);
      std::optional<DeviceJournalLine> split = SplitDeviceJournalText(text);
      out.push_back(split ? std::string(split->text) : text);
    }
    return out;
  }

  // The agent's reports of other programs' writes wake the loop; one read
  // already (while it answered the pass's requests) is looked at at once.
  // Nothing tells of a Wine program's begin: while programs of the device run
  // (one may start the cell tool), their list is looked at often. The first
  // look comes at once: it notes the watched values and watches their keys.
  std::int64_t MaxSleepMs() const override {
    return !looked_ || agent_->HasReports() ? 0 : busy_ ? 20 : 500;
  }
  int ReportsFd() const override { return agent_->ReportsFd(); }

 private:
  WineBackend(const std::string& device, host::Store& store) : device_(device), store_(store) {}

  bool StillSet(const host::TimedStart& t) {
    host::StoredValue v;
    host::LocalMs at;
    return agent_->Get(HKEY_LOCAL_MACHINE, Below(W::kRunAtTime), FromUtf8(t.app), &v) == 0 &&
           host::ParseLocalTime(TextOf(v.data), &at) && at == t.at;
  }

  // A timed start whose start is queued or claimed already was taken by a
  // service killed before it removed it.
  void SettleTakenTimedStarts() {
    std::string line = ToUtf8(names::kAppRunAtTime);
    auto taken = [&](const host::TimedStart& t) {
      for (const host::QueuedStart& q : store_.QueuedStarts())
        if (q.app == t.app && q.commandLine == line && q.queued == t.at) return true;
      for (const host::Store::Claim& c : store_.Claims())
        if (c.app == t.app && c.commandLine == line && c.queued == t.at) return true;
      return false;
    };
    for (const host::TimedStart& t : access_->TimedStarts())
      if (taken(t)) agent_->DeleteValue(HKEY_LOCAL_MACHINE, Below(W::kRunAtTime), FromUtf8(t.app));
  }

  void Watch() {
    watched_.clear();
    if (agent_->Watch(kRegistrationsWatch, HKEY_LOCAL_MACHINE, Below(W::kNotifications)) == 0)
      watched_.insert(std::string(kRegistrationsWatch));
  }

  // An agent that ended (Wine's services ended under it) is started again.
  void KeepAgent() {
    if (agent_->error().empty()) return;
    std::string why;
    std::unique_ptr<wine::Agent> agent = wine::Agent::Start(device_, &why);
    if (!agent) return;
    access_.reset();
    agent_ = std::move(agent);
    access_ = WineAccess(device_, store_, *agent_);
    Watch();
  }

  host::Store::Seen Now(const host::Notification& n) {
    host::Store::Seen now;
    host::StoredValue v;
    if (access_->GetValue(static_cast<HKEY>(n.hive), n.subKey, n.value, &v) == 0)
      now = {true, v.type, v.data};
    return now;
  }

  // A value that differs from what was last seen of it starts the
  // registration's application; one first seen is only noted. True when it
  // queued a start.
  bool Compare(const std::set<std::string>& changed, bool all) {
    bool queued = false;
    std::vector<host::Notification> registered = access_->Notifications();
    // A registration counts changes from when it is made: one stopped and
    // made again must not compare with what it saw before its stop.
    std::set<std::string> names;
    for (const host::Notification& n : registered) names.insert(n.name);
    store_.ForgetSeenValues(names);
    for (const host::Notification& n : registered) {
      std::string id = std::to_string(n.hive) + ":" + Folded(n.subKey);
      if (!watched_.count(id) &&
          agent_->Watch(id, static_cast<HKEY>(n.hive), n.subKey) == 0)
        watched_.insert(id);
      std::optional<host::Store::Seen> seen = store_.SeenValue(n.name);
      if (seen && !all && !changed.count(id)) continue;
      if (seen && *seen == Now(n)) continue;
      // Under the store's write lock: zrvdevice notes what it wrote under the
      // same lock, so its write is wholly before this look or after it.
      store_.Batch([&] {
        std::optional<host::Store::Seen> before = store_.SeenValue(n.name);
        host::Store::Seen now = Now(n);
        if (before && *before == now) return true;
        if (before && now.present) {
          if (!store_.QueueStart(n.app, n.name, host::DeviceNowMs(store_))) return false;
          queued = true;
        }
        return store_.SetSeenValue(n.name, now);
      });
    }
    return queued;
  }

  std::string device_, prefixVar_;
  host::Store& store_;
  std::unique_ptr<wine::Agent> agent_;
  std::unique_ptr<DeviceAccess> access_;
  std::set<std::string> watched_;
  DWORD journalSeen_ = 0;
  bool busy_ = false;  // a program of the device ran at the last look
  bool looked_ = false;
};

}  // namespace

std::unique_ptr<ServiceBackend> WineServiceBackend(const std::string& device, host::Store& store,
                                                   std::string* why) {
  return WineBackend::Open(device, store, why);
}

std::unique_ptr<ServiceBackend> OpenServiceBackend(const std::string& device, host::Store& store,
                                                   std::int64_t journalFrom,
                                                   std::string* why) {
  if (wine::IsWineDevice(device)) return WineServiceBackend(device, store, why);
  return HostServiceBackend(device, store, journalFrom);
}

// A Wine device keeps the service's default: its first start alone may take
// longer than a scenario's wait.
std::int64_t ScenarioHangTimeoutMs(const std::string& device, std::int64_t waitTimeoutMs) {
  if (wine::IsWineDevice(device)) return ServiceOptions().hangTimeoutMs;
  return std::max<std::int64_t>(1000, waitTimeoutMs / 3);
}

}  // namespace zrv::device
