/*
 * Runs the whole snapshot on a fake device and checks what it leaves behind. A test puts values
 * into the state key, calls Run, then reads back either the stored values or the journal, the
 * device's ordered list of calls made on it. Stored values show the outcome, and journal lines
 * show order, repeats and calls that must not happen. Device and run state live as long as the
 * test, so a test that loops over cases has to reset what the previous case left.
 */
#include "zrvwatch/snapshot.h"

#include <gtest/gtest.h>

#include "shared/names.h"
#include "tests/snapshot_fixture.h"
#include "zrvwatch/diag_log.h"

namespace zrv::watch {
namespace {

namespace n = names;
using test::TestDevice;
using Lines = std::vector<std::string>;

// Holds the device and the run state separately because Snapshot opens the state key itself. A
// test that runs twice hands the second run the same RunState, not a new one as a real start would
// have.
struct SnapshotTest : ::testing::Test {
  TestDevice d;
  RunState s;

  // Baseline is a switched-on tool with the home tab showing, at exactly 10:00:00, so expected
  // stamps can be written as plain numbers. The cell setting of 0 keeps the cell refresh
  // unscheduled unless a test turns it on.
  void SetUp() override {
    d.CreateKey(HKEY_CURRENT_USER, n::kStateKey);
    d.SetClock(2024, 1, 1, 10, 0, 0);
    d.SetState(n::kStart, 1);
    d.SetState(n::kHomeTabIsActive, 1);
    d.SetState(n::kTimeout, 45);
    d.SetState(n::kCellMinimumTimeout, 0);
    s.DisplaySourceSubKey = n::kDisplaySubKeyHKLM;
    s.DisplaySourceValueName = n::kDispOnValue;
  }
  // Deletes first, so an empty optional means the value is missing, which the tests keep apart
  // from a stored 0.
  void SetOrDelete(std::u16string_view name, std::optional<DWORD> v) {
    d.Delete(HKEY_CURRENT_USER, n::kStateKey, name);
    if (v) d.SetState(name, *v);
  }
  // Clearing the journal first drops the calls made during preparation, so counts and orders cover
  // this run alone.
  void Run() {
    d.ClearJournal();
    Snapshot(d, s);
  }
  // The space after the name ends the match there. Without it, asking for ZRVI.State.Start would
  // also accept any longer name that begins the same way.
  bool Wrote(std::u16string_view name) {
    return !d.JournalLines("RegSetValueExW " + test::U8(name) + " ").empty();
  }
};

// Two gates are checked. Any nonzero start value, even 0xFFFFFFFF, lets the general figures
// through, while 0 or a missing value stops them. The home figures also need a home tab value of 1
// or 2: start 1 with home 3 gives battery but no memory load, and start 0 with home 1 gives
// neither.
TEST_F(SnapshotTest, GateDecidesWhichFiguresAreGathered) {
  struct Case {
    std::optional<DWORD> start, home;
    bool figures, homeFigures;
  } cases[] = {
      {0, 1, false, false}, {std::nullopt, 1, false, false},
      {1, 1, true, true},   {5, 2, true, true},
      {1, 0, true, false},  {1, std::nullopt, true, false},
      {1, 3, true, false},  {0xFFFFFFFFu, 2, true, true},
  };
  for (const auto& c : cases) {
    SetOrDelete(n::kStart, c.start);
    SetOrDelete(n::kHomeTabIsActive, c.home);
    Run();
    auto what = ::testing::Message() << c.start.value_or(999) << "/" << c.home.value_or(999);
    EXPECT_EQ(Wrote(n::kBatteryLifePercent), c.figures) << what;
    EXPECT_EQ(Wrote(n::kUpTimeExact), c.figures) << what;
    EXPECT_EQ(Wrote(n::kTimeToNextAlarm), c.figures) << what;
    EXPECT_EQ(Wrote(n::kMemoryLoad), c.homeFigures) << what;
    EXPECT_EQ(Wrote(n::kFreeMainStorage), c.homeFigures) << what;
    // The rest of the run happens in every case.
    EXPECT_TRUE(Wrote(n::kProcessCount)) << what;
    EXPECT_TRUE(Wrote(n::kTimerNextStart)) << what;
    // Counts registrations made, not those still standing at the end. A run with the start value
    // missing also makes five calls, yet finishes with one notification.
    EXPECT_EQ(d.JournalLines("RegistryNotifyApp").size(), 5u) << what;
  }
}

// Settings of 1 to 9 seconds are raised to 10, larger ones are taken as they are, and 0 or a
// missing setting schedules nothing. The stamp is hhmmss read as a number: 9 gives 10:00:10, so
// 100010, and 3600 gives 11:00:00, so 110000.
TEST_F(SnapshotTest, CellIntervalIsNormalised) {
  // The first run with the refresh on schedules it one interval from 10:00:00.
  struct Case {
    std::optional<DWORD> setting;
    std::optional<DWORD> stamp;
  } cases[] = {{std::nullopt, std::nullopt},
               {0, std::nullopt},
               {1, 100010},
               {9, 100010},
               {10, 100010},
               {11, 100011},
               {3600, 110000}};
  for (const auto& c : cases) {
    SetOrDelete(n::kCellMinimumTimeout, c.setting);
    // A schedule left from the previous case would make this a later run, and the stamp would no
    // longer count from 10:00:00.
    for (auto name : {n::kCellNextStartLow, n::kCellNextStartHigh, n::kCellNextTimeMin})
      d.Delete(HKEY_CURRENT_USER, n::kStateKey, name);
    Run();
    EXPECT_EQ(d.State(n::kCellNextTimeMin), c.stamp) << c.setting.value_or(999);
  }
}

TEST_F(SnapshotTest, MissingStartIsWrittenAs2ThenEndsAs0) {
  d.Delete(HKEY_CURRENT_USER, n::kStateKey, n::kStart);
  Run();
  // Asking for both prefixes at once keeps the journal's order, so the front line proves that the
  // report text is written before the start value.
  EXPECT_EQ(d.JournalLines({"RegSetValueExW ZRVI.State.Start", "RegSetValueExW ZRVI.State.Error"})
                .front(),
            "RegSetValueExW ZRVI.State.ErrorDescription \"" + test::U8(n::kReportNoStart) + "\"");
  Lines starts = d.JournalLines("RegSetValueExW ZRVI.State.Start ");
  EXPECT_EQ(starts,
            (Lines{"RegSetValueExW ZRVI.State.Start 2", "RegSetValueExW ZRVI.State.Start 0"}));
  Lines reportTwo = d.JournalLines("RegSetValueExW ZRVI.State.ErrorNumber 2");
  EXPECT_EQ(reportTwo.size(), 1u);
  // Switched off at the start: the timed start and five notifications stopped.
  Lines off = d.JournalLines({"CeRunAppAtTime", "RegistryStopNotification"});
  // Compares the first six lines because later calls of the same kinds may follow when the run
  // arranges its next starts.
  EXPECT_EQ(Lines(off.begin(), off.begin() + 6),
            (Lines{"CeRunAppAtTime \\windows\\zrvwatch.exe none",
                   "RegistryStopNotification zrvwatchnotify",
                   "RegistryStopNotification zrvwatchGPRSnotify",
                   "RegistryStopNotification zrvwatchPhoneCallnotify",
                   "RegistryStopNotification zrvwatchDispnotify",
                   "RegistryStopNotification zrvwatchBattnotify"}));
  // The 2 written during this run does not open the gate: the run goes on as switched off,
  // although a nonzero value found at the beginning would count as on.
  EXPECT_FALSE(Wrote(n::kBatteryLifePercent));
  EXPECT_EQ(d.State(n::kStart), 0u);
  EXPECT_EQ(d.Notifications().size(), 1u);
  EXPECT_FALSE(d.TimedStart(n::kSelfPath));
}

// With both values missing, report 3 follows report 2 and overwrites it. The two zeros after them
// mean a finished run leaves no error number behind.
TEST_F(SnapshotTest, MissingHomeTabValueReplacesReport2) {
  d.Delete(HKEY_CURRENT_USER, n::kStateKey, n::kStart);
  d.Delete(HKEY_CURRENT_USER, n::kStateKey, n::kHomeTabIsActive);
  Run();
  EXPECT_EQ(
      d.JournalLines("RegSetValueExW ZRVI.State.ErrorNumber"),
      (Lines{"RegSetValueExW ZRVI.State.ErrorNumber 2", "RegSetValueExW ZRVI.State.ErrorNumber 3",
             "RegSetValueExW ZRVI.State.ErrorNumber 0",
             "RegSetValueExW ZRVI.State.ErrorNumber 0"}));
}

// The wakeup start registered here precedes Run, so its line is cleared and both journal lines
// belong to the run. Event 0 removes the program's event starts, then event 11, the wakeup, is
// registered anew. The clock 13:05:09 is stored as 130509.
TEST_F(SnapshotTest, StampsAndCancelsEventStartsFirst) {
  d.SetClock(2024, 1, 1, 13, 5, 9);
  d.CeRunAppAtEvent(n::kSelfPath, NOTIFICATION_EVENT_WAKEUP);
  Run();
  EXPECT_EQ(d.StateText(n::kVersion), u"1.08f");
  EXPECT_EQ(d.State(n::kTimerLastStart), 130509u);
  Lines events = d.JournalLines("CeRunAppAtEvent");
  EXPECT_EQ(events, (Lines{"CeRunAppAtEvent \\windows\\zrvwatch.exe 0",
                           "CeRunAppAtEvent \\windows\\zrvwatch.exe 11"}));
  EXPECT_EQ(test::U8(s.SelfPath), "\\windows\\zrvwatch.exe");
}

TEST_F(SnapshotTest, KeyReopenFailureShowsTheBoxAndRunsOnWithoutKey) {
  d.FailOpen(HKEY_CURRENT_USER, n::kStateKey);
  Run();
  auto boxes = d.MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, n::kKeyFailureText);
  EXPECT_EQ(boxes[0].caption, n::kKeyFailureCaption);
  EXPECT_EQ(boxes[0].type, MB_OK | MB_SETFOREGROUND);
  EXPECT_FALSE(d.StateText(n::kVersion));
  EXPECT_FALSE(d.State(n::kTimerLastStart));
  // Nothing reaches the key, but the tool still arranges to be started again.
  EXPECT_FALSE(d.State(n::kUpdated));
  EXPECT_EQ(d.JournalLines("CeRunAppAtEvent \\windows\\zrvwatch.exe 11").size(), 1u);
  EXPECT_EQ(d.JournalLines("RegistryNotifyApp").size(), 5u);
  // A key that failed to open must not be closed either.
  EXPECT_TRUE(d.JournalLines("RegCloseKey HKCU\\SOFTWARE\\HTC\\Manila").empty());
}

// Levels 0 to 2 count as display on, 3 and 4 as off, and a failed query as on. When the source was
// not found, the backlight is ignored and nothing is published.
TEST_F(SnapshotTest, BacklightDecidesDisplayPowerWhenTheSourceIsKnown) {
  struct Case {
    bool sourceFound;
    std::optional<CEDEVICE_POWER_STATE> backlight;  // none: the call fails
    std::optional<DWORD> published;
  } cases[] = {
      {true, 0, 1},
      {true, 1, 1},
      {true, 2, 1},
      {true, 3, 0},
      {true, 4, 0},
      {true, std::nullopt, 1},
      {false, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    d.Delete(HKEY_CURRENT_USER, n::kStateKey, n::kDispPowerOn);
    d.backlight = c.backlight;
    s.DisplaySourceFound = c.sourceFound;
    // 7 is a marker outside the published 0 and 1, so finding it afterwards proves the field was
    // left alone.
    s.DisplayPowerOn = 7;
    Run();
    EXPECT_EQ(d.State(n::kDispPowerOn), c.published) << c.backlight.value_or(-9);
    EXPECT_EQ(s.DisplayPowerOn, c.published.value_or(7)) << c.backlight.value_or(-9);
  }
}

TEST_F(SnapshotTest, DataConnectionCountIsRefreshed) {
  d.SetNumber(HKEY_LOCAL_MACHINE, n::kCellularKey, n::kCellularCount, 2);
  Run();
  EXPECT_EQ(d.State(n::kGPRSCount), 2u);
  // Published while the connections key is still open.
  EXPECT_EQ(d.JournalLines({"RegQueryValueExW Count", "RegSetValueExW ZRVI.State.GPRSCount",
                            "RegCloseKey HKLM\\System\\State\\Connections"}),
            (Lines{"RegQueryValueExW Count", "RegSetValueExW ZRVI.State.GPRSCount 2",
                   "RegCloseKey HKLM\\System\\State\\Connections\\Cellular"}));
  // Without the connections key the earlier count stays: 5 must survive and not turn into 0.
  d.DeleteKey(HKEY_LOCAL_MACHINE, n::kCellularKey);
  d.SetState(n::kGPRSCount, 5);
  Run();
  EXPECT_EQ(d.State(n::kGPRSCount), 5u);
}

TEST_F(SnapshotTest, LogOfAWholeRun) {
  d.SetState(n::kLogging, 1);
  d.SetStateText(n::kSDCardName, u"Storage Card");
  d.SetStateText(n::kCell, u"262-101-999");
  // OpenLog reads its settings through this handle, so it has to be open first. The test owns it
  // and closes it after the run.
  d.RegOpenKeyExW(HKEY_CURRENT_USER, n::kStateKey, 0, 0, &s.StateKey);
  OpenLog(d, s);
  ASSERT_NE(s.LoggingOn, 0u);
  Run();
  d.RegCloseKey(s.StateKey);
  std::string log = test::CardLogs(d);
  EXPECT_TRUE(
      log.starts_with("\nValue computing part start\n1.08f version\n"
                      "\ncomputing part for HomeTab and Lockscreen\n"))
      << log;
  // Text between the checked start and end is left open. The stored cell text must come just
  // before the closing line.
  EXPECT_TRUE(log.ends_with(" endTick\n262-101-999\nnotifications set and END\n")) << log;
  // The test doesn't close the log itself, so the single fclose is the run's own.
  EXPECT_EQ(d.JournalLines("fclose").size(), 1u);
}

}  // namespace
}  // namespace zrv::watch
