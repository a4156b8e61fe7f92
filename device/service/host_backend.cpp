// The system service's backend of a host device: everything it watches is in
// the store (a watched value's write queues its starts in the writing
// transaction), the programs are host processes that enter themselves in the
// device's process folder.
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "device/service/backend.h"
#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/posix/device_dir.h"
#include "shared/posix/host_paths.h"
#include "shared/posix/host_process.h"
#include "shared/text.h"

namespace zrv::device {

namespace F = names::figure;

std::string CommandLineOf(pid_t pid) {
  std::string all;
  if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "re")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
    std::fclose(f);
  }
  std::size_t first = all.find('\0');
  if (first == std::string::npos || first + 1 >= all.size()) return "";
  std::string rest = all.substr(first + 1);
  if (!rest.empty() && rest.back() == '\0') rest.pop_back();
  std::replace(rest.begin(), rest.end(), '\0', ' ');
  return rest;
}

namespace {

class HostBackend : public ServiceBackend {
 public:
  HostBackend(const std::string& device, host::Store& store, std::int64_t journalFrom)
      : device_(device), store_(store), access_(HostAccess(store, device)),
        journalSeen_(journalFrom) {
    char real[PATH_MAX];
    if (realpath(host::WindowsPath(device).c_str(), real)) windows_ = real;
    // Every program of the device enters itself in the process folder.
    std::string processes = host::ProcessesPath(device);
    mkdir(processes.c_str(), 0755);
    began_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (began_ >= 0 && inotify_add_watch(began_, processes.c_str(), IN_CREATE) < 0) {
      close(began_);
      began_ = -1;
    }
  }
  ~HostBackend() override {
    if (began_ >= 0) close(began_);
  }
  int ProcessesBeganFd() const override { return began_; }
  bool OthersBegan(const std::function<bool(pid_t)>& known) override {
    // Each entry is named by its pid and its start ("PID.START").
    alignas(inotify_event) char buf[4096];
    bool others = false;
    ssize_t n;
    while ((n = read(began_, buf, sizeof buf)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        long pid = e->len ? std::strtol(e->name, nullptr, 10) : 0;
        if (pid <= 0 || !known(static_cast<pid_t>(pid))) others = true;
      }
    }
    return others;
  }

  DeviceAccess& access() override { return *access_; }

  bool SpawnHeld(const std::string& app, const std::string& commandLine,
                 const std::string& marks, host::HeldChild* out,
                 std::string* why) override {
    host::DeviceRoot root(host::RootPath(device_));
    std::optional<std::string> path = root.Find(FromUtf8(app));
    struct stat st;
    if (!path || stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *why = "no such program";
      return false;
    }
    return host::SpawnHeld(device_, *path, commandLine, marks, out, why);
  }

  bool RunsProgram(pid_t pid) override {
    return host::DirectlyIn(host::ExecutableOf(pid), windows_);
  }

  std::vector<DeviceProcess> Processes() override {
    std::vector<DeviceProcess> out;
    for (const host::HostProcess& p :
         host::ListDeviceProcesses(host::ProcessesPath(device_), windows_)) {
      std::string name = p.exe.substr(p.exe.rfind('/') + 1);
      out.push_back({p.pid, "\\" + std::string(F::kWindowsFolder) + "\\" + name,
                     CommandLineOf(p.pid)});
    }
    return out;
  }

  bool TakeTimedStart(const host::TimedStart& t, std::int64_t* claim) override {
    return store_.ClaimTimedStart(t.app, t.at, ToUtf8(names::kAppRunAtTime), claim);
  }

  // The store sees every write to a host device's registry.
  bool QueueOutsideChanges(bool) override { return false; }

  // Everything in the store, so in one read.
  Look LookAtDevice() override {
    host::Store::ServiceLook seen;
    store_.LookForService(journalSeen_, &seen);
    Look out{seen.clockOffsetMs, std::move(seen.timedStarts), std::move(seen.queued), {}};
    for (auto& [id, text] : seen.journal) {
      journalSeen_ = id;
      out.journal.push_back(std::move(text));
    }
    return out;
  }

  bool StoreHoldsAll() const override { return true; }

  // The host's clock may jump: the loop looks at the timed starts this often.
  std::int64_t MaxSleepMs() const override { return 500; }

 private:
  std::string device_, windows_;
  host::Store& store_;
  std::unique_ptr<DeviceAccess> access_;
  std::int64_t journalSeen_ = 0;
  int began_ = -1;  // inotify on the process folder
};

}  // namespace

std::unique_ptr<ServiceBackend> HostServiceBackend(const std::string& device, host::Store& store,
                                                   std::int64_t journalFrom) {
  return std::make_unique<HostBackend>(device, store, journalFrom);
}

}  // namespace zrv::device
