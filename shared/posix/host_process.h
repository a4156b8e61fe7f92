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

// Whether a host path names an entry right inside `folder` (canonical; an
// empty folder holds nothing).
bool DirectlyIn(const std::string& path, const std::string& folder);

// The host's processes whose executable lies right inside `windowsFolder`, in
// pid order: the device's processes.
struct HostProcess {
  pid_t pid;
  std::string exe;  // host path
};
std::vector<HostProcess> ListDeviceProcesses(const std::string& windowsFolder);

class DeviceProcesses {
 public:
  // windowsFolder: the canonical host path of the device's \windows folder
  // (empty when it is missing: then the device has no processes).
  explicit DeviceProcesses(std::string windowsFolder);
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

  std::string windows_;
  HandleMap<Snapshot> snapshots_{kSnapshotHandles};
  HandleMap<Process> processes_{kProcessHandles};
  std::vector<pid_t> children_;  // started here and not reaped yet
};

}  // namespace zrv::host
