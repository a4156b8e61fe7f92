// zrvdevice's commands. Each file adds its own subcommands to the application;
// main.cpp calls every Add*Commands in turn. A subcommand's callback sets
// Context::exit: 0 done, 1 the thing asked for is missing, 2 an error.
#pragma once

#include <filesystem>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "device/access/context.h"
#include "device/formats/values.h"

namespace zrv::device::cli {
class App;
}

namespace zrv::device {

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
// The Wine part of init --wine (init_wine.cpp), once the new store is made at
// `storePath`, before it is put in place.
int InitWinePrefix(Context& ctx, const std::string& device, const std::string& bin,
                   const std::string& storePath);

// A log of the state tool, found under the device's root.
struct LogFile {
  std::string host;    // path on the host
  std::string device;  // \CARD\zrvwatchLOG\NAME
  std::filesystem::file_time_type written;
};
// Every log of every folder of the root, oldest first.
std::vector<LogFile> FindLogs(const std::string& root);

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
void AddServiceCommands(cli::App& app, Context& ctx);
void AddScenarioCommands(cli::App& app, Context& ctx);
void AddDemoCommands(cli::App& app, Context& ctx);

}  // namespace zrv::device
