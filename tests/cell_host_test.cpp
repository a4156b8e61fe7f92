// The cell tool as the state tool starts it, on a host device, as real processes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <sys/wait.h>

#include "shared/names.h"
#include "shared/text.h"

namespace zrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CellHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zrvcell-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(Device("init"), 0);
  }
  void TearDown() override {
    WaitForCellTool();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs zrvdevice on this device; gives its exit code and its stdout.
  int Device(const std::string& args, std::string* out = nullptr) {
    std::string cmd = std::string(ZRV_BIN_DIR) + "/zrvdevice --device '" + dir_ + "' " + args;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return -1;
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, f) != nullptr) text += buf;
    int status = pclose(f);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (out != nullptr) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::optional<std::string> State(std::u16string_view name) {
    std::string out;
    if (Device("reg get 'HKCU\\" + ToUtf8(names::kStateKey) + "' " + ToUtf8(name), &out) != 0)
      return std::nullopt;
    return out;
  }
  void SetState(std::u16string_view name, const std::string& typeAndValue) {
    ASSERT_EQ(Device("reg set 'HKCU\\" + ToUtf8(names::kStateKey) + "' " + ToUtf8(name) + " " +
                     typeAndValue),
              0);
  }

  // A process running this device's installed cell tool.
  bool CellToolRuns() {
    fs::path exe = fs::path(dir_) / "root" / "windows" / std::string(names::figure::kCellFile);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      std::error_code linkError;
      fs::path target = fs::read_symlink(entry.path() / "exe", linkError);
      if (!linkError && target == exe) return true;
    }
    return false;
  }
  // The bound only keeps a broken tool from hanging the test.
  bool WaitForCellTool() {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (!CellToolRuns()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string dir_;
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetState(names::kCellMinimumTimeout, "dword 10");
    SetState(names::kCellNextStartLow, "dword 1");  // long past
    SetState(names::kCellNextStartHigh, "dword 1");
    if (c.stored) SetState(names::kCell, "sz " + *c.stored);  // a fresh device holds none

    ASSERT_EQ(Device("start " + ToUtf8(names::kAppRunAtTime)), 0);
    EXPECT_NE(State(names::kCellNextStartLow), std::optional<std::string>("1"));  // it was due
    ASSERT_TRUE(WaitForCellTool());
    EXPECT_EQ(State(names::kCell), std::optional<std::string>(c.after));
  }
}

}  // namespace
}  // namespace zrv
