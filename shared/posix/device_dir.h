// Where a host device lives and how its folder is laid out.
#pragma once

#include <string>

namespace zrv::host {

// `flag` (the --device argument, empty when not given), else ZRV_DEVICE, else
// $XDG_STATE_HOME/zrv/device, else ~/.local/state/zrv/device. Empty when none
// can be formed (no HOME).
std::string LocateDevice(const std::string& flag);

std::string DatabasePath(const std::string& device);  // D/device.db
// Whether D holds a device: its database is a regular file. Opening a missing
// database would make an empty one, so only `zrvdevice init` may.
bool DeviceExists(const std::string& device);
// What to say when it does not.
std::string NoDeviceMessage(const std::string& device);
std::string RootPath(const std::string& device);      // D/root
std::string WindowsPath(const std::string& device);   // D/root/windows
// D/processes: an entry for each process of the device (see host_process.h).
std::string ProcessesPath(const std::string& device);

}  // namespace zrv::host
