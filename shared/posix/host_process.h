// The processes of the host device: those whose executable lies in the
// device's \windows folder. The census lists them; process handles hold a
// pidfd, so a handle never reaches another process that later gets the same
// pid, and no call here acts on any other process of the host.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "shared/platform.h"
#include "shared/posix/host_handles.h"

namespace zrv::host {

// A pidfd of the process (its own; the caller closes it), -1 when the host
// kernel has none.
int PidfdOpen(pid_t pid);

// The host path of the process's executable; empty when it cannot be read.
std::string ExecutableOf(pid_t pid);

// Whether a host path names an entry right inside `folder` (canonical; an
// empty folder holds nothing).
bool DirectlyIn(const std::string& path, const std::string& folder);

// The device's processes are known by registration, not by a look at every
// process of the host: a device program enters itself when it starts (see
// HostPlatform), and whoever starts a program of the device enters it too, in
// the device's process folder D/processes, as an entry "PID.START" (START: the
// start time of the process, in clock ticks since boot). The census then costs
// the same on a host of 50 processes as on one of 2,000.
//
// Enters a living process; false when it has ended or the folder cannot be
// made. Entering one twice is harmless.
bool RegisterProcess(const std::string& processFolder, pid_t pid, const std::string& exe);

// The device's processes, in pid order: the entries whose process still lives
// with the start time entered and runs an executable right inside
// `windowsFolder` (a pid reused by another process, or a process that merely
// has the same name, does not count). Entries of processes that have ended are
// removed.
struct HostProcess {
  pid_t pid;
  std::string exe;  // host path
  DWORD parent = 0, threads = 1;
};
std::vector<HostProcess> ListDeviceProcesses(const std::string& processFolder,
                                             const std::string& windowsFolder);

class DeviceProcesses {
 public:
  // windowsFolder: the canonical host path of the device's \windows folder
  // (empty when it is missing: then the device has no processes);
  // processFolder: the device's process folder.
  DeviceProcesses(std::string windowsFolder, std::string processFolder);
  ~DeviceProcesses();
  DeviceProcesses(const DeviceProcesses&) = delete;
  DeviceProcesses& operator=(const DeviceProcesses&) = delete;

  HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
  BOOL Process32First(HANDLE snapshot, PROCESSENTRY32W* entry);
  BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32W* entry);
  HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
  BOOL TerminateProcess(HANDLE process, DWORD exitCode);
  DWORD WaitForSingleObject(HANDLE process, DWORD ms);
  // False for a handle that is not one of this object's.
  BOOL CloseHandle(HANDLE handle);

  // A child this process started (it is reaped here), with its pidfd when the
  // caller has one (taken over), else -1; gives its handle, or 0 when the child
  // cannot be held.
  HANDLE Adopt(pid_t child, int pidfd);
  bool IsDeviceProcess(pid_t pid) const;
  // The device's \windows folder as given (empty: the device has none).
  const std::string& windowsFolder() const { return windows_; }
  const std::string& processFolder() const { return processFolder_; }

 private:
  struct Entry {
    DWORD pid, parent, threads;
    std::u16string exe;
  };
  struct Snapshot {
    std::vector<Entry> entries;
    std::size_t next = 0;
  };
  struct Process {
    int pidfd;
    pid_t pid;
  };
  BOOL Fill(HANDLE snapshot, PROCESSENTRY32W* entry, bool first);
  void Reap();

  std::string windows_, processFolder_;
  HandleMap<Snapshot> snapshots_{kSnapshotHandles};
  HandleMap<Process> processes_{kProcessHandles};
  std::vector<pid_t> children_;  // started here and not reaped yet
};

}  // namespace zrv::host
