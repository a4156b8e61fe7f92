// Host devices for the tests that run real processes: a scratch folder, and
// zrvdevice run on a device inside it the way scripts run it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zrv::host {
class Store;
}

namespace zrv::test {

// The state tool's key, as zrvdevice's reg commands name it.
inline constexpr const char* kState = "HKCU\\SOFTWARE\\HTC\\Manila";

// A new folder under the test's temporary folder, removed with all below it
// when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view label);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A whole host file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The texts of a device's journal, oldest first.
std::vector<std::string> JournalTexts(host::Store& store);

// Whether a system service runs for the device: it holds the service lock.
bool ServiceHolds(const std::string& device);

struct RunResult {
  int code = -1;  // -1: did not exit normally
  std::string out, err;
};

// The device folder "device" in a scratch folder; `Run({"init"})` makes the
// device. Output of each zrvdevice run goes to files of the scratch folder, so
// a program the run leaves behind cannot hold it up.
class ScratchDevice {
 public:
  explicit ScratchDevice(std::string_view label);
  ~ScratchDevice();

  const std::string& dir() const { return dir_; }
  // The scratch folder around the device, for the test's own files.
  const std::string& scratch() const { return scratch_.path(); }

  // zrvdevice --device DIR ARGS, started and left running (ZRV_DEVICE unset).
  struct Running {
    int pid = -1;
    std::string outPath, errPath;
  };
  Running Spawn(std::vector<std::string> args);
  // D/root/windows/PROGRAM ARGS with ZRV_DEVICE=D, as the system starts a tool.
  Running SpawnTool(const std::string& program, std::vector<std::string> args);
  RunResult RunTool(const std::string& program, std::vector<std::string> args) {
    return Wait(SpawnTool(program, std::move(args)));
  }
  // A command that every later run goes through (such as setpriv ...), empty for none.
  std::vector<std::string> wrapper;
  static RunResult Wait(const Running& run);
  RunResult Run(std::vector<std::string> args) { return Wait(Spawn(std::move(args))); }

  // What `reg get` prints, without its line break; empty when missing.
  std::string Get(const std::string& key, const std::string& name);
  // A run's stdout, a line an entry.
  std::vector<std::string> Lines(std::vector<std::string> args);

  // The device's store, opened at first use (after init); null, with a test
  // failure, when it cannot be opened.
  host::Store* store();
  // The texts of the device's journal, oldest first.
  std::vector<std::string> Journal();

 private:
  Running SpawnArgv(std::vector<std::string> argv, bool withDevice);
  ScratchDir scratch_;
  std::string dir_;
  int runs_ = 0;
  std::unique_ptr<host::Store> store_;
};

// A test that starts from a fresh device, made by `zrvdevice init`.
class FreshDeviceTest : public ::testing::Test {
 protected:
  explicit FreshDeviceTest(std::string_view label) : dev_(label) {}
  void SetUp() override { ASSERT_EQ(dev_.Run({"init"}).code, 0); }

  ScratchDevice dev_;
};

}  // namespace zrv::test
