// The device a command acts on, as located and opened once per run of
// zrvdevice, and the parsing of the arguments that name its keys.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "device/formats/args.h"
#include "shared/posix/registry.h"
#include "shared/posix/store.h"

namespace zrv::device {

class DeviceAccess;

inline constexpr int kExitMissing = 1;
inline constexpr int kExitError = 2;

class Context {
 public:
  std::string deviceFlag;  // --device
  int exit = 0;

  // The device folder as located (--device, ZRV_DEVICE, the state folder).
  std::string Device() const;
  // The same; empty after reporting that none can be located.
  std::string DeviceOrFail();
  // The store of an existing device; nullptr after reporting why not.
  host::Store* OpenStore();
  // The device of either kind; nullptr after reporting.
  DeviceAccess* OpenDevice();

  Context();
  ~Context();

  // "zrvdevice: message" on stderr; sets and gives kExitError.
  int Fail(const std::string& message);
  // The exit code, once the command has run.
  int Finish();

 private:
  std::unique_ptr<host::Store> store_;
  bool storeFailed_ = false;
  std::unique_ptr<DeviceAccess> access_;
};

// What to say about a device whose store cannot be used.
std::string StoreMessage(const std::string& device, const std::string& why);

}  // namespace zrv::device
