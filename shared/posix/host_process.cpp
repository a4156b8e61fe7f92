#include "shared/posix/host_process.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/text.h"

namespace zrv::host {

namespace {

constexpr DWORD kEntrySize = sizeof(PROCESSENTRY32W);

// Through the system call: the C library's declaration lacks C linkage.
int PidfdKill(int pidfd) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u));
}

std::string ExeOf(pid_t pid) {
  char link[64], buf[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string exe(buf, static_cast<std::size_t>(n));
  // A tool replaced on disk while running is still the device's process.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// Parent pid and thread count from /proc/<pid>/status.
void StatusOf(pid_t pid, DWORD* parent, DWORD* threads) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  *parent = 0;
  *threads = 1;
  std::FILE* f = std::fopen(path, "re");
  if (!f) return;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long v;
    if (std::sscanf(line, "PPid: %lu", &v) == 1) *parent = static_cast<DWORD>(v);
    else if (std::sscanf(line, "Threads: %lu", &v) == 1) *threads = static_cast<DWORD>(v);
  }
  std::fclose(f);
}

bool Exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

}  // namespace

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
#else
  return -1;
#endif
}

bool DirectlyIn(const std::string& path, const std::string& folder) {
  std::size_t slash = path.rfind('/');
  return !folder.empty() && slash == folder.size() && path.compare(0, slash, folder) == 0;
}

std::vector<HostProcess> ListDeviceProcesses(const std::string& windowsFolder) {
  std::vector<HostProcess> found;
  if (windowsFolder.empty()) return found;
  if (DIR* proc = ::opendir("/proc")) {
    // The executable of another user's process cannot be read anyway; a
    // stat is cheaper than the failing readlink on a busy host.
    const uid_t self = ::geteuid();
    while (dirent* e = ::readdir(proc)) {
      char* end;
      long pid = std::strtol(e->d_name, &end, 10);
      if (*end != 0 || pid <= 0 || pid > INT_MAX) continue;
      struct stat st;
      if (self != 0 && (::fstatat(::dirfd(proc), e->d_name, &st, 0) != 0 || st.st_uid != self))
        continue;
      std::string exe = ExeOf(static_cast<pid_t>(pid));
      if (DirectlyIn(exe, windowsFolder))
        found.push_back({static_cast<pid_t>(pid), std::move(exe)});
    }
    ::closedir(proc);
  }
  std::sort(found.begin(), found.end(),
            [](const HostProcess& a, const HostProcess& b) { return a.pid < b.pid; });
  return found;
}

DeviceProcesses::DeviceProcesses(std::string windowsFolder) : windows_(std::move(windowsFolder)) {}

DeviceProcesses::~DeviceProcesses() {
  for (auto& [h, p] : processes_.items()) ::close(p.pidfd);
  Reap();
}

bool DeviceProcesses::IsDeviceProcess(pid_t pid) const {
  return pid > 0 && DirectlyIn(ExeOf(pid), windows_);
}

HANDLE DeviceProcesses::CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
  Snapshot snap;
  if (flags & TH32CS_SNAPPROCESS) {
    for (const HostProcess& proc : ListDeviceProcesses(windows_)) {
      Entry e{static_cast<DWORD>(proc.pid), 0, 1,
              FromUtf8(proc.exe.substr(proc.exe.rfind('/') + 1))};
      StatusOf(proc.pid, &e.parent, &e.threads);
      snap.entries.push_back(std::move(e));
    }
  }
  return snapshots_.Add(std::move(snap));
}

BOOL DeviceProcesses::Fill(HANDLE snapshot, PROCESSENTRY32W* entry, bool first) {
  Snapshot* s = snapshots_.Get(snapshot);
  if (!s || !entry || entry->dwSize < kEntrySize) return 0;
  if (first) s->next = 0;
  if (s->next >= s->entries.size()) return 0;
  const Entry& e = s->entries[s->next++];
  PROCESSENTRY32W out{};
  out.dwSize = kEntrySize;
  out.cntUsage = 1;
  out.th32ProcessID = e.pid;
  out.cntThreads = e.threads;
  out.th32ParentProcessID = e.parent;
  out.pcPriClassBase = 8;  // normal priority
  std::size_t n = std::min(e.exe.size(), std::size(out.szExeFile) - 1);
  std::copy_n(e.exe.begin(), n, out.szExeFile);
  *entry = out;
  return 1;
}

BOOL DeviceProcesses::Process32First(HANDLE snapshot, PROCESSENTRY32W* entry) {
  return Fill(snapshot, entry, true);
}

BOOL DeviceProcesses::Process32Next(HANDLE snapshot, PROCESSENTRY32W* entry) {
  return Fill(snapshot, entry, false);
}

HANDLE DeviceProcesses::OpenProcess(DWORD access, BOOL inherit, DWORD processId) {
  if (processId == 0 || processId > INT_MAX) return 0;
  pid_t pid = static_cast<pid_t>(processId);
  int fd = PidfdOpen(pid);
  if (fd < 0) return 0;
  // Checked after the pidfd is held: while that process lives, the pid is its.
  if (!IsDeviceProcess(pid) || Exited(fd)) {
    ::close(fd);
    return 0;
  }
  return processes_.Add(Process{fd, pid});
}

HANDLE DeviceProcesses::Adopt(pid_t child, int pidfd) {
  Reap();
  children_.push_back(child);
  // Until it is reaped here, the child's pid cannot pass to another process.
  int fd = pidfd >= 0 ? pidfd : PidfdOpen(child);
  if (fd < 0) return 0;
  return processes_.Add(Process{fd, child});
}

BOOL DeviceProcesses::TerminateProcess(HANDLE process, DWORD exitCode) {
  Process* p = processes_.Get(process);
  if (!p) return 0;
  if (PidfdKill(p->pidfd) == 0) return 1;
  return errno == ESRCH ? 1 : 0;  // already gone: it has ended all the same
}

DWORD DeviceProcesses::WaitForSingleObject(HANDLE process, DWORD ms) {
  Process* p = processes_.Get(process);
  if (!p) return WAIT_FAILED;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int timeout = -1;
    if (ms != INFINITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    pollfd pfd{p->pidfd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, timeout);
    if (rc == 1) {
      Reap();
      return WAIT_OBJECT_0;
    }
    if (rc < 0 && errno != EINTR) return WAIT_FAILED;
    if (rc == 0 && ms != INFINITE && Clock::now() >= deadline) return WAIT_TIMEOUT;
  }
}

BOOL DeviceProcesses::CloseHandle(HANDLE handle) {
  if (snapshots_.Remove(handle)) return 1;
  Process* p = processes_.Get(handle);
  if (!p) return 0;
  ::close(p->pidfd);
  processes_.Remove(handle);
  Reap();
  return 1;
}

void DeviceProcesses::Reap() {
  std::erase_if(children_, [](pid_t pid) {
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

}  // namespace zrv::host
