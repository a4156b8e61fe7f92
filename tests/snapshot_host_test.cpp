// The snapshot run of real starts on a host device, driven through zrvdevice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/host_device.h"

namespace {

using zrv::test::kState;
const char* const kClock = "HKLM\\SOFTWARE\\Microsoft\\Clock\\0";

class SnapshotHostTest : public zrv::test::FreshDeviceTest {
 protected:
  SnapshotHostTest() : FreshDeviceTest("snapshot-host") {}
  void Start() { ASSERT_EQ(dev_.Run({"start", "AppRunAtTime"}).code, 0); }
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
  ASSERT_EQ(dev_.Run({"set", "clock", "2026-12-22 10:00:00"}).code, 0);
  Start();
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.Version"), "1.08f");
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.ErrorDescription"), "#0 Surveillance Mode ActiveTab");
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.ErrorNumber"), "0");
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.Updated"), "1");
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.Start"), "1");
  EXPECT_EQ(dev_.Lines({"notifications"}).size(), 5u);

  // The timed start comes 45 s after the run's own clock (a second boundary
  // may fall inside the run).
  std::string last = dev_.Get(kState, "ZRVI.State.TimerLastStart");
  std::string next = dev_.Get(kState, "ZRVI.State.TimerNextStart");
  ASSERT_FALSE(last.empty());
  ASSERT_FALSE(next.empty());
  EXPECT_TRUE(StampPlus(last, 45) == StampPlus(next, 0) ||
              StampPlus(last, 46) == StampPlus(next, 0))
      << last << " " << next;
  EXPECT_EQ(dev_.Lines({"timers"}), (std::vector<std::string>{"at 2026-12-22 " + StampPlus(next, 0) +
                                                             " \\windows\\zrvwatch.exe",
                                                         "event 11 \\windows\\zrvwatch.exe"}));

  // The card of a fresh device is found and remembered.
  EXPECT_EQ(dev_.Get(kState, "ZRV.Misc.SDCardName"), "Storage Card");
  EXPECT_NE(dev_.Get(kState, "ZRVI.State.Storage.TotalSDStorage"), "0");
  EXPECT_NE(dev_.Get(kState, "ZRVI.State.Storage.TotalSDStorage"), "");
}

TEST_F(SnapshotHostTest, SwitchedOffLeavesOnlyTheBatteryNotification) {
  Start();
  ASSERT_EQ(dev_.Run({"reg", "set", kState, "ZRVI.State.Start", "dword", "0"}).code, 0);
  Start();
  auto notes = dev_.Lines({"notifications"});
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("zrvwatchBattnotify\t")) << notes[0];
  EXPECT_TRUE(dev_.Lines({"timers"}).empty());
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.Start"), "0");
}

TEST_F(SnapshotHostTest, AlarmCountdown) {
  ASSERT_EQ(dev_.Run({"reg", "set", kClock, "AlarmTime", "binary", "c201"}).code, 0);
  ASSERT_EQ(dev_.Run({"reg", "set", kClock, "AlarmDays", "binary", "01"}).code, 0);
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
      ASSERT_EQ(dev_.Run({"set", "clock", c.clock}).code, 0);
      Start();
      if (dev_.Get(kState, "ZRVI.State.TimerLastStart") == std::to_string(std::stoi(stamp))) break;
    }
    EXPECT_EQ(dev_.Get(kState, "ZRVI.State.Misc.TimeToNextAlarm"), c.countdown) << c.clock;
  }
}

}  // namespace
