/*
 * Wraps the caller's event callback before the service opens, then builds the timeline last,
 * because it needs the opened service's store and published state.
 */
#include "device/scenario/printed_service.h"

#include <utility>

namespace zrv::device {

std::unique_ptr<PrintedService> OpenPrintedService(const std::string& device,
                                                   ServiceOptions options, Printer& printer,
                                                   std::string* error) {
  auto p = std::make_unique<PrintedService>();
  PrintedService* self = p.get();
  // The handler holds the raw pointer, whose heap address survives the return by move. An event
  // that comes before the timeline exists skips it and still reaches the caller's callback.
  options.onEvent = [self, then = std::move(options.onEvent)](const ServiceEvent& e,
                                                              host::Store& store) {
    if (self->timeline) self->timeline->On(e, store);
    if (then) then(e, store);
  };
  p->service = OpenSystemService(device, std::move(options), error);
  if (!p->service) return nullptr;
  p->published = OpenAccess(device, p->service->store(), error);
  if (!p->published) return nullptr;
  p->timeline = std::make_unique<Timeline>(printer, p->service->store(), p->published.get());
  return p;
}

}  // namespace zrv::device
