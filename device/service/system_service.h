// The phone's system for a device of either kind: one loop (service.cpp) over
// a backend of the device's kind (backend.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "device/service/service.h"

namespace zrv::device {

class SystemService {
 public:
  virtual ~SystemService() = default;
  // Carries out everything due until `stop` is set, then lets the running
  // tools end (ending those that outlast the time-out).
  virtual void Run(const std::atomic<bool>& stop) = 0;
  // Blocks until the device is quiet; false after `timeoutMs`.
  virtual bool WaitIdle(std::int64_t timeoutMs) = 0;
  virtual host::Store& store() = 0;
};

// The service of the device folder's device; nullptr with *error set when its
// store cannot be opened or another service runs for it.
std::unique_ptr<SystemService> OpenSystemService(const std::string& device,
                                                 ServiceOptions options, std::string* error);

// How long a scenario lets a program run before the service ends it, for
// `wait`s that give up after `waitTimeoutMs`: a hung program (the cell tool
// without a radio) is ended well before, so that the wait settles and the
// scenario plays on; a Wine device keeps the service's default, its first
// start alone may take longer.
std::int64_t ScenarioHangTimeoutMs(const std::string& device, std::int64_t waitTimeoutMs);

}  // namespace zrv::device
