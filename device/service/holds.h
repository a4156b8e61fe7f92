// Who holds a device. The system service (`run`, and `play` on its device)
// holds D/service.lock (a record lock: see TakeServiceLock), each `watch` (and `journal` or `log` with
// --follow) holds D/watch.lock shared;
// `init --force` takes both exclusively while it replaces the device, so it
// never pulls the store from under them.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zrv::device {

struct Holder {
  enum class Kind { kService, kWatch } kind;
  std::string what;     // "the system service", "a watch"
  int pid = 0;
  std::string command;  // its command line, for messages
  // A service that has had its first look at the device: what others wrote
  // while no service ran is queued by then.
  bool ready = false;
};

// Takes the service's lock on the open file `fd` without waiting: a record
// lock of the calling process, which no child it forks inherits (a start of a
// killed service, still waiting, never keeps it), gone with the process.
bool TakeServiceLock(int fd);
// Says in the lock file `fd` whether its holder has had its first look (its
// pid once ready, nothing before), so that a stale mark never counts.
void MarkServiceReady(int fd, bool ready);

// The processes holding the device's locks (from /proc/locks).
std::vector<Holder> DeviceHolders(const std::string& device);
// "the system service (pid 1234: zrvdevice run)"
std::string DescribeHolder(const Holder& h);

// A lock held until the object goes.
class Hold {
 public:
  // A watch's shared hold; nullptr with *why when it cannot be taken.
  static std::unique_ptr<Hold> Watch(const std::string& device, std::string* why);
  // Both locks, exclusively, without waiting: nullptr with *why naming what
  // holds the device.
  static std::unique_ptr<Hold> Whole(const std::string& device, std::string* why);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Hold() = default;
  std::vector<int> fds_;
};

}  // namespace zrv::device
