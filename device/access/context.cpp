#include <cstdio>

#include "device/access/context.h"
#include "device/formats/values.h"
#include "device/access/device_access.h"
#include "device/wine/wine_device.h"
#include "shared/posix/device_dir.h"
#include "shared/text.h"

namespace zrv::device {

Context::Context() = default;
// The prefix's processes follow the store's clock through D/clock; any
// command may have moved it (set clock, advance, boot).
Context::~Context() {
  access_.reset();
  std::string error;
  if (store_ && IsWine()) wine::WriteClock(Device(), *store_, &error);
}

bool Context::IsWine() {
  std::string device = Device();
  return !device.empty() && wine::IsWineDevice(device);
}

wine::Agent* Context::OpenAgent() {
  if (agent_) return agent_.get();
  if (!OpenStore()) return nullptr;
  std::string error;
  agent_ = wine::Agent::Start(Device(), &error);
  if (!agent_) Fail("cannot reach the Wine device: " + error);
  return agent_.get();
}

DeviceAccess* Context::OpenDevice() {
  if (access_) return access_.get();
  host::Store* store = OpenStore();
  if (!store) return nullptr;
  if (!IsWine()) return (access_ = HostAccess(*store)).get();
  wine::Agent* agent = OpenAgent();
  if (!agent) return nullptr;
  return (access_ = WineAccess(Device(), *store, *agent)).get();
}

std::string Context::Device() const { return host::LocateDevice(deviceFlag); }

int Context::Fail(const std::string& message) {
  std::fprintf(stderr, "zrvdevice: %s\n", message.c_str());
  exit = kExitError;
  return exit;
}

std::string Context::DeviceOrFail() {
  std::string device = Device();
  if (device.empty()) Fail("no device folder: give --device D or set ZRV_DEVICE");
  return device;
}

host::Store* Context::OpenStore() {
  if (store_) return store_.get();
  std::string device = DeviceOrFail();
  if (device.empty()) return nullptr;
  if (!host::DeviceExists(device)) {
    Fail(host::NoDeviceMessage(device));
    return nullptr;
  }
  std::string error;
  // A user's command reads every page first: damage anywhere is reported
  // before anything is printed or written.
  store_ = host::Store::Open(host::DatabasePath(device), &error, host::Store::Check::kWhole);
  if (!store_) Fail(StoreMessage(device, error));
  return store_.get();
}

std::string StoreMessage(const std::string& device, const std::string& why) {
  return "device " + device + ": " + why +
         "; the file is left as it is (zrvdevice check tells more)";
}

int Context::Finish() {
  // Damage found after opening (a page the first check could not see) makes
  // the command fail, whatever it printed or found missing.
  if (store_ && store_->Damaged())
    Fail(StoreMessage(Device(), store_->LastError()));
  return exit;
}

host::Registry* Context::OpenRegistry() {
  if (registry_) return registry_.get();
  host::Store* store = OpenStore();
  if (!store) return nullptr;
  if (IsWine()) {
    Fail("this command is not yet on a Wine device");
    return nullptr;
  }
  registry_ = std::make_unique<host::Registry>(*store, [store] { return host::DeviceNowMs(*store); });
  return registry_.get();
}

}  // namespace zrv::device
