#include "tests/device_kinds.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace zrv::test {

std::vector<DeviceKind> DeviceKinds() {
#ifdef ZRV_WINE_DEVICES
  return {DeviceKind::kHost, DeviceKind::kWine};
#else
  return {DeviceKind::kHost};
#endif
}

std::string KindName(DeviceKind kind) { return kind == DeviceKind::kWine ? "OnWine" : "OnHost"; }

std::vector<std::string> InitArgs(DeviceKind kind) {
  if (kind == DeviceKind::kWine) return {"init", "--wine"};
  return {"init"};
}

namespace {
// The Wine device every fresh one is copied from, made at first use.
const std::string* WineTemplate() {
  static std::unique_ptr<ScratchDevice> made;
  static bool tried = false;
  if (!tried) {
    tried = true;
    auto dev = std::make_unique<ScratchDevice>("wine-template");
    RunResult r = dev->Run(InitArgs(DeviceKind::kWine));
    RunResult down = dev->Run({"shutdown"});
    if (r.code == 0 && down.code == 0)
      made = std::move(dev);
    else
      ADD_FAILURE() << "no Wine device: " << r.err << down.err;
  }
  return made ? &made->dir() : nullptr;
}
}  // namespace

bool MakeFresh(DeviceKind kind, const std::string& device) {
  if (kind == DeviceKind::kHost) {
    std::string err = device + ".init-err";
    std::string line = std::string(ZRV_BIN_DIR) + "/zrvdevice --device '" + device +
                       "' init >/dev/null 2>'" + err + "'";
    bool made = std::system(line.c_str()) == 0;
    EXPECT_TRUE(made) << line << ": " << ReadFile(err);
    std::filesystem::remove(err);
    return made;
  }
  const std::string* from = WineTemplate();
  if (!from) return false;
  std::error_code ec;
  std::filesystem::copy(*from, device,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::copy_symlinks,
                        ec);
  EXPECT_FALSE(ec) << "cannot copy the Wine device to " << device << ": " << ec.message();
  return !ec;
}

std::string RootOf(DeviceKind kind, const std::string& device) {
  return device + (kind == DeviceKind::kWine ? "/prefix/drive_c/device" : "/root");
}

void EndDevice(DeviceKind kind, const std::string& device) {
  if (kind != DeviceKind::kWine || !std::filesystem::exists(device + "/kind")) return;
  std::string line = std::string(ZRV_BIN_DIR) + "/zrvdevice --device '" + device +
                     "' shutdown >/dev/null 2>&1";
  EXPECT_EQ(std::system(line.c_str()), 0) << line;
}

}  // namespace zrv::test
