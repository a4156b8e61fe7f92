// init: a fresh handset. Everything is checked and built aside first; the new
// database replaces the old one only when it is complete.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "device/cli/cli.h"
#include "device/commands/commands.h"
#include "device/wine/wine_device.h"
#include "device/service/holds.h"
#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/posix/device_dir.h"

namespace zrv::device {

namespace {
namespace fs = std::filesystem;
namespace N = names;

struct Number {
  HKEY hive;
  std::u16string_view key, name;
  DWORD value;
};

// The registry of a fresh handset. Power manager times are in seconds.
const Number kNumbers[] = {
    {HKEY_LOCAL_MACHINE, N::kDisplayKeyHKLM, N::kDispOnValue, 1},
    {HKEY_LOCAL_MACHINE, N::kPhoneKey, N::kActiveCallCount, 0},
    {HKEY_LOCAL_MACHINE, N::kPhoneKey, N::kSignalStrengthRaw, 75},
    {HKEY_LOCAL_MACHINE, N::kPhoneKey, N::kPSensorStatus, 0},
    {HKEY_LOCAL_MACHINE, N::kCellularKey, N::kCellularCount, 0},
    {HKEY_LOCAL_MACHINE, N::kBatteryKeyWatched, N::kBatteryMain, 0},
    {HKEY_LOCAL_MACHINE, N::kPowerKey, N::kScreenPowerOff, 60},
    {HKEY_LOCAL_MACHINE, N::kPowerKey, N::kDisableGwesPowerOff, 0},
    {HKEY_LOCAL_MACHINE, N::kPowerKey, N::kWakeupPowerOff, 60},
    {HKEY_LOCAL_MACHINE, N::kPowerKey, N::kExtPowerOff, 0},
    {HKEY_LOCAL_MACHINE, N::kPowerKey, N::kBattPowerOff, 180},
    {HKEY_LOCAL_MACHINE, N::kPowerTimeoutsKey, N::kACSuspendTimeout, 0},
    {HKEY_LOCAL_MACHINE, N::kPowerTimeoutsKey, N::kBattSuspendTimeout, 300},
    {HKEY_LOCAL_MACHINE, N::kPowerTimeoutsKey, N::kACSuspend, 0},
    {HKEY_LOCAL_MACHINE, N::kPowerTimeoutsKey, N::kACResumingSuspendTimeout, 15},
    {HKEY_LOCAL_MACHINE, N::kPowerTimeoutsKey, N::kACSystemIdle, 300},
    {HKEY_LOCAL_MACHINE, N::kPowerTimeoutsKey, N::kACUserIdle, 60},
    {HKEY_LOCAL_MACHINE, N::kPowerTimeoutsKey, N::kBattSuspend, 300},
    {HKEY_LOCAL_MACHINE, N::kPowerTimeoutsKey, N::kBattResumingSuspendTimeout, 15},
    {HKEY_LOCAL_MACHINE, N::kPowerTimeoutsKey, N::kBattSystemIdle, 60},
    {HKEY_LOCAL_MACHINE, N::kPowerTimeoutsKey, N::kBattUserIdle, 30},
    {HKEY_LOCAL_MACHINE, N::kProximityKey, N::kProximityDetectStatus, 0},
    {HKEY_LOCAL_MACHINE, N::kUsbKey, N::kCableIn, 0},
    {HKEY_CURRENT_USER, N::kStateKey, N::kStart, 1},
    {HKEY_CURRENT_USER, N::kStateKey, N::kTimeout, 45},
    {HKEY_CURRENT_USER, N::kStateKey, N::kHomeTabIsActive, 1},
    {HKEY_CURRENT_USER, N::kStateKey, N::kCellMinimumTimeout, 300},
};

// The clock's alarm: 07:00 (minute 420, little-endian), Monday to Friday.
const BYTE kAlarmTime[] = {0xA4, 0x01};
const BYTE kAlarmDays[] = {0x1F};


// The folder of the running zrvdevice: the tools were built beside it.
std::string OwnFolder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.parent_path().string();
}

// Copied, not linked: the census tells device processes by their executable's
// path. Staged beside its place first, put in place when the device is whole.
bool Stage(const std::string& from, const std::string& to, std::string* why) {
  std::error_code ec;
  std::string tmp = to + ".new";
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(tmp, fs::perms(0755), ec);
  if (ec) {
    *why = "cannot install " + to + ": " + ec.message();
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

bool Commit(const std::string& to, std::string* why) {
  std::error_code ec;
  fs::rename(to + ".new", to, ec);
  if (ec) *why = "cannot install " + to + ": " + ec.message();
  return !ec;
}

}  // namespace

bool PopulateRegistry(const RegistryWriter& write) {
  for (const Number& n : kNumbers)
    if (!write(n.hive, n.key, n.name, REG_DWORD, DwordBytes(n.value))) return false;
  return write(HKEY_LOCAL_MACHINE, N::kClockKey, N::kAlarmTime, REG_BINARY,
               std::vector<BYTE>(std::begin(kAlarmTime), std::end(kAlarmTime))) &&
         write(HKEY_LOCAL_MACHINE, N::kClockKey, N::kAlarmDays, REG_BINARY,
               std::vector<BYTE>(std::begin(kAlarmDays), std::end(kAlarmDays)));
}

int InitDevice(Context& ctx, bool force, bool wine) {
  std::string device = ctx.DeviceOrFail();
  if (device.empty()) return ctx.exit;
  std::string db = host::DatabasePath(device);
  std::error_code ec;
  bool exists = fs::exists(db, ec);
  if (exists && !force)
    return ctx.Fail("a device exists at " + device + " (--force makes it new)");
  // Held until the new device is in place: a service or watch on the old store
  // would go on serving a deleted file.
  std::unique_ptr<Hold> hold;
  std::string why;
  if (exists && !(hold = Hold::Whole(device, &why)))
    return ctx.Fail("the device " + device + " is in use: " + why + "; stop it first");
  std::string bin = OwnFolder();
  const std::string tools[][2] = {{bin + "/zrvwatch", std::string(N::figure::kWatchFile)},
                                  {bin + "/zrvcell", std::string(N::figure::kCellFile)}};
  for (const auto& t : tools)
    if (bin.empty() || !fs::is_regular_file(t[0], ec))
      return ctx.Fail("cannot find " + t[0] + " (built beside zrvdevice)");

  // A failed init leaves the folder as it found it: what it made goes again.
  std::string root = host::RootPath(device);
  std::string windows = host::WindowsPath(device);
  std::string card = root + "/" + std::string(N::figure::kStorageCard);
  std::vector<std::string> made;  // folders new to this init, outermost first
  // A Wine device's file system is the prefix's.
  std::vector<std::string> folders{device};
  if (!wine) folders.insert(folders.end(), {root, windows, card});
  for (const std::string& folder : folders)
    if (!fs::exists(folder, ec)) made.push_back(folder);
  bool hadLib = fs::exists(device + "/lib", ec);  // a Wine device's clock library
  std::string fresh = db + ".new";
  auto dropFresh = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fresh + suffix, ec);
  };
  auto fail = [&](const std::string& message) {
    dropFresh();
    for (const auto& t : tools) fs::remove(windows + "/" + t[1] + ".new", ec);
    if (wine) {
      // What the prefix maker made; an old device (--force) is gone with it, so that no
      // half of either is left to be taken for a device.
      std::string ignored;
      wine::StopServer(device, &ignored);
      for (const std::string& path :
           {wine::PrefixPath(device), device + "/clock", wine::FontConfigPath(device),
            wine::FontRootPath(device), wine::KindPath(device)})
        fs::remove_all(path, ec);
      if (!hadLib) fs::remove_all(device + "/lib", ec);
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix, ec);
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove_all(*it, ec);
    return message.empty() ? ctx.exit : ctx.Fail(message);  // empty: reported already
  };
  if (wine) {
    fs::create_directories(device, ec);
  } else {
    fs::create_directories(windows, ec);
    if (!ec) fs::create_directories(card, ec);
  }
  if (ec) return fail("cannot make the device's folders in " + device + ": " + ec.message());
  for (const auto& t : tools)
    if (!wine && !Stage(t[0], windows + "/" + t[1], &why)) return fail(why);

