/*
 * Checks the step that counts and logs the running processes and, when a refresh is due, ends the
 * running cell tool and starts a new one. The tests set the interval, the stored next start and
 * the process list, run Census, and read the outcome from the state values, the log, the journal
 * and the device's processes. The next start is one 64-bit time stored as two 32-bit halves, and
 * CellReschedule tells whether a new one is wanted. The last test calls StartProgramAndWait
 * directly.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "shared/names.h"
#include "shared/text.h"
#include "tests/snapshot_fixture.h"
#include "zrvwatch/snapshot.h"

namespace zrv::watch {
namespace {

namespace n = names;
using test::TestDevice;
using Lines = std::vector<std::string>;

// File times count in steps of 100 nanoseconds, ten million to the second.
constexpr std::uint64_t kSecond = 10000000;

struct CensusTest : test::SnapshotStepTest<> {
  void SetUp() override {
    d.SetClock(2024, 1, 1, 10, 0, 0);
    r.CellInterval = 300;
    LogOn();
    // Keeps the calls of the setup out of what the tests read from the journal.
    d.ClearJournal();
  }
  std::uint64_t Now() {
    SYSTEMTIME st{};
    d.GetLocalTime(&st);
    std::uint64_t ft = 0;
    CalendarToFileTime(st, &ft);
    return ft;
  }
  void StoreNext(std::uint64_t t) {
    d.SetState(n::kCellNextStartLow, static_cast<DWORD>(t));
    d.SetState(n::kCellNextStartHigh, static_cast<DWORD>(t >> 32));
  }
  bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
  }
  // The calls of the refresh itself: from the first that ends or starts a copy.
  Lines RefreshCalls() {
    Lines lines = d.JournalLines({"TerminateProcess", "Sleep", "CloseHandle", "ShellExecuteEx",
                                  "WaitForSingleObject"});
    // Sleep and CloseHandle lines before the refresh are cut off here. When no copy was ended or
    // started, the list is empty.
    auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("TerminateProcess") || l.starts_with("ShellExecuteEx");
    });
    return Lines(first, lines.end());
  }
};

TEST_F(CensusTest, CountsAndLogsEveryProcessInListOrder) {
  d.AddProcess(u"shell32.exe", 11);
  d.AddProcess(u"zrvwatch.exe", 12);
  d.AddProcess(u"device.exe", 13);
  r.CellInterval = 0;
  Census(d, s, r);
  EXPECT_EQ(d.State(n::kProcessCount), d.Processes().size());
  EXPECT_TRUE(Contains(LogText(), "shell32.exe\nzrvwatch.exe\ndevice.exe\n")) << LogText();
}

TEST_F(CensusTest, IntervalZeroOnlyCounts) {
  d.AddProcess(u"zrvcell.exe", 21);
  r.CellInterval = 0;
  // A due stamp and a running copy: with the fixture's interval of 300 this would end the copy and
  // start another.
  StoreNext(Now() - kSecond);
  Census(d, s, r);
  EXPECT_TRUE(d.State(n::kProcessCount));
  EXPECT_TRUE(d.JournalLines("OpenProcess").empty());
  EXPECT_TRUE(d.JournalLines("RegQueryValueExW ZRVI.State.zCellNextStart").empty());
  EXPECT_TRUE(d.Launches().empty());
  EXPECT_FALSE(r.CellReschedule);
}

TEST_F(CensusTest, MatchIsACaseSensitiveSubstringOfTheName) {
  struct Case {
    const char16_t* name;
    bool ended;
  } cases[] = {{u"zrvcell.exe", true},
               {u"oldzrvcell.exe", true},
               {u"ZRVCELL.EXE", false},
               {u"zrvcell.ex", false}};
  DWORD id = 9000;  // apart from the ids of launched copies
  for (const auto& c : cases) {
    d.AddProcess(c.name, ++id);
    StoreNext(Now() - kSecond);
    Census(d, s, r);
    auto procs = d.Processes();
    // Launched copies join the list too, so the process is looked up by its id.
    auto p = std::find_if(procs.begin(), procs.end(), [&](auto& x) { return x.id == id; });
    ASSERT_NE(p, procs.end());
    EXPECT_EQ(p->terminatedWith.has_value(), c.ended) << test::U8(c.name);
    if (c.ended) {
      EXPECT_EQ(p->terminatedWith, 0u);
    }
  }
}

// Both halves must be non-zero for the stamp to count; otherwise Census asks for a schedule but
// launches nothing. A stamp equal to now is due. One second ahead is not, and leaves
// CellReschedule false.
TEST_F(CensusTest, SchedulingCases) {
  struct Case {
    const char* what;
    std::optional<DWORD> low, high;  // none: missing; else relative to now below
    std::int64_t offsetSeconds;
    bool reschedule, launched;
  } cases[] = {
      {"never scheduled", std::nullopt, std::nullopt, 0, true, false},
      {"low half 0", 0, 1, 0, true, false},
      {"high half 0", 1, 0, 0, true, false},
      {"one second ahead", std::nullopt, std::nullopt, 1, false, false},
      {"equal", std::nullopt, std::nullopt, 0, true, true},
      {"past", std::nullopt, std::nullopt, -3600, true, true},
  };
  for (const auto& c : cases) {
    d.Delete(HKEY_CURRENT_USER, n::kStateKey, n::kCellNextStartLow);
    d.Delete(HKEY_CURRENT_USER, n::kStateKey, n::kCellNextStartHigh);
    // A row that gives one half must give both, as both are read below.
    bool fixed = c.low || c.high;
    // This row is told by its name: under another, its offset of 0 would turn it into the "equal"
    // row.
    bool relative = !fixed && std::string_view(c.what) != "never scheduled";
    if (fixed) {
      d.SetState(n::kCellNextStartLow, *c.low);
      d.SetState(n::kCellNextStartHigh, *c.high);
    }
    if (relative) StoreNext(Now() + c.offsetSeconds * static_cast<std::int64_t>(kSecond));
    // Launches add up over the rows, so the difference is what counts.
    size_t before = d.Launches().size();
    // Starts from the opposite value, so Census has to set the flag in both directions.
    r.CellReschedule = !c.reschedule;
    Census(d, s, r);
    EXPECT_EQ(r.CellReschedule, c.reschedule) << c.what;
    EXPECT_EQ(d.Launches().size() - before, c.launched ? 1u : 0u) << c.what;
  }
}

TEST_F(CensusTest, NotDueLeavesTheRunningCopyAndLogsTheStamp) {
  d.AddProcess(u"zrvcell.exe", 31);
  StoreNext(Now() + kSecond);
  Census(d, s, r);
  EXPECT_TRUE(d.JournalLines("TerminateProcess").empty());
  // The log shows the stamp as hours, minutes and seconds: one second after 10:00:00 is 100001.
  EXPECT_TRUE(Contains(LogText(), "\n100001 not reached for cell\n")) << LogText();
  EXPECT_TRUE(d.Processes().front().running);
}

TEST_F(CensusTest, DueEndsTheRunningCopyBeforeTheNewStart) {
  d.AddProcess(u"zrvcell.exe", 41);
  StoreNext(Now());
  Census(d, s, r);
  // The old copy is ended and its handle closed before the start, with pauses of 5 and 10 ms.
  // Started first, the new copy could find the old one's window and leave at once as a second
  // instance.
  EXPECT_EQ(RefreshCalls(), (Lines{"TerminateProcess 41", "Sleep 5", "CloseHandle", "Sleep 10",
                                   "ShellExecuteEx \\windows\\zrvcell.exe -short",
                                   "WaitForSingleObject 50", "CloseHandle"}));
  ASSERT_EQ(d.Launches().size(), 1u);
  EXPECT_EQ(d.Launches()[0].verb, u"open");
  EXPECT_TRUE(Contains(LogText(), "\ncell call\n")) << LogText();
}

TEST_F(CensusTest, NewCopyStillRunningAfter50ms) {
  d.launchEndsAfter = std::nullopt;
  StoreNext(Now());
  Census(d, s, r);
  // There is no old copy, so the list opens with the start. The new copy outlasts the 50 ms wait,
  // which adds a Sleep 10 after its handle is closed and changes the log line.
  EXPECT_EQ(RefreshCalls(), (Lines{"ShellExecuteEx \\windows\\zrvcell.exe -short",
                                   "WaitForSingleObject 50", "CloseHandle", "Sleep 10"}));
  EXPECT_TRUE(Contains(LogText(), "\ncell call asynchron go on\n")) << LogText();
  // Only the handle is let go: the new copy goes on running.
  EXPECT_TRUE(d.Processes().back().running);
}

TEST_F(CensusTest, StartProgramAndWaitTellsATimeout) {
  // An end after 49 ms is within the limit of 50 and gives true; 51 ms is past it and gives false.
  d.launchEndsAfter = 49;
  EXPECT_TRUE(StartProgramAndWait(d, n::kCellPath, n::kCellParameters, 50));
  d.launchEndsAfter = 51;
  EXPECT_FALSE(StartProgramAndWait(d, n::kCellPath, n::kCellParameters, 50));
}

}  // namespace
}  // namespace zrv::watch
