// check: whether the device's store is sound, as SQLite's integrity check sees it.
#include <cstdio>

#include "device/cli.h"
#include "device/commands.h"
#include "shared/posix/device_dir.h"

namespace zrv::device {

namespace {

int Check(Context& ctx) {
  std::string device = ctx.DeviceOrFail();
  if (device.empty()) return ctx.exit;
  if (!host::DeviceExists(device)) return ctx.Fail(host::NoDeviceMessage(device));
  std::string db = host::DatabasePath(device), why;
  host::StoreFault fault;
  // Every page is read below; opening only makes sure the file is a device store.
  auto store = host::Store::Open(db, &why, host::Store::Check::kSchema, &fault);
  if (!store) {
    if (fault == host::StoreFault::kOther) return ctx.Fail(StoreMessage(device, why));
    std::printf("%s\n", why.c_str());
    return ctx.exit = kExitMissing;
  }
  std::vector<std::string> found = store->IntegrityCheck();
  if (found.size() == 1 && found[0] == "ok" && !store->Damaged()) {
    std::printf("ok: %s is a sound device store\n", db.c_str());
    return 0;
  }
  for (const std::string& line : found) std::printf("%s\n", line.c_str());
  std::printf("%s is damaged; it is left as it is\n", db.c_str());
  return ctx.exit = kExitMissing;
}

}  // namespace

void AddCheckCommands(cli::App& app, Context& ctx) {
  app.add_subcommand("check", "run SQLite's integrity check on the device's store and say what "
                              "it found: exit 0 sound, 1 damaged or not a device store")
      ->callback([&ctx] { Check(ctx); });
}

}  // namespace zrv::device