  dropFresh();
  {
    std::unique_ptr<host::Store> store = host::Store::Create(fresh, &why);
    if (!store) return fail("cannot build the device's database: " + why);
    host::Registry reg(*store, [&store] { return host::DeviceNowMs(*store); });
    // A Wine device's registry and cards are the prefix's own.
    auto write = [&reg](HKEY hive, std::u16string_view key, std::u16string_view name, DWORD type,
                        const std::vector<BYTE>& data) {
      return reg.SetValue(hive, key, name, type, data) == ERROR_SUCCESS;
    };
    if ((!wine && (!PopulateRegistry(write) ||
                   !store->AddMountedFolder(
                       {std::string(N::figure::kStorageCard), std::nullopt, std::nullopt}))) ||
        !store->Checkpoint()) {
      why = store->LastError();
      store.reset();
      return fail("cannot build the device's database: " + why);
    }
  }  // checkpointed: the file alone holds the new device
  for (const auto& t : tools)
    if (!wine && !Commit(windows + "/" + t[1], &why)) return fail(why);
  std::error_code gone;
  fs::remove(wine::KindPath(device), gone);
  // The database comes last: a folder without one is no device, whatever an
  // init that failed or was killed left in it.
  if (wine && InitWinePrefix(ctx, device, bin, fresh) != 0) return fail("");
  // An old WAL must not be replayed into the new database.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(db + suffix, ec);
  std::error_code renamed;
  fs::rename(fresh, db, renamed);
  if (renamed) return fail("cannot put the new database in place: " + renamed.message());
  dropFresh();  // the emptied WAL of the new file
  if (wine) return 0;
  wine::StopServer(device, &why);
  fs::remove_all(wine::PrefixPath(device), gone);
  return 0;
}

void AddInitCommands(cli::App& app, Context& ctx) {
  auto force = std::make_shared<bool>(false);
  auto wine = std::make_shared<bool>(false);
  cli::App* init = app.add_subcommand(
      "init", "make a new device: a fresh handset's registry and figures, the root folders "
              "(\\windows, \\Storage Card) and the built tools installed in \\windows");
  init->add_flag("--force", *force, "replace an existing device");
  init->add_flag("--wine", *wine,
                 "a Wine device: the phone is a Wine prefix inside the device folder, with the "
                 "Windows build of the tools");
  init->callback([&ctx, force, wine] {
    std::error_code ec;
    if (InitDevice(ctx, *force, *wine) == 0)
      std::printf("a fresh %sdevice at %s\n", *wine ? "Wine " : "",
                  fs::absolute(ctx.Device(), ec).string().c_str());
  });
}

}  // namespace zrv::device
