// zrvdevice's commands. Each file adds its own subcommands to the application;
// main.cpp calls every Add*Commands in turn. A subcommand's callback sets
// Context::exit: 0 done, 1 the thing asked for is missing, 2 an error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/posix/registry.h"
#include "shared/posix/store.h"

namespace zrv::device::cli {
class App;
}

namespace zrv::device {

namespace wine {
class Agent;
}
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
  // The host device's registry; nullptr after reporting, also on a Wine
  // device, whose registry only its agent reaches.
  host::Registry* OpenRegistry();
  // Whether the located device is a Wine device (device/wine_device.h).
  bool IsWine();
  // The agent of a Wine device, started on first use; nullptr after reporting.
  wine::Agent* OpenAgent();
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
  std::unique_ptr<host::Registry> registry_;
  std::unique_ptr<wine::Agent> agent_;
  std::unique_ptr<DeviceAccess> access_;
};

// What to say about a device whose store cannot be used.
std::string StoreMessage(const std::string& device, const std::string& why);

// A key argument ("HKCU\SOFTWARE\...", "HKEY_LOCAL_MACHINE\...", or a hive alone).
struct KeyArg {
  HKEY hive = 0;
  std::u16string path;
};
bool ParseKeyArg(std::string_view text, KeyArg* out, std::string* why);
// "HKCU" or "HKLM".
std::string_view HiveName(HKEY hive);
// An argument converted to UTF-16; false for text that is not valid UTF-8.
bool ArgText(std::string_view text, std::u16string* out);
// Unsigned decimal, no sign, no blanks.
bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t* out);

// --- Registry values as zrvdevice reads and shows them (device/values.cpp) ---
// A typed value as `reg set` takes it: dword N (unsigned, or negative as two's
// complement, or 0x and hex digits) | sz TEXT | binary HEX, the types also as
// REG_DWORD, REG_SZ, REG_BINARY; *why says what is wrong.
bool ParseTypedValue(std::string_view type, std::string_view value, DWORD* regType,
                     std::vector<BYTE>* data, std::string* why);
// The same for a number alone.
bool ParseDword(std::string_view text, DWORD* out);
// A warning when the tools read hive\path's value `name` in another form than
// `type` (a text where they read a number); empty when the type fits or the
// value is not one of the tools'.
std::string TypeWarning(HKEY hive, std::u16string_view path, std::u16string_view name, DWORD type);
// A value as `reg get` prints it: a REG_DWORD of 4 bytes as unsigned decimal,
// REG_SZ as its text, anything else as lowercase hex; *type gets "dword",
// "sz" or "binary".
std::string FormatValue(const host::StoredValue& v, std::string* type = nullptr);
// A number's 4 bytes, and the number of data of exactly 4 bytes.
std::vector<BYTE> DwordBytes(DWORD v);
std::optional<DWORD> DwordOf(const std::vector<BYTE>& data);
// REG_SZ data as UTF-8, up to its terminator.
std::string TextOf(const std::vector<BYTE>& data);
// "HH:MM:SS" of a clock stamp (hour * 10000 + minute * 100 + second).
std::string StampText(DWORD stamp);

// Writes the registry of a fresh handset, one value at a time; false when a
// write failed.
using RegistryWriter = std::function<bool(HKEY hive, std::u16string_view key,
                                          std::u16string_view name, DWORD type,
                                          const std::vector<BYTE>& data)>;
bool PopulateRegistry(const RegistryWriter& write);

// Makes a fresh device in the context's device folder; an existing one is
// replaced only with `force`; `wine` makes a Wine device. 0, or the exit code
// after reporting the error.
int InitDevice(Context& ctx, bool force, bool wine = false);
// The Wine part of init --wine (device/wine_init.cpp), once the store is made.
int InitWinePrefix(Context& ctx, const std::string& device, const std::string& bin);

// "YYYY-MM-DD HH:MM:SS.mmm" of a device time.
std::string FullTime(host::LocalMs t);

void AddInitCommands(cli::App& app, Context& ctx);
void AddStatusCommands(cli::App& app, Context& ctx);
void AddLogCommands(cli::App& app, Context& ctx);
void AddRegCommands(cli::App& app, Context& ctx);
void AddFigureCommands(cli::App& app, Context& ctx);
void AddStartCommands(cli::App& app, Context& ctx);
void AddListCommands(cli::App& app, Context& ctx);
void AddCardCommands(cli::App& app, Context& ctx);
void AddCheckCommands(cli::App& app, Context& ctx);
void AddWineCommands(cli::App& app, Context& ctx);

}  // namespace zrv::device
