#include <cstdio>

#include "device/access/context.h"
#include "device/formats/report.h"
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
  if (store_ && wine::IsWineDevice(Device())) wine::WriteClock(Device(), *store_, &error);
}

DeviceAccess* Context::OpenDevice() {
  if (access_) return access_.get();
  host::Store* store = OpenStore();
  if (!store) return nullptr;
  std::string why;
  access_ = OpenAccess(Device(), *store, &why);
  if (!access_) Fail(why);
  return access_.get();
}

std::string Context::Device() const { return host::LocateDevice(deviceFlag); }

int Context::Fail(const std::string& message) {
  PrintError(message);
  exit = kExitError;
  return exit;
}

std::string Context::DeviceOrFail() {
  std::string device = Device();
  if (device.empty()) Fail("no device folder: give --device D or set ZRV_DEVICE");
  return device;
}

host::Store* Context::OpenStore() {
  if (store_ || storeFailed_) return store_.get();
  // Said once, however often a command asks.
  storeFailed_ = true;
  std::string device = DeviceOrFail();
  if (device.empty()) return nullptr;
  if (!host::DeviceExists(device)) {
    Fail(host::NoDeviceMessage(device));
    return nullptr;
  }
  std::string error;
  store_ = host::Store::Open(host::DatabasePath(device), &error, host::Store::Check::kSchema);
  if (!store_) Fail(StoreMessage(device, error));
  storeFailed_ = !store_;
  return store_.get();
}

std::string StoreMessage(const std::string& device, const std::string& why) {
  return "device " + device + ": " + why +
         "; the file is left as it is (zrvdevice check tells more)";
}

int Context::Finish() {
  std::string why;
  if (access_ && !access_->Persist(&why)) Fail(why);
  // Damage found after opening (a page the first check could not see) makes
  // the command fail, whatever it printed or found missing.
  if (store_ && store_->Damaged())
    Fail(StoreMessage(Device(), store_->LastError()));
  return exit;
}

}  // namespace zrv::device
