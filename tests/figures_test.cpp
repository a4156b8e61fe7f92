/*
 * Checks what Figures puts into a device's published state, its log and its journal of API calls.
 * Each test seeds registry values on the test device or fields of the snapshot, calls Figures with
 * the device, the snapshot and the settings, then reads the results back from the device. State,
 * log and journal live on the fixture, so a second call within one test works on top of what the
 * first left behind.
 */
#include <gtest/gtest.h>

#include "shared/names.h"
#include "tests/snapshot_fixture.h"
#include "zrvwatch/snapshot.h"

namespace zrv::watch {
namespace {

namespace n = names;
using test::TestDevice;

struct FiguresTest : test::SnapshotStepTest<> {
  // Turns the figures flag on and takes the power status from the device. Tests that need other
  // battery readings therefore change s.PowerStatus after this has run.
  void SetUp() override {
    r.StartValue = 1;
    r.HomeTabFigures = true;
    s.PowerStatus = d.power;
  }
  // Writes a number under HKEY_LOCAL_MACHINE for whichever key is passed; the phone signal tests
  // use it too.
  void SetPower(std::u16string_view key, std::u16string_view name, DWORD v) {
    d.SetNumber(HKEY_LOCAL_MACHINE, key, name, v);
  }
  // An empty result means the name was not published, which differs from a published 0.
  std::optional<DWORD> State(std::u16string_view name) { return d.State(name); }
};

TEST_F(FiguresTest, UpTimeHoursAndText) {
  // Ticks are milliseconds and partial minutes are dropped, so 59999 still gives 00:00. The
  // largest tick, 4294967295, holds 1193 full hours with 167295 ms left, which is 2 whole minutes.
  // Hours are neither wrapped into days nor cut to two digits.
  struct Case {
    DWORD tick, hours;
    const char16_t* text;
  } cases[] = {
      {0, 0, u"00:00"},          {59999, 0, u"00:00"},     {60000, 0, u"00:01"},
      {3599999, 0, u"00:59"},    {36000000, 10, u"10:00"}, {0xFFFFFFFFu, 1193, u"1193:02"},
  };
  for (const auto& c : cases) {
    d.SetTick(c.tick);
    Figures(d, s, r);
    EXPECT_EQ(State(n::kUpTimeHours), c.hours) << c.tick;
    EXPECT_EQ(d.StateText(n::kUpTimeExact), c.text) << c.tick;
  }
}

TEST_F(FiguresTest, BatteryFiguresKeepTheirBitPattern) {
  LogOn();
  s.PowerStatus.BatteryLifePercent = 57;
  s.PowerStatus.BatteryCurrent = -120;
  s.PowerStatus.BatteryAverageCurrent = -110;
  s.PowerStatus.BatteryTemperature = -5;
  s.PowerStatus.BatteryVoltage = 3900;
  s.PowerStatus.BatterymAHourConsumed = 400;
  Figures(d, s, r);
  EXPECT_EQ(State(n::kBatteryLifePercent), 57u);
  // Negative readings are stored as the unsigned number with the same 32 bits: -120 becomes
  // 4294967296 - 120 = 0xFFFFFF88. The log prints the same reading with its sign.
  EXPECT_EQ(State(n::kBatteryCurrent), 0xFFFFFF88u);
  EXPECT_EQ(State(n::kBatteryAverageCurrent), static_cast<DWORD>(-110));
  EXPECT_EQ(State(n::kBatteryTemperature), static_cast<DWORD>(-5));
  EXPECT_EQ(State(n::kBatteryVoltage), 3900u);
  EXPECT_EQ(State(n::kBatteryHourConsumed), 400u);
  EXPECT_NE(LogText().find("57 LifePercent\n\n-120 mACurrent\n-110 mAAverageCurrent\n"
                           "400 mAHourConsumed\n"),
            std::string::npos)
      << LogText();
}

TEST_F(FiguresTest, MemoryInWholeMegabytesAndSignal) {
  d.memory.dwMemoryLoad = 42;
  d.memory.dwTotalPhys = 134217728;    // 128 MiB
  // One byte short of 48 MiB has to come out as 47, which rounding to nearest would miss.
  d.memory.dwAvailPhys = 50331648 - 1;  // just under 48 MiB
  SetPower(n::kPhoneKey, n::kSignalStrengthRaw, 73);
  Figures(d, s, r);
  EXPECT_EQ(State(n::kMemoryLoad), 42u);
  EXPECT_EQ(State(n::kMemoryTotal), 128u);
  EXPECT_EQ(State(n::kMemoryFree), 47u);
  EXPECT_EQ(State(n::kPhoneSignalStrength), 73u);
  // Published while the phone key is still open.
  EXPECT_EQ(d.JournalLines({"RegSetValueExW ZRVI.State.Phone.SignalStrength",
                            "RegCloseKey HKLM\\System\\State\\Phone"}),
            (std::vector<std::string>{"RegSetValueExW ZRVI.State.Phone.SignalStrength 73",
                                      "RegCloseKey HKLM\\System\\State\\Phone"}));
}

// The power source picks the set of time-outs; every nonzero status is external.
TEST_F(FiguresTest, TimeoutsFollowThePowerSource) {
  SetPower(n::kPowerKey, n::kScreenPowerOff, 60);
  SetPower(n::kPowerKey, n::kExtPowerOff, 600);
  SetPower(n::kPowerKey, n::kBattPowerOff, 180);
  SetPower(n::kPowerTimeoutsKey, n::kACSuspendTimeout, 900);
  SetPower(n::kPowerTimeoutsKey, n::kBattSuspendTimeout, 300);
  // State carries over between rows, so the second row proves that the battery figures 180 and 300
  // are overwritten.
  struct Case {
    DWORD ac, powerOff, suspend;
  } cases[] = {{0, 180, 300}, {1, 600, 900}, {255, 600, 900}};
  for (const auto& c : cases) {
    s.AcLineStatus = c.ac;
    Figures(d, s, r);
    EXPECT_EQ(State(n::kScreenOffTime), 60u);
    EXPECT_EQ(State(n::kPowerOffTimeout), c.powerOff) << c.ac;
    EXPECT_EQ(State(n::kSuspendTimeout), c.suspend) << c.ac;
  }
}

TEST_F(FiguresTest, LoggedOnlyValuesAreReadOnlyAfterScreenPowerOff) {
  LogOn();
  // Without this value the two logged-only values must not be queried, although both exist and
  // logging is on. The battery time-out does not depend on it and is still published.
  d.Delete(HKEY_LOCAL_MACHINE, n::kPowerKey, n::kScreenPowerOff);
  SetPower(n::kPowerKey, n::kDisableGwesPowerOff, 1);
  SetPower(n::kPowerKey, n::kWakeupPowerOff, 2);
  SetPower(n::kPowerKey, n::kBattPowerOff, 180);
  Figures(d, s, r);
  EXPECT_TRUE(d.JournalLines("RegQueryValueExW DisableGwesPowerOff").empty());
  EXPECT_TRUE(d.JournalLines("RegQueryValueExW WakeupPowerOff").empty());
  EXPECT_EQ(State(n::kPowerOffTimeout), 180u);
  EXPECT_FALSE(State(n::kScreenOffTime));
  EXPECT_NE(LogText().find("180 BattPowerOffTime\n"), std::string::npos);

  SetPower(n::kPowerKey, n::kScreenPowerOff, 60);
  SetPower(n::kPowerTimeoutsKey, n::kBattSuspendTimeout, 300);
  SetPower(n::kPowerTimeoutsKey, n::kBattSuspend, 20);
  SetPower(n::kPowerTimeoutsKey, n::kBattUserIdle, 40);
  // The expected log run has no lines for these two values, so they must be absent.
  d.Delete(HKEY_LOCAL_MACHINE, n::kPowerTimeoutsKey, n::kBattResumingSuspendTimeout);
  d.Delete(HKEY_LOCAL_MACHINE, n::kPowerTimeoutsKey, n::kBattSystemIdle);
  Figures(d, s, r);
  EXPECT_NE(LogText().find("60 ScreenOffTime\n1 DisableGwesPowerOff\n2 WakeupPowerOff\n"
                           "180 BattPowerOffTime\n300 BattSuspendTimeout\n20 BattSuspend\n"
                           "40 BattUserIdle\n"),
            std::string::npos)
      << LogText();
}

// The screen time-out is present here, so the missing log is what keeps these values from being
// queried.
TEST_F(FiguresTest, WithoutLogTheLoggedOnlyValuesAreNotRead) {
  SetPower(n::kPowerKey, n::kScreenPowerOff, 60);
  SetPower(n::kPowerTimeoutsKey, n::kBattSuspendTimeout, 300);
  Figures(d, s, r);
  EXPECT_TRUE(d.JournalLines("RegQueryValueExW DisableGwesPowerOff").empty());
  EXPECT_TRUE(d.JournalLines("RegQueryValueExW BattUserIdle").empty());
}

TEST_F(FiguresTest, FlagClearLeavesMemoryAndTimeoutsAlone) {
  r.HomeTabFigures = false;
  SetPower(n::kPowerKey, n::kScreenPowerOff, 60);
  SetPower(n::kPowerKey, n::kBattPowerOff, 180);
  SetPower(n::kPowerTimeoutsKey, n::kBattSuspendTimeout, 300);
  SetPower(n::kPhoneKey, n::kSignalStrengthRaw, 73);
  Figures(d, s, r);
  for (auto name : {n::kMemoryLoad, n::kMemoryTotal, n::kMemoryFree, n::kScreenOffTime,
                    n::kPowerOffTimeout, n::kSuspendTimeout})
    EXPECT_FALSE(State(name)) << test::U8(name);
  // With the flag clear the memory query itself is skipped, not just the publishing of its result.
  EXPECT_TRUE(d.JournalLines("GlobalMemoryStatus").empty());
  EXPECT_EQ(State(n::kPhoneSignalStrength), 73u);
  // These two check only that something was published; a value of 0 would pass.
  EXPECT_TRUE(State(n::kBatteryLifePercent));
  EXPECT_TRUE(State(n::kUpTimeHours));
}

TEST_F(FiguresTest, UnreadableValuesKeepWhatWasPublished) {
  // Distinct old values show that a failed read skips the write instead of publishing 0. Both
  // kinds of failure are covered: a missing key for signal and suspend, a missing value in the
  // power key for the screen.
  d.SetState(n::kPhoneSignalStrength, 11);
  d.SetState(n::kScreenOffTime, 12);
  d.SetState(n::kSuspendTimeout, 13);
  d.DeleteKey(HKEY_LOCAL_MACHINE, n::kPhoneKey);
  d.Delete(HKEY_LOCAL_MACHINE, n::kPowerKey, n::kScreenPowerOff);
  d.DeleteKey(HKEY_LOCAL_MACHINE, n::kPowerTimeoutsKey);
  Figures(d, s, r);
  EXPECT_EQ(State(n::kPhoneSignalStrength), 11u);
  EXPECT_EQ(State(n::kScreenOffTime), 12u);
  EXPECT_EQ(State(n::kSuspendTimeout), 13u);
}

}  // namespace
}  // namespace zrv::watch
