// What the console's page shows, read from the device: the published values
// as the tab groups them, the figures, the service and registrations, the
// journal's tail and the timeline picture, each part as one JSON document so
// that only the parts that changed are sent again.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zrv::device {
class Context;
class DeviceAccess;
}  // namespace zrv::device

namespace zrv::device::console {

struct Part {
  std::string name;  // the page's event name: values, figures, status, journal, timeline
  std::string json;
};

class DeviceView {
 public:
  DeviceView(Context& ctx, DeviceAccess& device) : ctx_(ctx), device_(device) {}
  // Every part as the device stands now.
  std::vector<Part> Read();

 private:
  std::string Values();
  std::string Figures();
  std::string Status();
  std::string Journal();

  Context& ctx_;
  DeviceAccess& device_;
  // Per value: its text when last read and when it was seen to change.
  struct Seen {
    std::string text, changed;
  };
  std::map<std::string, Seen> seen_;
  bool first_ = true;
};

// The outcome of a control: what was written, or why nothing was.
struct ControlResult {
  bool ok = false;
  std::string text;
};

// A control of the page, as the words of the zrvdevice command it stands for
// (`display off`, `set battery_percent 50`, `advance 10m`): checked as the
// command line checks it, then carried out on the device.
ControlResult ApplyControl(Context& ctx, DeviceAccess& device, const std::vector<std::string>& args);

}  // namespace zrv::device::console
