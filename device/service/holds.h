// Who holds a device. The system service (`run`, and `play` on its device)
// holds D/service.lock exclusively, each `watch` (and `journal` or `log` with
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
};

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
