// What the system service's loop (service.cpp) needs of a device that differs
// by kind: how a start is made, which processes are the device's, where the
// timed starts and the device's own journal lie, and which changes the store
// does not reveal. The loop itself (the claims, reaping, time-outs, the lock
// screen, idle accounting) is the same for both; host_backend.cpp and
// wine_backend.cpp are the two answers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/access/device_access.h"
#include "shared/posix/spawn.h"
#include "shared/posix/store.h"

namespace zrv::device {

// A program of the device that runs.
struct DeviceProcess {
  pid_t pid;
  std::string app;  // its device path, \windows\NAME
  std::string commandLine;
};

class ServiceBackend {
 public:
  virtual ~ServiceBackend() = default;
  // The device's registry and registrations, as the loop reads and writes them.
  virtual DeviceAccess& access() = 0;
  // Makes the start of `app` held (see host::SpawnHeld); false with *why.
  virtual bool SpawnHeld(const std::string& app, const std::string& commandLine,
                         const std::string& marks, host::HeldChild* out,
                         std::string* why) = 0;
  // Whether the process, a held start an earlier service made, went on to run
  // its program.
  virtual bool RunsProgram(pid_t pid) = 0;
  // The device's programs that run, whoever started them.
  virtual std::vector<DeviceProcess> Processes() = 0;
  // Takes the due timed start `t`: into a claim (*claim set), or into the
  // start queue (*claim 0); false when it was replaced or removed meanwhile.
  virtual bool TakeTimedStart(const host::TimedStart& t, std::int64_t* claim) = 0;
  // Queues the starts that changes the store did not see call for (true when
  // the device reported any). `all`: look at everything, not only what was
  // reported (a report may come after the pass that should see it).
  virtual bool QueueOutsideChanges(bool all) = 0;
  // What a pass looks at: the device clock's offset, the timed starts, the
  // start queue and the device's journal lines since the last look (a device
  // lock's among them).
  struct Look {
    std::int64_t clockOffsetMs = 0;
    std::vector<host::TimedStart> timedStarts;
    std::vector<host::QueuedStart> queued;
    std::vector<std::string> journal;
  };
  virtual Look LookAtDevice() = 0;
  // Whether all LookAtDevice reads is in the store: then, while no other
  // connection commits, a look finds what the last one found.
  virtual bool StoreHoldsAll() const { return false; }
  // How long the loop may sleep at most with nothing due: the store's writes,
  // the children's ends and ReportsFd wake it earlier.
  virtual std::int64_t MaxSleepMs() const = 0;
  // Readable when a program of the device may have begun, so that the loop
  // looks at once, not at its next pass (a short run would go unseen); -1
  // where the backend cannot tell.
  virtual int ProcessesBeganFd() const { return -1; }
  // Drains ProcessesBeganFd: whether a program began that `known` does not
  // know (the service's own starts enter themselves too).
  virtual bool OthersBegan(const std::function<bool(pid_t)>& known) {
    (void)known;
    return false;
  }
  // Readable when the device has reports for QueueOutsideChanges, which
  // drains it (the loop polls it, never reads it); -1 for none.
  virtual int ReportsFd() const { return -1; }
};

// The backend of the device folder's device, its kind picked here; nullptr
// with *why. `store` is the service's connection. The store's journal lines
// after `journalFrom` are the service's to act on.
std::unique_ptr<ServiceBackend> OpenServiceBackend(const std::string& device, host::Store& store,
                                                   std::int64_t journalFrom, std::string* why);
std::unique_ptr<ServiceBackend> HostServiceBackend(const std::string& device, host::Store& store,
                                                   std::int64_t journalFrom);
std::unique_ptr<ServiceBackend> WineServiceBackend(const std::string& device, host::Store& store,
                                                   std::string* why);

// The command line a process was started with (its words after the program).
std::string CommandLineOf(pid_t pid);

}  // namespace zrv::device
