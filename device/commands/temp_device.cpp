/*
 * Makes a device under a uniquely named folder and takes both away on destruction; folder_ is set
 * before InitDevice runs, so a start that fails halfway is still cleaned up.
 */
#include "device/commands/temp_device.h"

#include <ftw.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device/commands/commands.h"
#include "device/access/device_access.h"

namespace zrv::device {

namespace {
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }
void RemoveTree(const std::string& folder) {
  // FTW_DEPTH hands over a folder's contents before the folder, since remove fails on one that is
  // not empty; FTW_PHYS has a symbolic link removed itself, not followed out of the tree.
  nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}
}  // namespace

TempDevice::~TempDevice() {
  if (folder_.empty() || keep_) return;
  std::string why;
  EndDevice(device_, &why);  // nothing of it stays running
  RemoveTree(folder_);
}

bool TempDevice::Make(std::string* why, bool wine) {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/zrv-device-XXXXXX";
  if (!mkdtemp(folder.data())) {
    *why = "cannot make a temporary folder: " + std::string(std::strerror(errno));
    return false;
  }
  folder_ = folder;
  device_ = folder + "/phone";
  Context init;
  init.deviceFlag = device_;
  if (InitDevice(init, false, wine) != 0) {
    *why = "cannot make a fresh device in " + folder;
    return false;
  }
  return true;
}

}  // namespace zrv::device
