// check: whether the device's store is sound, as SQLite's integrity check sees it.
#include <time.h>

#include <cstdio>
#include <filesystem>

#include "device/cli/cli.h"
#include "device/commands/commands.h"
#include "device/formats/report.h"
#include "device/service/holds.h"
#include "shared/posix/device_dir.h"

namespace zrv::device {

namespace {

// Tests a device's store and, when it is damaged, builds a replacement from the rows that can
// still be read. Check only reads and reports. Recover first takes hold of the whole device,
// confirms the damage, fills a new store beside the old one, and swaps the two by renaming only
// once some rows were saved. Until that swap, a failure removes the new store and leaves the
// damaged one under its own name.
int Check(Context& ctx) {
  std::string device = ctx.DeviceOrFail();
  if (device.empty()) return ctx.exit;
  if (!host::DeviceExists(device)) return ctx.Fail(host::NoDeviceMessage(device));
  std::string db = host::DatabasePath(device), why;
  host::StoreFault fault;
  // Every page and the WAL, through a connection that writes nothing.
  auto store = host::Store::Open(db, &why, host::Store::Check::kIntegrity, &fault);
  if (!store) {
    // A fault of kind kOther says nothing about the store's soundness, so it is an error (exit 2);
    // the other faults are findings, printed on stdout with exit 1.
    if (fault == host::StoreFault::kOther) return ctx.Fail(StoreMessage(device, why));
    std::printf("%s\n", why.c_str());
    if (fault == host::StoreFault::kDamaged)
      std::printf("%s is left as it is; zrvdevice recover builds a new store of what can be "
                  "read\n", db.c_str());
    return ctx.exit = kExitMissing;
  }
  std::printf("ok: %s is a sound device store\n", db.c_str());
  return 0;
}

int Recover(Context& ctx) {
  namespace fs = std::filesystem;
  std::string device = ctx.DeviceOrFail();
  if (device.empty()) return ctx.exit;
  if (!host::DeviceExists(device)) return ctx.Fail(host::NoDeviceMessage(device));
  std::string why;
  // Held until the function returns, so it covers the check, the copying and the renames alike.
  std::unique_ptr<Hold> hold = Hold::Whole(device, &why);
  if (!hold) return ctx.Fail("the device " + device + " is in use: " + why + "; stop it first");
  std::string db = host::DatabasePath(device);
  host::StoreFault fault;
  PrintProgress("checking every page of " + db);
  if (host::Store::Open(db, &why, host::Store::Check::kWhole, &fault)) {
    std::printf("%s is sound: nothing to recover\n", db.c_str());
    return 0;
  }
  // Only damage leads to a rebuild; a store that fails to open for another reason is left
  // untouched.
  if (fault != host::StoreFault::kDamaged)
    return ctx.Fail("device " + device + ": " + why + "; nothing a recovery could read");

  std::string fresh = db + ".recovered";
  std::error_code ec;
  // Clears what an interrupted run may have left, so that the new store starts empty. Files that
  // don't exist are no error here, and `ec` is ignored.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fresh + suffix, ec);
  std::vector<host::Store::Kept> kept;
  PrintProgress("reading what SQLite can of it into a new store");
  if (!host::Store::Recover(db, fresh, &kept, &why)) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fresh + suffix, ec);
    return ctx.Fail("cannot recover the device " + device + ": " + why);
  }
  // A recovery can succeed and still yield no rows. If each table kept 0 rows, swapping would put
  // an empty store in place of the damaged one, so it stops here.
  bool any = false;
  for (const host::Store::Kept& k : kept) any = any || k.rows > 0;
  if (!any) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fresh + suffix, ec);
    return ctx.Fail("device " + device + ": nothing of " + db +
                    " can be read (its schema is damaged); it is left as it is");
  }
  // The damaged store stays beside the new one, with its WAL, as it was.
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  // Host local time as YYYYMMDD-HHMMSS: 15 characters and the terminator, well within the 32
  // bytes.
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string aside = db + ".damaged-" + stamp;
  fs::rename(db, aside, ec);
  if (ec) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fresh + suffix, ec);
    return ctx.Fail("cannot move the damaged store aside: " + ec.message());
  }
  // The WAL must leave the old name before the new store takes it, since SQLite finds a WAL by the
  // store's file name and would pair the old one with the new store. It gets the same `aside`
  // prefix so that it still belongs to the damaged store.
  if (fs::exists(db + "-wal", ec)) fs::rename(db + "-wal", aside + "-wal", ec);
  fs::remove(db + "-shm", ec);
  fs::rename(fresh, db, ec);
  if (ec) return ctx.Fail("cannot put the recovered store in place: " + ec.message());
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(fresh + suffix, ec);
  // A table with 40 rows kept, 3 dropped and 1 lost page reads "40 row(s) kept, 3 row(s)
  // unreadable, 1 page(s) unreadable". The joined string is a temporary that lives until printf
  // returns, so its c_str() is valid there.
  for (const host::Store::Kept& k : kept)
    std::printf("%s: %lld row(s) kept%s\n", k.table.c_str(), static_cast<long long>(k.rows),
                k.whole ? ""
                        : (", " + std::to_string(k.dropped) + " row(s) unreadable, " +
                           std::to_string(k.lostPages) + " page(s) unreadable (their rows uncounted)")
                              .c_str());
  std::printf("%s holds what could be read; the damaged store is kept as %s\n", db.c_str(),
              aside.c_str());
  return 0;
}

}  // namespace

// The callbacks drop the return values of Check and Recover, so each path that returns non-zero
// has to set ctx.exit first, as Fail does.
void AddCheckCommands(cli::App& app, Context& ctx) {
  app.add_subcommand("recover", "build a new store from what SQLite can still read of a damaged "
                                "one, keeping the damaged one beside it (device.db.damaged-TIME); "
                                "refuses while a service or watch holds the device")
      ->callback([&ctx] { Recover(ctx); });
  app.add_subcommand("check", "run SQLite's integrity check on the device's store and say what "
                              "it found: exit 0 sound, 1 damaged or not a device store")
      ->callback([&ctx] { Check(ctx); });
}

}  // namespace zrv::device
