/*
 * Picks the host folder that stands for a device and derives the paths inside it by joining
 * strings. Only DeviceExists looks at the disk.
 */
#include "shared/posix/device_dir.h"

#include <sys/stat.h>

#include <cstdlib>

namespace zrv::host {

std::string LocateDevice(const std::string& flag) {
  if (!flag.empty()) return flag;
  const char* env = std::getenv("ZRV_DEVICE");
  // A variable that is set but empty counts as unset, and the next source is tried.
  if (env && *env) return env;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && *state) return std::string(state) + "/zrv/device";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.local/state/zrv/device";
  return {};
}

std::string DatabasePath(const std::string& device) { return device + "/device.db"; }
bool DeviceExists(const std::string& device) {
  struct stat st;
  // The empty test comes first, since an empty folder name would otherwise turn into "/device.db"
  // at the host's root.
  return !device.empty() && ::stat(DatabasePath(device).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string NoDeviceMessage(const std::string& device) {
  return "no device at " + device + " (zrvdevice init makes one)";
}

std::string RootPath(const std::string& device) { return device + "/root"; }
std::string WindowsPath(const std::string& device) { return device + "/root/windows"; }
std::string ProcessesPath(const std::string& device) { return device + "/processes"; }

}  // namespace zrv::host
