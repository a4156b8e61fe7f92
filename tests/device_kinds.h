// The two kinds of device one table of zrvdevice cases runs on: the host
// device and a Wine device. A fresh Wine device is a copy of a template made
// once in the build tree (init --wine takes seconds; a copy a fraction of
// one), its wineserver ended before it is copied, so each copy starts a
// server of its own.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tests/host_device.h"

namespace zrv::test {

enum class DeviceKind { kHost, kWine };

// The kinds this build drives: a build without the Windows programs has only the host.
std::vector<DeviceKind> DeviceKinds();
// "OnHost" or "OnWine", for a test's name.
std::string KindName(DeviceKind kind);
inline void PrintTo(DeviceKind kind, std::ostream* out) { *out << KindName(kind); }

// init's arguments for the kind ({"init"} or {"init", "--wine"}).
std::vector<std::string> InitArgs(DeviceKind kind);
// Makes a fresh device of `kind` at the folder `device` (which must not hold
// one); false with a test failure.
bool MakeFresh(DeviceKind kind, const std::string& device);
// The device's root folder "\" on the host: D/root or the prefix's C:\device.
std::string RootOf(DeviceKind kind, const std::string& device);
// Ends what a device of the kind leaves running (a Wine device's wineserver).
void EndDevice(DeviceKind kind, const std::string& device);

// A table's case on a fresh device of the instance's kind; a Wine device's
// server ends with the case.
class EitherDeviceTest : public ::testing::TestWithParam<DeviceKind> {
 protected:
  EitherDeviceTest() : dev_("either") {}
  ~EitherDeviceTest() override { EndDevice(kind(), dev_.dir()); }
  DeviceKind kind() const { return GetParam(); }
  bool wine() const { return kind() == DeviceKind::kWine; }
  bool MakeFresh() { return zrv::test::MakeFresh(kind(), dev_.dir()); }
  std::string root() const { return RootOf(kind(), dev_.dir()); }
  RunResult Run(std::vector<std::string> args) { return dev_.Run(std::move(args)); }

  ScratchDevice dev_;
};

// A case that starts from a fresh device.
class FreshEitherDeviceTest : public EitherDeviceTest {
 protected:
  void SetUp() override { ASSERT_TRUE(MakeFresh()); }
};

#define ZRV_BOTH_DEVICES(suite)                                                       \
  INSTANTIATE_TEST_SUITE_P(, suite, ::testing::ValuesIn(::zrv::test::DeviceKinds()), \
                           [](const auto& kindInfo) { return ::zrv::test::KindName(kindInfo.param); })

// For a suite of cases that hold on the host device only: no Wine device is
// made for them, not even one to skip.
#define ZRV_HOST_DEVICE_ONLY(suite)                                                   \
  INSTANTIATE_TEST_SUITE_P(, suite, ::testing::Values(::zrv::test::DeviceKind::kHost), \
                           [](const auto& kindInfo) { return ::zrv::test::KindName(kindInfo.param); })

}  // namespace zrv::test
