/*
 * Checks how NextRun chooses the delay until the next run and what it leaves behind: a start stamp
 * in HHMMSS form, a timed start, the cell time and the locked-call mark. A test puts settings into
 * the test device d and the run's s and r, calls NextRun, and reads the outcome back from the same
 * three. GoogleTest builds a new fixture for every test, but a table of cases shares one device,
 * so the loops reset the inputs they vary.
 */
#include <gtest/gtest.h>

#include "shared/names.h"
#include "shared/text.h"
#include "tests/snapshot_fixture.h"
#include "zrvwatch/snapshot.h"

namespace zrv::watch {
namespace {

namespace n = names;
using test::TestDevice;

// The baseline is 10:00:00, no active call, a 45 s timeout, the home tab out of view and start
// mode 1. Tests change only what they are about, and Interval() relies on that clock.
struct NextRunTest : test::SnapshotStepTest<> {
  void SetUp() override {
    d.SetClock(2024, 1, 1, 10, 0, 0);
    d.SetNumber(HKEY_LOCAL_MACHINE, n::kPhoneKey, n::kActiveCallCount, 0);
    d.SetState(n::kTimeout, 45);
    d.SetState(n::kHomeTabIsActive, 0);
    s.SelfPath = n::kSelfPath;
    r.StartValue = 1;
  }
  // The interval the run chose, read back from the published stamp (from 10:00:00).
  DWORD Interval() {
    // The stamp is decimal HHMMSS, so 100555 gives 0 hours, 5 minutes and 55 seconds, which is
    // 355. A missing stamp becomes 0, and the unsigned 0 - 10 then wraps to a huge value that
    // matches no expected interval.
    DWORD stamp = d.State(n::kTimerNextStart).value_or(0);
    return (stamp / 10000 - 10) * 3600 + stamp / 100 % 100 * 60 + stamp % 100;
  }
};

// With external power the idle time is divided by 10 (3550 to 355) and "resuming" halves that to
// 177, while "backlightoff" doubles the timeout instead (45 to 90). On battery, "screenoff" gives
// a half, "backlightoff" a fifth and "unattended" two thirds. The 3551 row pins the rounding: 3551
// / 3 * 2 is 2366, whereas multiplying first would give 2367. A timeout longer than the derived
// value wins, as with 4000 over 3550.
TEST_F(NextRunTest, DerivedIntervalByPowerSourceAndClass) {
  struct Case {
    DWORD ac;
    std::optional<std::u16string> powerState;  // none: the call fails
    DWORD idle, timeout, interval;
  } cases[] = {
      {1, u"on", 3550, 45, 355},
      {1, u"unattended", 3550, 45, 355},
      {1, u"resuming", 3550, 45, 177},
      {1, u"screenoff", 3550, 45, 355},
      {1, u"backlightoff", 3550, 45, 90},
      {255, u"backlightoff", 3550, 45, 90},
      {1, u"on", 100, 45, 45},  // derived 10 never shortens
      {1, std::nullopt, 3550, 45, 355},
      {0, u"unattended", 3551, 45, 2366},
      {0, u"unattended", 3550, 45, 2366},
      {0, u"resuming", 3550, 45, 3550},
      {0, u"screenoff", 3550, 45, 1775},
      {0, u"backlightoff", 3550, 45, 710},
      {0, u"on", 3550, 45, 3550},
      {0, std::nullopt, 3550, 45, 3550},
      {0, u"resuming screenoff", 3550, 45, 3550},  // the earlier substring wins
      {0, u"Unattended", 3550, 45, 3550},          // case-sensitive
      {0, u"on", 3550, 4000, 4000},
      {1, u"on", 3550, 0, 355},
      {1, u"backlightoff", 3550, 0, 60},  // 0 becomes 30 before the stretch
  };
  for (const auto& c : cases) {
    s.AcLineStatus = c.ac;
    d.powerStateName = c.powerState;
    d.SetState(n::kTimeoutIdle, c.idle);
    d.SetState(n::kTimeout, c.timeout);
    NextRun(d, s, r);
    EXPECT_EQ(Interval(), c.interval)
        << c.ac << " " << test::U8(c.powerState.value_or(u"(fails)")) << " " << c.idle;
  }
}

TEST_F(NextRunTest, InViewKeepsTheTimeoutAndAsksNothingMore) {
  d.SetState(n::kHomeTabIsActive, 1);
  // With the value deleted, a run that consulted the idle setting would write its default back, so
  // its absence afterwards shows that the setting was not needed.
  d.Delete(HKEY_CURRENT_USER, n::kStateKey, n::kTimeoutIdle);
  s.DisplayOnValue = 1;
  s.DisplayPowerOn = 1;
  NextRun(d, s, r);
  EXPECT_EQ(Interval(), 45u);
  EXPECT_TRUE(d.JournalLines("GetSystemPowerState").empty());
  EXPECT_FALSE(d.State(n::kTimeoutIdle));
  // Any one of the three missing stretches.
  for (auto* field : {&s.DisplayOnValue, &s.DisplayPowerOn}) {
    *field = 0;
    // The idle setting is still missing on the first pass, so 3550 comes from the default rather
    // than from the fixture.
    NextRun(d, s, r);
    EXPECT_EQ(Interval(), 3550u);
    *field = 1;
  }
}

TEST_F(NextRunTest, MissingSettingsGetTheirDefaults) {
  d.Delete(HKEY_CURRENT_USER, n::kStateKey, n::kTimeout);
  d.Delete(HKEY_CURRENT_USER, n::kStateKey, n::kTimeoutIdle);
  d.Delete(HKEY_CURRENT_USER, n::kStateKey, n::kHomeTabIsActive);
  // Starts at 1 so that the 0 expected below must come from NextRun: a missing tab value counts as
  // not in view, and the interval stretches although the display is on.
  s.HomeTabState = 1;
  s.DisplayOnValue = s.DisplayPowerOn = 1;
  d.powerStateName = u"on";
  NextRun(d, s, r);
  EXPECT_EQ(s.HomeTabState, 0u);
  EXPECT_EQ(d.State(n::kTimeoutIdle), 3550u);
  EXPECT_EQ(Interval(), 3550u);
  // The timeout report is held for the end of the run, not written now.
  EXPECT_EQ(r.Current.number, 2u);
  EXPECT_EQ(r.Current.text, n::kReportNoTimeout);
  EXPECT_FALSE(d.State(n::kErrorNumber));
  EXPECT_FALSE(d.StateText(n::kErrorDescription));
}

TEST_F(NextRunTest, NextStartCrossesMidnight) {
  d.SetClock(2024, 1, 1, 23, 59, 50);
  d.SetState(n::kHomeTabIsActive, 1);
  s.DisplayOnValue = s.DisplayPowerOn = 1;
  NextRun(d, s, r);
  // 23:59:50 plus 45 s is 00:00:35, and the leading zeros vanish in the number. Interval() can't
  // be used here because it counts from 10:00:00.
  EXPECT_EQ(d.State(n::kTimerNextStart), 35u);
  EXPECT_EQ(d.TimedStart(n::kSelfPath), "2024-01-02 00:00:35");
}

// File time counts 100 ns units, so its low 32 bits wrap about every 429.5 s. Trying 430
// consecutive seconds therefore meets the last 10 s before a wrap.
TEST_F(NextRunTest, CellTimeCarriesIntoTheHighHalf) {
  // Find a second whose low half is within 10 s of wrapping.
  SYSTEMTIME st{2024, 1, 0, 1, 10, 0, 0, 0};
  std::uint64_t now = 0;
  for (int i = 0; i < 430; ++i) {
    st.wMinute = static_cast<WORD>(i / 60);
    st.wSecond = static_cast<WORD>(i % 60);
    CalendarToFileTime(st, &now);
    if ((now & 0xFFFFFFFFu) > 0xFFFFFFFFu - 100000000u) break;
  }
  // Guards against the loop running out without a match, in which case no carry would be tested.
  ASSERT_GT(now & 0xFFFFFFFFu, 0xFFFFFFFFu - 100000000u);
  d.SetClock(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
  r.CellInterval = 10;
  r.CellReschedule = true;
  NextRun(d, s, r);
  // Ten seconds are 100000000 units, just the margin searched for above, so this sum must carry
  // one into the high half.
  std::uint64_t next = now + 10 * 10000000ull;
  EXPECT_EQ(d.State(n::kCellNextStartLow), static_cast<DWORD>(next));
  EXPECT_EQ(d.State(n::kCellNextStartHigh), static_cast<DWORD>(now >> 32) + 1);
  SYSTEMTIME later{};
  FileTimeToCalendar(next, &later);
  EXPECT_EQ(d.State(n::kCellNextTimeMin), ClockStamp(later));
}

TEST_F(NextRunTest, CellValuesOnlyWhenAskedAndOn) {
  struct Case {
    DWORD interval;
    bool reschedule, written;
  } cases[] = {{300, true, true}, {300, false, false}, {0, true, false}};
  for (const auto& c : cases) {
    // Values written by the first case would otherwise still be there and make the later cases
    // look as if they had written them.
    for (auto name : {n::kCellNextStartLow, n::kCellNextStartHigh, n::kCellNextTimeMin})
      d.Delete(HKEY_CURRENT_USER, n::kStateKey, name);
    r.CellInterval = c.interval;
    r.CellReschedule = c.reschedule;
    NextRun(d, s, r);
    EXPECT_EQ(d.State(n::kCellNextTimeMin).has_value(), c.written) << c.interval;
    EXPECT_EQ(d.State(n::kCellNextStartHigh).has_value(), c.written) << c.interval;
    if (c.written) {
      // 300 s after 10:00:00 is 10:05:00.
      EXPECT_EQ(d.State(n::kCellNextTimeMin), 100500u);
    }
  }
}

TEST_F(NextRunTest, TimedStartOnlyInMode1WithoutACall) {
  struct Case {
    DWORD start, calls;
    bool timed;
  } cases[] = {{1, 0, true}, {2, 0, false}, {0, 0, false}, {1, 1, false}};
  for (const auto& c : cases) {
    // A null time cancels the timed start left by the previous case.
    d.CeRunAppAtTime(n::kSelfPath, nullptr);
    d.SetNumber(HKEY_LOCAL_MACHINE, n::kPhoneKey, n::kActiveCallCount, c.calls);
    r.StartValue = c.start;
    NextRun(d, s, r);
    // The stamp is published even when no timed start is registered, so it alone doesn't prove
    // that one is pending.
    EXPECT_TRUE(d.State(n::kTimerNextStart)) << c.start << " " << c.calls;
    EXPECT_EQ(d.TimedStart(n::kSelfPath).has_value(), c.timed) << c.start << " " << c.calls;
    EXPECT_EQ(s.ActiveCallCount, c.calls);
  }
}

TEST_F(NextRunTest, LockedCallMarkClearedOnlyAfterTheCall) {
  struct Case {
    std::optional<DWORD> calls;  // none: the value is missing
    bool phoneCallStart, cleared;
  } cases[] = {{0, false, true}, {0, true, false}, {1, false, false}, {std::nullopt, false, false}};
  for (const auto& c : cases) {
    d.SetState(n::kWasLockedWhileIncomingCall, 1);
    d.Delete(HKEY_LOCAL_MACHINE, n::kPhoneKey, n::kActiveCallCount);
    if (c.calls) d.SetNumber(HKEY_LOCAL_MACHINE, n::kPhoneKey, n::kActiveCallCount, *c.calls);
    // 7 is a marker: if the count is missing from the registry, the old number must survive and
    // the mark must stay, because a missing count is not the same as no calls.
    s.ActiveCallCount = 7;
    s.PhoneCallStart = c.phoneCallStart;
    NextRun(d, s, r);
    EXPECT_EQ(d.State(n::kWasLockedWhileIncomingCall), c.cleared ? 0u : 1u);
    EXPECT_EQ(s.ActiveCallCount, c.calls.value_or(7));
  }
}

TEST_F(NextRunTest, LogLines) {
  LogOn();
  d.powerStateName = std::nullopt;
  r.CellInterval = 300;
  r.CellReschedule = true;
  NextRun(d, s, r);
  std::string log = LogText();
  // The failed power query is logged as "Unspecified". The idle interval of 3550 s is 59 min 10 s,
  // hence 105910.
  EXPECT_NE(log.find("0 mainPhoneCount value\n0 mainHomeTabIsActive value\nUnspecified\n"
                     "100500 next cell time\n\n3550 next state timeout\n105910 next state time\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace zrv::watch
