// What the system service tells of its work, how it is set, and the parsing
// its commands share (see system_service.h for the service itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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
  // When set, a timed start is due only once this time (never later than the
  // device clock) reaches it: a scenario gives the time its steps took the
  // clock to, so that a timed start fires by a step and never by how long the
  // machine took to play the ones before.
  std::function<host::LocalMs()> dueBy;
};

// A flag that SIGINT and SIGTERM set, for commands that run until
// interrupted; the first call installs the handlers.
const std::atomic<bool>& StopOnSignals();

// Parses 45s, 10m, 2h, 1h30m, 1500ms (a plain number is seconds) into ms.
bool ParseDuration(std::string_view text, std::int64_t* ms);

// "HH:MM:SS" of a device time.
std::string ClockText(host::LocalMs t);

}  // namespace zrv::device
