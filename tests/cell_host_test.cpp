// The cell tool as the state tool starts it, on a host device, as real processes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/text.h"
#include "tests/host_device.h"
#include "tests/wait.h"

namespace zrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Works on the device from outside: values go in and come out through the reg command, and the end
// of the cell tool is seen in /proc, since another process starts it and the test has no handle on
// it.
class CellHostTest : public test::FreshDeviceTest {
 protected:
  CellHostTest() : FreshDeviceTest("zrvcell-host") {}
  void TearDown() override { WaitForCellTool(); }

  std::string StateKey() { return "HKCU\\" + ToUtf8(names::kStateKey); }
  std::optional<std::string> State(std::u16string_view name) {
    test::RunResult r = dev_.Run({"reg", "get", StateKey(), ToUtf8(name)});
    if (r.code != 0) return std::nullopt;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  void SetState(std::u16string_view name, const std::string& type, const std::string& value) {
    ASSERT_EQ(dev_.Run({"reg", "set", StateKey(), ToUtf8(name), type, value}).code, 0);
  }

  // A process running this device's installed cell tool.
  bool CellToolRuns() {
    // The whole path is compared, not the file name, so another device's cell tool running at the
    // same time is not mistaken for this one.
    fs::path exe = fs::path(dev_.dir()) / "root" / "windows" / std::string(names::figure::kCellFile);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::error_code linkError;
      // Entries that are no process, or whose process ended meanwhile, have no readable link and
      // are passed over.
      fs::path target = fs::read_symlink(entry.path() / "exe", linkError);
      if (!linkError && target == exe) return true;
    }
    return false;
  }
  bool WaitForCellTool() { return test::Eventually([&] { return !CellToolRuns(); }, 10s, 10ms); }
};

TEST_F(CellHostTest, DueRefreshPublishesTheCell) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::string after;
  } cases[] = {
      {"nothing stored", std::nullopt, "262-101-999"},
      {"stored text extends it", "262-101-999-7", "262-101-999-7"},
  };
  // The rows share one device and their order matters: the first needs the cell value still
  // absent, and leaves 262-101-999 behind for the second to overwrite.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetState(names::kCellMinimumTimeout, "dword", "10");
    // Both halves are non-zero, since a zero half counts as never scheduled and starts no cell
    // tool.
    SetState(names::kCellNextStartLow, "dword", "1");  // long past
    SetState(names::kCellNextStartHigh, "dword", "1");
    if (c.stored) SetState(names::kCell, "sz", *c.stored);  // a fresh device holds none

    ASSERT_EQ(dev_.Run({"start", ToUtf8(names::kAppRunAtTime)}).code, 0);
    EXPECT_NE(State(names::kCellNextStartLow), std::optional<std::string>("1"));  // it was due
    // The text is written by the other process, so it is read after that one has gone.
    ASSERT_TRUE(WaitForCellTool());
    EXPECT_EQ(State(names::kCell), std::optional<std::string>(c.after));
  }
}

}  // namespace
}  // namespace zrv
