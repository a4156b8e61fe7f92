// The system service of a host device: what the phone's system does between
// the tools' runs. It carries out the queued starts (notifications, wake-ups,
// the tab's own starts), fires the timed start when the device clock reaches
// it, ends a tool that hangs, journals every start and exit, and plays the home
// tab's reaction to a device lock (its lock screen).
//
// Starts overlap as on the phone: the service never waits for one run before
// starting the next; the tools' own single-instance rules decide.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shared/posix/store.h"


namespace zrv::device {

// What the service did, for a live timeline (play, demo).
struct ServiceEvent {
  enum class Kind {
    kStart,        // a program was started
    kStartFailed,  // it could not be started (text says why)
    kExit,         // it ended (code, durationMs)
    kTimeout,      // it ran past the time-out and was ended
    kLockScreen,   // the device was locked: the tab now shows its lock screen
  };
  Kind kind;
  host::LocalMs at = 0;  // device time
  std::string app;       // device path of the program
  std::string commandLine;
  int code = 0;
  std::int64_t durationMs = 0;
  std::string text;  // why a start failed; an exit's journal line, when it differs from "exit"
  // An end the journal does not hold (another's program that ended on its
  // own): the picture draws it, the text timeline leaves it out.
  bool journalled = true;
};

struct ServiceOptions {
  std::int64_t hangTimeoutMs = 30000;
  // The poll interval while WaitIdle waits, or when the store's files cannot
  // be watched.
  int pollMs = 2;
  // Called on the service's thread, with the service's own store.
  std::function<void(const ServiceEvent&, host::Store&)> onEvent;
};

class Service {
 public:
  // device: the device folder (it must exist); nullptr with *error set when its
  // store cannot be opened or another service runs for it.
  static std::unique_ptr<Service> Open(const std::string& device, ServiceOptions options,
                                       std::string* error);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Carries out everything due until `stop` is set, then lets the device's
  // processes end (ending those that outlast the time-out), journalling each
  // exit. Every device process that outlasts the time-out is ended, whoever
  // started it.
  void Run(const std::atomic<bool>& stop);

  // Blocks until the device is quiet: no program of the device runs, no start
  // is queued, no timed start is due and the service has caught up. False
  // after `timeoutMs`. Safe from another thread while Run goes on.
  bool WaitIdle(std::int64_t timeoutMs);

  host::Store& store() { return *store_; }

 private:
  // A process the service watches: a start of its own (its child, with its
  // claim), or another device process (a cell tool a run started, a start of
  // an earlier service), which it can end but not wait for.
  struct Child {
    pid_t pid;
    int pidfd;
    std::string app, commandLine;
    host::LocalMs startedDevice;
    std::int64_t startedMono;
    bool killed = false;
    std::int64_t claim = 0;
    bool ours = true;
  };

  Service() = default;
  void Pass(bool full);
  void StartProgram(const std::string& app, const std::string& commandLine, std::int64_t claim);
  // Settles the claims a service before this one left behind.
  void Reconcile();
  // Takes every device process it does not watch yet under its watch.
  void WatchOthers();
  std::string UnstartedMark(std::int64_t claim) const;
  void Reap();
  void Emit(const ServiceEvent& e);
  int DeviceProcessCount();
  // How long the loop may sleep, and the sleep itself: until the store is
  // written, a child ends, WaitIdle kicks or `ms` have passed.
  std::int64_t SleepMs() const;
  // True when the store's files were written meanwhile.
  bool Sleep(std::int64_t ms);
  void Kick();

  std::string device_, windows_;
  ServiceOptions options_;
  std::unique_ptr<host::Store> store_;
  // A second connection, so that the service's own writes also show in its
  // change test (a connection does not see its own commits in DataVersion).
  std::unique_ptr<host::Store> probe_;
  int lockFd_ = -1;
  int watchFd_ = -1;  // inotify on the device folder
  std::atomic<int> kickFd_{-1};  // an eventfd: WaitIdle wakes the loop
  std::atomic<int> waiters_{0};
  std::vector<Child> children_;
  std::int64_t dataVersion_ = -1;
  std::int64_t journalSeen_ = 0;
  std::vector<host::TimedStart> timers_;
  std::int64_t clockOffsetMs_ = 0;
  std::int64_t lastFullMono_ = 0;

  // Idle reporting to WaitIdle.
  std::mutex idleMutex_;
  std::condition_variable idleCv_;
  std::uint64_t passes_ = 0;
  std::uint64_t quietSince_ = UINT64_MAX;  // first pass of the current quiet stretch
};

// A flag that SIGINT and SIGTERM set, for commands that run until
// interrupted; the first call installs the handlers.
const std::atomic<bool>& StopOnSignals();

// Parses 45s, 10m, 2h, 1h30m, 1500ms (a plain number is seconds) into ms.
bool ParseDuration(std::string_view text, std::int64_t* ms);

// "HH:MM:SS" of a device time.
std::string ClockText(host::LocalMs t);

}  // namespace zrv::device
