/*
 * Decides which host processes belong to the device and answers the Win32 process calls on them.
 * Registration leaves a link named PID.START in the process folder; the census reads those names
 * back, checks each against /proc and deletes the ones that no longer hold. A handle is either a
 * snapshot, copied once and then walked entry by entry, or a process, which owns a pidfd. Children
 * given to Adopt stay in children_ until Reap collects them, which is tried on adopting, after a
 * successful wait, on closing a process handle and on destruction.
 */
#include "shared/posix/host_process.h"

#include <dirent.h>
#include <fcntl.h>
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

// Gives an empty string when the link cannot be read, which callers treat as not being a device
// process.
std::string ExeOf(pid_t pid) {
  char link[64], buf[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminator, so the length must come from its result.
  std::string exe(buf, static_cast<std::size_t>(n));
  // A tool replaced on disk while running is still the device's process.
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel adds this 10-character suffix to the link text: "/d/windows/a.exe (deleted)"
  // becomes "/d/windows/a.exe", which DirectlyIn then accepts.
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// What /proc/<pid>/stat tells of a process: its parent, its threads and its
// start time (clock ticks since boot). False when it has ended.
struct ProcStat {
  DWORD parent = 0, threads = 1;
  unsigned long long start = 0;
};
bool StatOf(pid_t pid, ProcStat* out) {
  char path[64], buf[1024];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // The name in parentheses may hold anything; the fields follow the last ')'.
  char* p = std::strrchr(buf, ')');
  if (!p) return false;
  // Fields from the third on: state, ppid (4), ..., num_threads (20), starttime (22).
  unsigned long long field[20] = {};
  int i = 0;
  // The state letter parses as 0, which does no harm since field[0] is not used. A line with fewer
  // than 20 fields is refused below, before out is touched.
  for (char* tok = std::strtok(p + 1, " "); tok && i < 20; tok = std::strtok(nullptr, " "), ++i)
    field[i] = std::strtoull(tok, nullptr, 10);
  if (i < 20) return false;
  // The index is the stat field number less three: 4 gives 1, 20 gives 17 and 22 gives 19.
  out->parent = static_cast<DWORD>(field[1]);
  out->threads = static_cast<DWORD>(field[17]);
  out->start = field[19];
  return true;
}

// Pid 812 started at tick 99120 gives "812.99120". ListDeviceProcesses parses this form, so the
// two must change together.
std::string EntryName(pid_t pid, unsigned long long start) {
  return std::to_string(pid) + "." + std::to_string(start);
}

// A pidfd turns readable when its process ends, even before it is reaped. The zero timeout makes
// this a look, not a wait.
bool Exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

}  // namespace

std::string ExecutableOf(pid_t pid) { return ExeOf(pid); }

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
#else
  return -1;
#endif
}

// The last slash must stand exactly where the folder's name ends. With the folder "/d/windows" (10
// characters), "/d/windows/a.exe" has it at 10 and passes; "/d/windows/sub/a.exe" has it at 14 and
// fails. The folder must come without a trailing slash.
bool DirectlyIn(const std::string& path, const std::string& folder) {
  std::size_t slash = path.rfind('/');
  return !folder.empty() && slash == folder.size() && path.compare(0, slash, folder) == 0;
}

bool RegisterProcess(const std::string& processFolder, pid_t pid, const std::string& exe) {
  ProcStat st;
  if (processFolder.empty() || !StatOf(pid, &st)) return false;
  std::string entry = processFolder + "/" + EntryName(pid, st.start);
  // A symbolic link: one call makes it, and it names what the process runs.
  const char* target = exe.empty() ? "?" : exe.c_str();
  // An existing entry has the same pid and start time, so it stands for the same process and
  // counts as success.
  if (::symlink(target, entry.c_str()) == 0 || errno == EEXIST) return true;
  // The folder is made only when the first try finds it missing. EEXIST from mkdir means another
  // process made it in between, and the link is simply tried again.
  if (errno != ENOENT || (::mkdir(processFolder.c_str(), 0755) != 0 && errno != EEXIST))
    return false;
  return ::symlink(target, entry.c_str()) == 0 || errno == EEXIST;
}

