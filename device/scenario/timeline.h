// The timeline of a device's starts, as `play` and `run` print it: each start
// with its cause, each end in the journal's own words (start, exit, timeout,
// start-failed), and after each exit what the run published and decided.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "device/access/device_access.h"
#include "device/service/service.h"
#include "shared/posix/store.h"

namespace zrv::device {

// Lines "HH:MM:SS  text" and their continuations, whole lines from any thread.
class Printer {
 public:
  explicit Printer(std::FILE* out) : out_(out) {}
  void Line(host::LocalMs at, const std::string& text);
  void More(const std::string& text);

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

// \windows\zrvwatch.exe, and its timed start.
std::string SelfApp();
std::optional<host::LocalMs> SelfTimer(host::Store& store);
// Why the system started a program with this command line: "timed start", ...
std::string StartCause(const std::string& commandLine);

// What the published state and the registrations held when last looked at,
// so that each exit can say what the run published and decided.
struct DeviceState {
  std::map<std::u16string, DeviceAccess::StampedValue> values;  // by the name as stored
  std::set<std::string> notifications;
  std::optional<host::LocalMs> timer;
};

class TimelineRecorder;

// A start, its exit or its failure as a run of the picture's lane
// (device/timeline_svg.h).
void RecordRun(TimelineRecorder& recorder, const ServiceEvent& e);

class Timeline {
 public:
  // `device`: where the published state is read (a Wine device's prefix),
  // used on the service's thread only; none: the store's registry.
  Timeline(Printer& printer, host::Store& store, DeviceAccess* device = nullptr);
  ~Timeline();
  // A service event, on the service's thread with its store.
  void On(const ServiceEvent& e, host::Store& store);

 private:
  // Takes in the published values written since the last look (device time
  // `now`, or before); gives those that differ from what it saw.
  std::vector<host::StoredValue> LookAtValues(host::Store& store, host::LocalMs now);
  void LookAtRegistrations(host::Store& store, DeviceState* into);
  void Rebase(host::Store& store, host::LocalMs now);
  void Report(host::Store& store, host::LocalMs now);
  DeviceAccess& Device(host::Store& store);

  Printer& printer_;
  DeviceAccess* device_;
  std::unique_ptr<DeviceAccess> host_;
  DeviceState state_;
  std::optional<host::LocalMs> lookedAt_;  // the device time of the last look at the values
  bool stamped_ = false;  // whether the device stamps each change of a value
  host::LocalMs runsBegan_ = 0;  // the start of the first of the runs in flight
  DeviceAccess::JournalCursor journal_;
  int inFlight_ = 0;
};

}  // namespace zrv::device
