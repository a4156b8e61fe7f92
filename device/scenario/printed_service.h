// The system service with each start printed as it happens, as `run` and
// `play` show it.
#pragma once

#include <memory>
#include <string>

#include "device/access/device_access.h"
#include "device/scenario/timeline.h"
#include "device/service/system_service.h"

namespace zrv::device {

struct PrintedService {
  std::unique_ptr<SystemService> service;
  // The published state as the timeline reads it, on the service's thread:
  // through the service's store (a Wine device: an agent of the timeline's own).
  std::unique_ptr<DeviceAccess> published;
  std::unique_ptr<Timeline> timeline;
};

// The timeline sees each event before `options.onEvent` does. nullptr with
// *error set when the service or its device cannot be opened.
std::unique_ptr<PrintedService> OpenPrintedService(const std::string& device,
                                                   ServiceOptions options, Printer& printer,
                                                   std::string* error);

}  // namespace zrv::device