std::vector<HostProcess> ListDeviceProcesses(const std::string& processFolder,
                                             const std::string& windowsFolder) {
  std::vector<HostProcess> found;
  if (windowsFolder.empty() || processFolder.empty()) return found;
  DIR* dir = ::opendir(processFolder.c_str());
  if (!dir) return found;
  while (dirent* e = ::readdir(dir)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    // Names that do not have the form number, dot, number are skipped and left in place, "." and
    // ".." among them.
    if (end == e->d_name || *end != '.' || pid <= 0 || pid > INT_MAX) continue;
    unsigned long long start = std::strtoull(end + 1, &end, 10);
    if (*end != 0) continue;
    ProcStat st;
    std::string exe;
    // The start time tells a reused pid from the process that was entered.
    if (StatOf(static_cast<pid_t>(pid), &st) && st.start == start)
      exe = ExeOf(static_cast<pid_t>(pid));
    if (exe.empty() || !DirectlyIn(exe, windowsFolder)) {
      // Ended (or a zombie, or its pid now another's): the entry goes.
      ::unlinkat(::dirfd(dir), e->d_name, 0);
      continue;
    }
    found.push_back({static_cast<pid_t>(pid), std::move(exe), st.parent, st.threads});
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(),
            [](const HostProcess& a, const HostProcess& b) { return a.pid < b.pid; });
  return found;
}

DeviceProcesses::DeviceProcesses(std::string windowsFolder, std::string processFolder)
    : windows_(std::move(windowsFolder)), processFolder_(std::move(processFolder)) {}

DeviceProcesses::~DeviceProcesses() {
  // Closing a pidfd does not end its process, and children still running after this last Reap are
  // not waited for.
  for (auto& [h, p] : processes_.items()) ::close(p.pidfd);
  Reap();
}

bool DeviceProcesses::IsDeviceProcess(pid_t pid) const {
  return pid > 0 && DirectlyIn(ExeOf(pid), windows_);
}

// Without TH32CS_SNAPPROCESS the handle is still given, but its list is empty and Process32First
// returns 0. The entries are copies, so processes starting or ending later do not change a walk.
HANDLE DeviceProcesses::CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
  Snapshot snap;
  if (flags & TH32CS_SNAPPROCESS) {
    for (const HostProcess& proc : ListDeviceProcesses(processFolder_, windows_))
      snap.entries.push_back({static_cast<DWORD>(proc.pid), proc.parent, proc.threads,
                              FromUtf8(proc.exe.substr(proc.exe.rfind('/') + 1))});
  }
  return snapshots_.Add(std::move(snap));
}

// Shared by First and Next: s->next is the position in the walk, and first sets it back to 0. On
// failure the caller's record stays as it was.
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
  // A longer name is cut to leave room for the terminator, which is already there because out
  // starts zeroed.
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
  // Above INT_MAX the cast to pid_t would give a negative number.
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
  // Recorded before the pidfd is tried, so the child is reaped even when no handle can be given.
  children_.push_back(child);
  // Until it is reaped here, the child's pid cannot pass to another process.
  int fd = pidfd >= 0 ? pidfd : PidfdOpen(child);
  if (fd < 0) return 0;
  return processes_.Add(Process{fd, child});
}

// Success means that SIGKILL was sent, not that the process is already gone; a caller who needs
// that waits on the handle. The exit code is not passed on.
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
      // A negative timeout would make poll wait forever, so a passed deadline becomes 0. A wait
      // longer than INT_MAX ms is split: for 3,000,000,000 ms, poll first waits 2,147,483,647 and
      // the loop goes on with the rest.
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    }
    pollfd pfd{p->pidfd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, timeout);
    if (rc == 1) {
      Reap();
      return WAIT_OBJECT_0;
    }
    if (rc < 0 && errno != EINTR) return WAIT_FAILED;
    // Poll may time out before the deadline, after a capped wait or because left was cut to whole
    // milliseconds, so the clock decides.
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
  // waitpid gives 0 for a child still running, which stays listed. ECHILD means there is nothing
  // left to collect, so the pid is dropped too.
  std::erase_if(children_, [](pid_t pid) {
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

}  // namespace zrv::host
