/*
 * Runs the battery step on a fresh device for each row of a table and compares what it publishes,
 * the cable value and the registered notification. Charging follows the Main value: 2 and 6 count,
 * 0 and 5 do not. Full needs line status 1 and either no charging or 100 percent, so 40 percent on
 * external power still gives 1. Only external power without charging writes 2 to the cable value
 * and registers the watch, and both need the USB key.
 */
#include <gtest/gtest.h>

#include "shared/names.h"
#include "tests/step_fixture.h"
#include "zrvwatch/steps.h"

namespace zrv::watch {
namespace {

namespace n = names;

TEST(BatteryTest, PowerSourceChargingAndFull) {
  using V = std::optional<DWORD>;
  constexpr V none = std::nullopt;
  struct Case {
    const char* what;
    V main;
    bool batteryKey, usbKey;
    BYTE ac, percent;
    V full, charging, acPower, cableIn;
    bool watched;
  } cases[] = {
      {"charging, full", 2, true, true, 1, 100, 1, 1, 1, 0, false},
      {"charging, not full", 2, true, true, 1, 99, 0, 1, 1, 0, false},
      {"charging on battery", 2, true, true, 0, 100, 0, 1, 0, 0, false},
      {"external power, not charging", 0, true, true, 1, 40, 1, 0, 1, 2, true},
      {"on battery", 0, true, true, 0, 80, 0, 0, 0, 0, false},
      {"status 255", 0, true, true, 255, 100, 0, 0, 255, 0, false},
      {"Main 6 is charging", 6, true, true, 1, 50, 0, 1, 1, 0, false},
      {"Main 5 is not", 5, true, true, 0, 50, 0, 0, 0, 0, false},
      {"Main missing", none, true, true, 1, 50, none, none, none, 0, false},
      {"battery key missing", none, false, true, 1, 50, none, none, none, 0, false},
      {"USB key missing", 0, true, false, 1, 50, 1, 0, 1, none, false},
  };
  for (const auto& c : cases) {
    test::StepRun t;
    auto& d = t.d;
    if (c.batteryKey) d.CreateKey(HKEY_LOCAL_MACHINE, n::kBatteryKey);
    if (c.main) d.SetNumber(HKEY_LOCAL_MACHINE, n::kBatteryKey, n::kBatteryMain, *c.main);
    // Starts at 0, so a 2 afterwards is the step's own write; without the key the value must still
    // be absent.
    if (c.usbKey) d.SetNumber(HKEY_LOCAL_MACHINE, n::kUsbKey, n::kCableIn, 0);
    d.RegistryNotifyApp(HKEY_LOCAL_MACHINE, n::kUsbKeyWatched, n::kCableIn, n::kCableNotify,
                        n::kSelfPath, {}, {}, 0, 0, nullptr);  // left by an earlier run
    t.s.SelfPath = n::kSelfPath;
    t.s.AcLineStatus = c.ac;
    t.s.PowerStatus.ACLineStatus = c.ac;
    t.s.PowerStatus.BatteryLifePercent = c.percent;
    t.Begin(false);
    Battery(d, t.s);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(d.State(n::kBatteryFull), c.full);
    EXPECT_EQ(d.State(n::kBatteryCharging), c.charging);
    EXPECT_EQ(d.State(n::kBatteryACPower), c.acPower);
    EXPECT_EQ(d.Number(HKEY_LOCAL_MACHINE, n::kUsbKey, n::kCableIn), c.cableIn);
    auto journal = d.Journal();
    ASSERT_FALSE(journal.empty());
    // The old registration goes before any other journaled call, so a watch found at the end was
    // made by this run.
    EXPECT_EQ(journal.front(), "RegistryStopNotification zrvwatchCablenotify");
    auto notes = d.Notifications();
    ASSERT_EQ(notes.size(), c.watched ? 1u : 0u);
    if (c.watched) {
      EXPECT_EQ(notes[0].subKey, n::kUsbKeyWatched);
      EXPECT_EQ(notes[0].value, n::kCableIn);
      EXPECT_EQ(notes[0].app, n::kSelfPath);
    }
    // The full value is committed at once; the others wait for the run driver.
    if (c.full) {
      // Rows that expect 0 come here too, since their optional holds a value.
      auto lines = d.JournalLines({"RegSetValueExW ZRVI.State.Battery.Full", "RegFlushKey"});
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[1], "RegFlushKey HKCU\\SOFTWARE\\HTC\\Manila");
    }
  }
}

}  // namespace
}  // namespace zrv::watch
