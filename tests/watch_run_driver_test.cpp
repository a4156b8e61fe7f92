/*
 * Drives RunDriver on a simulated device and judges it by the calls journalled, the trace and the
 * state left behind. A run sets the tick count, begins the step and then calls RunDriver once. The
 * cases cover a start too soon after boot, a marker window that is already held, and a full start
 * that reaches the snapshot. The last test calls InitInstance directly and sends messages to the
 * marker window's procedure.
 */
#include <gtest/gtest.h>

#include "shared/names.h"
#include "tests/step_fixture.h"
#include "zrvwatch/resources.h"
#include "zrvwatch/steps.h"

namespace zrv::watch {
namespace {

namespace n = names;
using Lines = std::vector<std::string>;

// A device on which the state tool is switched on.
struct Driver : test::StepRun {
  Driver() : StepRun(&Resources()) {
    d.SetState(n::kStart, 1);
    s.SelfPath = n::kSelfPath;
  }
  void Run(DWORD tick, bool trace = true) {
    d.SetTick(tick);
    Begin(trace);
    RunDriver(d, s);
  }
  Lines Writes() { return d.JournalLines("RegSetValueExW"); }
};

// Both bases have a member named Run, gtest's being private. The using-declaration makes a plain
// Run in the tests mean Driver's.
struct RunDriverTest : ::testing::Test, Driver {
  using Driver::Run;
};

TEST_F(RunDriverTest, FortySecondsAfterBoot) {
  // The limit is exact: 39999 ends early and 40000 does not. 0xFFFFFFFF must count as a long
  // uptime; read as a signed number it would be -1 and end early.
  struct Case {
    DWORD tick;
    bool early;
  } cases[] = {{0, true},          {39999, true},      {40000, false},
               {0xFFFFFFFFu, false}, {5, true /* just after the counter wrapped */}};
  for (const auto& c : cases) {
    // A fresh device for each row, so that no journal line or state value carries over from the
    // row before.
    Driver t;
    t.Run(c.tick, false);
    SCOPED_TRACE(c.tick);
    if (c.early) {
      EXPECT_EQ(t.Writes(), Lines{"RegSetValueExW ZRVI.State.WaitingForLock 0"});
      EXPECT_TRUE(t.d.JournalLines({"RegFlushKey", "CreateWindowExW", "CeRunAppAt",
                                    "RegistryNotifyApp"}).empty());
    } else {
      EXPECT_EQ(t.d.JournalLines("CreateWindowExW"), Lines{"CreateWindowExW ZRVWATCH zrvwatch"});
      EXPECT_EQ(t.d.StateText(n::kVersion), n::kVersionText);  // the snapshot ran
    }
    // Early or not, the run must close the state key and zero its handle.
    EXPECT_EQ(t.s.StateKey, 0u);
    EXPECT_FALSE(t.d.JournalLines("RegCloseKey HKCU\\SOFTWARE\\HTC\\Manila").empty());
  }
}

TEST_F(RunDriverTest, EarlyEndClosesTheLog) {
  Run(39999);
  EXPECT_EQ(Trace(), "");
  EXPECT_EQ(d.JournalLines("fclose").size(), 1u);
}

TEST_F(RunDriverTest, FlushComesBeforeTheSnapshot) {
  Run(40000);
  auto lines = d.JournalLines({"RegFlushKey", "CreateWindowExW", "RegSetValueExW ZRVI.State.Version"});
  ASSERT_GE(lines.size(), 3u);
  // The marker window comes first, then the flush, then the first write of the snapshot.
  EXPECT_EQ(lines[0], "CreateWindowExW ZRVWATCH zrvwatch");
  EXPECT_EQ(lines[1], "RegFlushKey HKCU\\SOFTWARE\\HTC\\Manila");
  EXPECT_TRUE(lines[2].starts_with("RegSetValueExW ZRVI.State.Version"));
  EXPECT_TRUE(Trace().starts_with("40000 tick\n"));
}

TEST_F(RunDriverTest, AlreadyRunning) {
  d.HoldMarker(n::res::kWatchClass, n::res::kWatchTitle);
  Run(612000);
  EXPECT_EQ(Trace(), "612000 tick\n\nalready running\n");
  EXPECT_EQ(Writes(), Lines{"RegSetValueExW ZRVI.State.Updated 1"});
  // The losing start still waits, marks the state as updated and only then closes its log.
  EXPECT_EQ(d.JournalLines({"Sleep", "RegSetValueExW", "fclose"}),
            (Lines{"Sleep 5", "RegSetValueExW ZRVI.State.Updated 1", "fclose"}));
  EXPECT_TRUE(d.JournalLines({"RegFlushKey", "CreateWindowExW"}).empty());
}

TEST_F(RunDriverTest, LockKeysAreClosedAtTheEnd) {
  d.SetNumber(HKEY_LOCAL_MACHINE, n::kDisplayKeyHKLM, n::kDispOnValue, 0);
  d.SetNumber(HKEY_LOCAL_MACHINE, n::kProximityKey, n::kProximityDetectStatus, 1);
  // The held marker stops the run before the snapshot, but the lock step has already opened its
  // two keys by then.
  d.HoldMarker(n::res::kWatchClass, n::res::kWatchTitle);
  s.LockMark = 1;
  s.DisplaySourceFound = true;
  s.DisplaySourceSubKey = n::kDisplaySubKeyHKLM;
  s.DisplaySourceValueName = n::kDispOnValue;
  s.ProximityLockTimeout = 1;
  Run(612000);
  EXPECT_EQ(d.LockCalls().size(), 1u);
  auto closes = d.JournalLines("RegCloseKey");
  ASSERT_GE(closes.size(), 3u);
  // Only the last three closes are compared, as other keys may be closed earlier. The state key
  // goes last.
  EXPECT_EQ(Lines(closes.end() - 3, closes.end()),
            (Lines{"RegCloseKey HKLM\\Software\\HTC\\Proximity", "RegCloseKey HKLM\\Drivers\\Display",
                   "RegCloseKey HKCU\\SOFTWARE\\HTC\\Manila"}));
  EXPECT_EQ(s.LockProximityKey, 0u);
  EXPECT_EQ(s.LockDisplayKey, 0u);
}

TEST_F(RunDriverTest, MarkerWindowAndItsProcedure) {
  ASSERT_EQ(InitInstance(d, d.instance(), 0), 1);
  EXPECT_EQ(d.JournalLines("SHCreateMenuBar"), Lines{"SHCreateMenuBar 102"});
  EXPECT_TRUE(d.JournalLines("ShowWindow").empty());
  HWND w = d.FindWindowW(n::res::kWatchClass, n::res::kWatchTitle);
  ASSERT_NE(w, 0u);
  // A second start of the same process finds it.
  EXPECT_EQ(InitInstance(d, d.instance(), 0), 0);

  struct Case {
    UINT msg;
    WPARAM wParam;
    bool toDefault;
  } cases[] = {
      {WM_COMMAND, n::res::kCmdInfo, false},
      {WM_COMMAND, 0x10000u | n::res::kCmdInfo, false},  // only the low word is the command
      {WM_COMMAND, 12345, true},
      {WM_ACTIVATE, 1, false},
      {WM_SETTINGCHANGE, 0, false},
      {WM_PAINT, 0, false},
      {WM_KEYUP, 0, true},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so a DefWindowProcW line can only come from this row's message.
    d.ClearJournal();
    EXPECT_EQ(d.SendMessageW(w, c.msg, c.wParam, 0), 0) << c.msg << " " << c.wParam;
    EXPECT_EQ(!d.JournalLines("DefWindowProcW").empty(), c.toDefault) << c.msg << " " << c.wParam;
  }

  d.ClearJournal();
  d.SendMessageW(w, WM_COMMAND, n::res::kCmdOk, 0);
  // 273 is WM_COMMAND, the test's own send, and 16 is WM_CLOSE: the OK command closes the window
  // through its own procedure, which then destroys it and quits with 0.
  EXPECT_EQ(d.JournalLines({"SendMessageW", "DestroyWindow", "PostQuitMessage"}),
            (Lines{"SendMessageW 273", "SendMessageW 16", "DestroyWindow", "PostQuitMessage 0"}));
  EXPECT_EQ(d.FindWindowW(n::res::kWatchClass, n::res::kWatchTitle), 0u);
}

}  // namespace
}  // namespace zrv::watch
