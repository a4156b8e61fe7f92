/*
 * Checks the display step: where it reads the display value, what it publishes, when it marks the
 * lock and how it sets the proximity sensor. A test seeds the registry and the run state, calls
 * Run, then reads the registry, the run state, the journal and the trace. Registry contents carry
 * over from one Run to the next within a test, which the stored-source checks need.
 */
#include <gtest/gtest.h>

#include "shared/names.h"
#include "tests/step_fixture.h"
#include "zrvwatch/steps.h"

namespace zrv::watch {
namespace {

namespace n = names;
using test::U8;

struct DisplayTest : ::testing::Test, test::StepRun {
  void SetUp() override {
    // The step writes 0 or 1 in these tests, so a 7 read later means the sensor was left alone.
    d.SetNumber(HKEY_LOCAL_MACHINE, n::kPhoneKey, n::kPSensorStatus, 7);
  }
  void Run() {
    // Reset comes first so that the fields Prepare sets are not lost, and they must stand before
    // the step starts.
    Reset();
    Prepare(s);
    Begin();
    Display(d, s);
  }
  std::optional<DWORD> Sensor() {
    return d.Number(HKEY_LOCAL_MACHINE, n::kPhoneKey, n::kPSensorStatus);
  }
  void SetDisplay(DWORD v) {
    d.SetNumber(HKEY_LOCAL_MACHINE, n::kDisplayKeyHKLM, n::kDispOnValue, v);
  }
  std::function<void(RunState&)> Prepare = [](RunState&) {};
};

TEST_F(DisplayTest, FirstRunFindsAndStoresTheSourceAndTheNextDoesNotProbe) {
  SetDisplay(1);
  Run();
  EXPECT_EQ(d.State(n::kKeyHKLMDispOn), 1u);
  EXPECT_EQ(d.StateText(n::kKeySubDispOn), u"\\Drivers\\Display");
  EXPECT_EQ(d.StateText(n::kKeySubValueDispOnRead), u"DispOn");
  // Written with one spelling, read with the other.
  EXPECT_EQ(d.JournalLines("RegSetValueExW ZRVI.State.KeySubValueDispOn ").size(), 1u);
  // Sixteen characters and the terminator, two bytes each: 17 * 2 = 34.
  EXPECT_EQ(d.Binary(HKEY_CURRENT_USER, n::kStateKey, n::kKeySubDispOn)->size(), 34u);
  EXPECT_TRUE(s.DisplaySourceFound);
  EXPECT_FALSE(s.DisplaySourceStored);
  EXPECT_EQ(d.State(n::kDispOn), 1u);

  Run();
  EXPECT_TRUE(s.DisplaySourceStored);
  EXPECT_EQ(d.JournalLines("RegQueryValueExW ZRVI.State.KeySubValueDispon").size(), 1u);
  // Probing opens the key without the leading backslash and the stored source has it, so the
  // journal tells a probe from a plain read.
  EXPECT_TRUE(d.JournalLines("RegOpenKeyExW HKLM Drivers\\Display").empty());
  EXPECT_EQ(d.JournalLines("RegOpenKeyExW HKLM \\Drivers\\Display").size(), 1u);
  EXPECT_TRUE(d.JournalLines("RegSetValueExW ZRVI.State.KeySub").empty());
}

TEST_F(DisplayTest, BacklightKeyIsTheSecondSource) {
  d.SetNumber(HKEY_CURRENT_USER, n::kDisplayKeyHKCU, n::kDispOnValue, 0);
  Run();
  EXPECT_EQ(d.State(n::kKeyHKLMDispOn), 0u);
  EXPECT_EQ(d.StateText(n::kKeySubDispOn), u"\\ControlPanel\\BackLight");
  // 23 characters and the terminator make 48 bytes; the value name below has 6 and makes 14.
  EXPECT_EQ(d.Binary(HKEY_CURRENT_USER, n::kStateKey, n::kKeySubDispOn)->size(), 48u);
  EXPECT_EQ(d.Binary(HKEY_CURRENT_USER, n::kStateKey, n::kKeySubValueDispOnWrite)->size(), 14u);
  EXPECT_EQ(d.State(n::kDispOn), 0u);
}

// A stored source is used only if its path has at least 6 characters and its value name at least 3
// and is short enough to read; otherwise the probe replaces it. The last row sits on both lower
// limits and is kept though its key does not exist.
TEST_F(DisplayTest, UnusableStoredSourceIsProbedAgain) {
  struct Case {
    std::u16string subKey, valueName;
    bool probes;
  } cases[] = {
      {u"\\Abcd", u"DispOn", true},     // 5 characters
      {u"\\Drivers\\Display", u"Di", true},
      {u"\\Drivers\\Display", std::u16string(50, u'x'), true},  // too long to read
      {u"\\Abcde", u"Dis", false},
  };
  SetDisplay(1);
  for (const auto& c : cases) {
    d.SetState(n::kKeyHKLMDispOn, 1);
    d.SetStateText(n::kKeySubDispOn, c.subKey);
    d.SetStateText(n::kKeySubValueDispOnWrite, c.valueName);
    Run();
    SCOPED_TRACE(U8(c.subKey) + " " + U8(c.valueName));
    EXPECT_EQ(!d.JournalLines("RegOpenKeyExW HKLM Drivers\\Display").empty(), c.probes);
    EXPECT_EQ(d.StateText(n::kKeySubDispOn), c.probes ? u"\\Drivers\\Display" : c.subKey);
  }
}

// Backlight states 0 and 1 count as on, 2 to 4 as off; no state, or -1, counts as on and so marks
// no lock. State 3, for example, publishes 0, sets the mark and adds both optional trace lines.
TEST_F(DisplayTest, WithoutADisplayValueTheBacklightDecides) {
  struct Case {
    std::optional<CEDEVICE_POWER_STATE> state;
    DWORD powerOn;
  } cases[] = {{0, 1}, {1, 1}, {2, 0}, {3, 0}, {4, 0}, {std::nullopt, 1}, {-1, 1}};
  d.CreateKey(HKEY_LOCAL_MACHINE, n::kDisplayKeyHKLM);  // the key, but no value
  d.SetState(n::kKeyHKLMDispOn, 1);
  d.SetStateText(n::kKeySubDispOn, n::kDisplaySubKeyHKLM);
  d.SetStateText(n::kKeySubValueDispOnWrite, n::kDispOnValue);
  d.SetState(n::kWaitingForLock, 1234);
  Prepare = [](RunState& r) { r.LockOnDisplayOff = 1; };
  for (const auto& c : cases) {
    d.backlight = c.state;
    Run();
    SCOPED_TRACE(c.state.value_or(99));
    EXPECT_EQ(d.State(n::kDispPowerOn), c.powerOn);
    EXPECT_FALSE(d.State(n::kDispOn));
    EXPECT_EQ(d.State(n::kWaitingForLock), 1234u);  // not touched in this branch
    EXPECT_EQ(s.LockMark, c.powerOn ? 0u : 1u);
    std::string expect = "\nNO DispOn found\n";
    if (!c.powerOn) expect += "\nPowerStateDisplay off\n";
    expect += "0 proximitySensor set\n";  // no proximity setting asks for it
    if (!c.powerOn) expect += "\nis 2 Lock too\n";
    expect += std::to_string(c.powerOn) + " powerStateDisplayOn value\n";
    EXPECT_EQ(Trace(), expect);
  }
}

// The mark needs display 0, a non-zero LockOnDisplayOff, no active call and a home tab other than
// 2. Row {0, 1, 1, 1} has a call, so it gets no mark and the sensor keeps its 7.
TEST_F(DisplayTest, DisplayOffMarksTheLock) {
  struct Case {
    DWORD display, onDispOff, calls, homeTab;
    DWORD mark;
    bool sensorWritten;
  } cases[] = {
      {0, 1, 0, 1, 1, true}, {0, 2, 0, 0, 1, true}, {0, 1, 0, 2, 0, true},
      {0, 1, 1, 1, 0, false}, {1, 1, 1, 1, 0, false}, {0, 0, 0, 1, 0, true},
      {1, 1, 0, 1, 0, true},
  };
  for (const auto& c : cases) {
    SetDisplay(c.display);
    d.SetNumber(HKEY_LOCAL_MACHINE, n::kPhoneKey, n::kPSensorStatus, 7);
    Prepare = [&c](RunState& r) {
      r.LockOnDisplayOff = c.onDispOff;
      r.ActiveCallCount = c.calls;
      r.HomeTabState = c.homeTab;
    };
    Run();
    SCOPED_TRACE(::testing::Message() << c.display << c.onDispOff << c.calls << c.homeTab);
    EXPECT_EQ(s.LockMark, c.mark);
    EXPECT_EQ(Trace().find("\nlock is 2 activate\n") != std::string::npos, c.mark == 1);
    EXPECT_EQ(Sensor() != 7u, c.sensorWritten);
    EXPECT_EQ(s.DisplayPowerOn, c.display);
    EXPECT_FALSE(d.State(n::kDispPowerOn));
  }
}

// At home tab 2 either flag gives 1 unless the display is 0, and display 2 counts as on. At tab 1
// display 2 gives 0, while a relight of 1 gives 1 even with display 0.
TEST_F(DisplayTest, ProximitySwitch) {
  struct Case {
    DWORD homeTab;
    bool lockScreen, wanted;
    DWORD relight, display, sensor;
  } cases[] = {
      {2, true, true, 1, 0, 0},   {2, true, false, 0, 2, 1},  {2, false, true, 0, 1, 1},
      {2, false, false, 0, 1, 0}, {1, false, false, 0, 1, 0}, {1, false, true, 1, 0, 1},
      {1, false, true, 0, 1, 1},  {1, false, true, 0, 2, 0},  {0, false, true, 0, 0, 0},
      {3, false, true, 2, 1, 1},
  };
  for (const auto& c : cases) {
    SetDisplay(c.display);
    Prepare = [&c](RunState& r) {
      r.HomeTabState = c.homeTab;
      r.LockScreenProximity = c.lockScreen;
      r.ProximityWanted = c.wanted;
      r.ProximityRelight = c.relight;
    };
    Run();
    EXPECT_EQ(Sensor(), c.sensor) << c.homeTab << c.lockScreen << c.wanted << c.relight
                                  << c.display;
  }
}

TEST_F(DisplayTest, ReadableDisplayValueClearsTheWaitMarker) {
  SetDisplay(1);
  d.SetState(n::kWaitingForLock, 612000);
  Prepare = [](RunState& r) { r.WaitingForLockAtStart = 612000; };
  Run();
  EXPECT_EQ(d.State(n::kWaitingForLock), 0u);
  // Only the registry is cleared; the run state keeps the value it started with.
  EXPECT_EQ(s.WaitingForLockAtStart, 612000u);
}

// The stored source is well formed but its key is gone. Unlike a key without the value, this does
// not fall back to the backlight, and the 0 in the trace marks no lock.
TEST_F(DisplayTest, DisplayKeyMissingPublishesNothing) {
  d.SetState(n::kKeyHKLMDispOn, 1);
  d.SetStateText(n::kKeySubDispOn, u"\\Drivers\\Gone");
  d.SetStateText(n::kKeySubValueDispOnWrite, n::kDispOnValue);
  Prepare = [](RunState& r) { r.LockOnDisplayOff = 1; };
  Run();
  EXPECT_FALSE(d.State(n::kDispOn));
  EXPECT_FALSE(d.State(n::kDispPowerOn));
  EXPECT_EQ(Sensor(), 7u);
  EXPECT_EQ(s.LockMark, 0u);
  EXPECT_EQ(Trace(), "0 powerStateDisplayOn value\n");
}

// The sensor cannot be written without its key, but that does not end the step before the mark.
TEST_F(DisplayTest, PhoneKeyMissingStillDecidesTheLock) {
  d.DeleteKey(HKEY_LOCAL_MACHINE, n::kPhoneKey);
  SetDisplay(0);
  Prepare = [](RunState& r) { r.LockOnDisplayOff = 1; };
  Run();
  EXPECT_EQ(s.LockMark, 1u);
  EXPECT_TRUE(d.JournalLines("RegSetValueExW PSensorStatus").empty());
}

TEST_F(DisplayTest, NoSourceAnywhereFallsBackToTheBacklight) {
  d.backlight = 4;
  Run();
  EXPECT_FALSE(s.DisplaySourceFound);
  EXPECT_EQ(d.State(n::kDispPowerOn), 0u);
  EXPECT_FALSE(d.State(n::kKeyHKLMDispOn));
}

}  // namespace
}  // namespace zrv::watch
