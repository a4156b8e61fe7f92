// Writes a host device as a registry file for a Wine device: the device's
// registry (both hives, every key and value in its own spelling), its figures
// under the device key, and its storage cards under the device key's Cards.
// Run on the build machine:
//   zrv_wine_registry DEVICE FILE.reg
// then import FILE.reg into the prefix (tools/make-prefix.sh does). The file
// is written by the same writer as `zrvdevice reg export`.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "device/access/device_access.h"
#include "device/formats/regfile.h"
#include "device/wine/wine_device.h"
#include "shared/bindings/device_names.h"
#include "shared/posix/device_dir.h"
#include "shared/posix/store.h"
#include "shared/text.h"

namespace {

using namespace zrv;

host::StoredValue Text(const std::string& name, const std::string& text) {
  host::StoredValue v;
  v.name = FromUtf8(name);
  v.type = REG_SZ;
  for (char16_t c : FromUtf8(text) + u'\0') {
    v.data.push_back(static_cast<BYTE>(c & 0xFF));
    v.data.push_back(static_cast<BYTE>(c >> 8));
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DEVICE FILE.reg\n", argv[0]);
    return 2;
  }
  std::string device = argv[1], why;
  std::unique_ptr<host::Store> store = host::Store::Open(host::DatabasePath(device), &why);
  if (!store) {
    std::fprintf(stderr, "%s: cannot read the device %s: %s\n", argv[0], device.c_str(),
                 why.c_str());
    return 1;
  }
  std::unique_ptr<device::DeviceAccess> access = device::HostAccess(*store, device);
  std::vector<device::regfile::Key> keys;
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::vector<device::DeviceAccess::TreeKey> tree;
    if (LONG rc = access->ListTree(hive, u"", &tree)) {
      std::fprintf(stderr, "%s: cannot read the registry of %s (error %ld)\n", argv[0],
                   device.c_str(), static_cast<long>(rc));
      return 1;
    }
    for (device::DeviceAccess::TreeKey& k : tree)
      if (!k.path.empty()) keys.push_back({hive, std::move(k.path), std::move(k.values)});
  }
  device::regfile::Key figures{HKEY_LOCAL_MACHINE, std::u16string(names::wine::kDeviceKey), {}};
  for (const host::FigureInfo& f : host::Figures()) {
    std::string value;
    // The clock, the tick count and memory are Wine's own.
    if (device::wine::FigureInPrefix(f.name) && host::GetFigure(*store, f.name, &value))
      figures.values.push_back(Text(std::string(f.name), value));
  }
  device::regfile::Key cards{
      HKEY_LOCAL_MACHINE,
      std::u16string(names::wine::kDeviceKey) + u"\\" + std::u16string(names::wine::kCards),
      {}};
  for (const host::MountedFolder& card : store->MountedFolders()) {
    std::string size;
    if (card.totalBytes && card.freeBytes)
      size = std::to_string(*card.totalBytes) + " " + std::to_string(*card.freeBytes);
    cards.values.push_back(Text(std::string(card.name), size));
  }
  keys.push_back(std::move(figures));
  keys.push_back(std::move(cards));
  std::ofstream file(argv[2], std::ios::binary);
  file << device::regfile::ToUtf16File(device::regfile::Format(keys));
  if (!file.flush()) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
