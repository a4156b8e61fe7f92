// The snapshot run of real starts on a host device, driven through zrvdevice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/host_device.h"

namespace {

const char* const kState = "HKCU\\SOFTWARE\\HTC\\Manila";
const char* const kClock = "HKLM\\SOFTWARE\\Microsoft\\Clock\\0";

class SnapshotHostTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Device({"init"}).code, 0); }

  zrv::test::RunResult Device(std::vector<std::string> args) { return dev_.Run(std::move(args)); }
  std::string Get(const char* key, const char* name) { return dev_.Get(key, name); }
  std::vector<std::string> Lines(std::vector<std::string> args) {
    return dev_.Lines(std::move(args));
  }
  void Start() { ASSERT_EQ(Device({"start", "AppRunAtTime"}).code, 0); }

  zrv::test::ScratchDevice dev_{"snapshot-host"};
};

// hh:mm:ss of a clock stamp, plus seconds.
std::string StampPlus(const std::string& stamp, int seconds) {
  int v = std::stoi(stamp);
  int t = v / 10000 * 3600 + v / 100 % 100 * 60 + v % 100 + seconds;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t / 3600 % 24, t / 60 % 60, t % 60);
  return buf;
}

TEST_F(SnapshotHostTest, FreshDeviceRunsAndArrangesItsNextStarts) {
  ASSERT_EQ(Device({"set", "clock", "2026-12-22 10:00:00"}).code, 0);
  Start();
  EXPECT_EQ(Get(kState, "ZRVI.State.Version"), "1.08f");
  EXPECT_EQ(Get(kState, "ZRVI.State.ErrorDescription"), "#0 Surveillance Mode ActiveTab");
  EXPECT_EQ(Get(kState, "ZRVI.State.ErrorNumber"), "0");
  EXPECT_EQ(Get(kState, "ZRVI.State.Updated"), "1");
  EXPECT_EQ(Get(kState, "ZRVI.State.Start"), "1");
  EXPECT_EQ(Lines({"notifications"}).size(), 5u);

  // The timed start comes 45 s after the run's own clock (a second boundary
  // may fall inside the run).
  std::string last = Get(kState, "ZRVI.State.TimerLastStart");
  std::string next = Get(kState, "ZRVI.State.TimerNextStart");
  ASSERT_FALSE(last.empty());
  ASSERT_FALSE(next.empty());
  EXPECT_TRUE(StampPlus(last, 45) == StampPlus(next, 0) ||
              StampPlus(last, 46) == StampPlus(next, 0))
      << last << " " << next;
  EXPECT_EQ(Lines({"timers"}), (std::vector<std::string>{"at 2026-12-22 " + StampPlus(next, 0) +
                                                             " \\windows\\zrvwatch.exe",
                                                         "event 11 \\windows\\zrvwatch.exe"}));

  // The card of a fresh device is found and remembered.
  EXPECT_EQ(Get(kState, "ZRV.Misc.SDCardName"), "Storage Card");
  EXPECT_NE(Get(kState, "ZRVI.State.Storage.TotalSDStorage"), "0");
  EXPECT_NE(Get(kState, "ZRVI.State.Storage.TotalSDStorage"), "");
}

TEST_F(SnapshotHostTest, SwitchedOffLeavesOnlyTheBatteryNotification) {
  Start();
  ASSERT_EQ(Device({"reg", "set", kState, "ZRVI.State.Start", "dword", "0"}).code, 0);
  Start();
  auto notes = Lines({"notifications"});
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("zrvwatchBattnotify\t")) << notes[0];
  EXPECT_TRUE(Lines({"timers"}).empty());
  EXPECT_EQ(Get(kState, "ZRVI.State.Start"), "0");
}

TEST_F(SnapshotHostTest, AlarmCountdown) {
  ASSERT_EQ(Device({"reg", "set", kClock, "AlarmTime", "binary", "c201"}).code, 0);
  ASSERT_EQ(Device({"reg", "set", kClock, "AlarmDays", "binary", "01"}).code, 0);
  struct Case {
    const char* clock;  // 2026-12-21 is a Monday
    const char* countdown;
  } cases[] = {{"2026-12-21 06:00:59", "01:30"}, {"2026-12-21 07:31:00", "--:--"}};
  for (const auto& c : cases) {
    // The device clock runs on: a run that began in a later second than the
    // one set is tried again.
    std::string stamp = std::string(c.clock + 11, 8);
    stamp.erase(std::remove(stamp.begin(), stamp.end(), ':'), stamp.end());
    for (int attempt = 0; attempt < 3; ++attempt) {
      ASSERT_EQ(Device({"set", "clock", c.clock}).code, 0);
      Start();
      if (Get(kState, "ZRVI.State.TimerLastStart") == std::to_string(std::stoi(stamp))) break;
    }
    EXPECT_EQ(Get(kState, "ZRVI.State.Misc.TimeToNextAlarm"), c.countdown) << c.clock;
  }
}

}  // namespace
