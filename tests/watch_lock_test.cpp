/*
 * Checks when DeviceLock locks the device, when it first waits for the display to come back, and
 * in what order it does so. Each test takes the Lock device, which by itself leads to a wait and
 * then a lock, changes what it needs and calls Run. The outcome is read from the journal of calls,
 * the wait marker in the registry and the log text. Time passes through the device's Sleep, so the
 * waits can be checked to the millisecond, and the onSleep hook lets a test look at or change the
 * device in the middle of a wait.
 */
#include <gtest/gtest.h>

#include <functional>

#include "shared/names.h"
#include "tests/step_fixture.h"
#include "zrvwatch/steps.h"

namespace zrv::watch {
namespace {

namespace n = names;
using test::TestDevice;
using Lines = std::vector<std::string>;

// The tick handed to DeviceLock, which writes it as the wait marker; the tests find it again under
// WaitingForLock.
constexpr DWORD kTick = 612345;

// A device whose display went off while the proximity sensor detects
// something, with a known display source and a 3-second wait.
struct Lock : test::StepRun {
  Lock() {
    d.SetNumber(HKEY_LOCAL_MACHINE, n::kDisplayKeyHKLM, n::kDispOnValue, 0);
    d.SetNumber(HKEY_LOCAL_MACHINE, n::kProximityKey, n::kProximityDetectStatus, 1);
    // No earlier step runs here, so the display source that DeviceLock polls is filled in by hand.
    s.DisplaySourceFound = true;
    s.DisplaySourceSubKey = n::kDisplaySubKeyHKLM;
    s.DisplaySourceValueName = n::kDispOnValue;
    s.ProximityLockTimeout = 3;
    // Mark 1 asks for a lock because the display went off, and 0 asks for none. DeviceLock itself
    // changes the mark to 2 for a lock after a call.
    s.LockMark = 1;
  }
  void Run() {
    Begin();
    DeviceLock(d, s, kTick);
  }
  // Each poll reads DispOn once, so the reads give the number of polls.
  size_t Polls() { return d.JournalLines("RegQueryValueExW DispOn").size(); }
  // The marker is written both when a wait begins and when it ends, so one write is enough to show
  // that a wait took place.
  bool Waited() { return !d.JournalLines("RegSetValueExW ZRVI.State.WaitingForLock").empty(); }
  Lines Order() {
    return d.JournalLines({"Sleep", "lock", "RegSetValueExW ZRVI", "RegFlushKey"});
  }
};

TEST(LockTest, Decision) {
  // Waiting and locking are separate results: with the library or the ordinal missing, the wait
  // still runs but no lock call follows. A wait needs mark 1, a known display source, a timeout
  // above 0 and a sensor that detects something.
  struct Case {
    const char* what;
    std::function<void(Lock&)> set;
    bool locked, waited;
  } cases[] = {
      {"display off, sensor detects: waits, then locks", [](Lock&) {}, true, true},
      {"no time-out: locks at once", [](Lock& l) { l.s.ProximityLockTimeout = 0; }, true, false},
      {"sensor detects nothing: locks at once",
       [](Lock& l) {
         l.d.SetNumber(HKEY_LOCAL_MACHINE, n::kProximityKey, n::kProximityDetectStatus, 0);
       },
       true, false},
      {"proximity key missing: locks at once",
       [](Lock& l) { l.d.DeleteKey(HKEY_LOCAL_MACHINE, n::kProximityKey); }, true, false},
      {"no lock wanted", [](Lock& l) { l.s.LockMark = 0; }, false, false},
      {"after a call",
       [](Lock& l) { l.s.LockMark = 0, l.s.PhoneCallStart = true, l.s.LockAfterCall = 1; }, true,
       false},
      {"after a call, lock screen shown",
       [](Lock& l) {
         // Mark 0 takes away the display's own reason to lock, so that the after-call rule alone
         // decides. Tab 2 is the lock screen, which leaves nothing to lock.
         l.s.LockMark = 0, l.s.PhoneCallStart = true, l.s.LockAfterCall = 1;
         l.s.HomeTabState = 2;
       },
       false, false},
      {"after a call, call still going on",
       [](Lock& l) {
         l.s.LockMark = 0, l.s.PhoneCallStart = true, l.s.LockAfterCall = 1;
         l.s.ActiveCallCount = 1;
       },
       false, false},
      {"another start already waits", [](Lock& l) { l.s.WaitingForLockAtStart = 600000; }, false,
       false},
      {"external power, no display source, attended",
       [](Lock& l) { l.s.AcLineStatus = 1, l.s.DisplaySourceFound = false; }, false, false},
      {"status 255 counts as external power",
       [](Lock& l) { l.s.AcLineStatus = 255, l.s.DisplaySourceFound = false; }, false, false},
      {"external power, no display source, unattended",
       [](Lock& l) {
         // On external power without a display source the name of the power state decides:
         // unattended lets the lock through, as does a state that cannot be read.
         l.s.AcLineStatus = 1, l.s.DisplaySourceFound = false;
         l.d.powerStateName = u"unattended";
       },
       true, false},
      {"external power, no display source, power state unknown",
       [](Lock& l) {
         l.s.AcLineStatus = 1, l.s.DisplaySourceFound = false;
         l.d.powerStateName.reset();
       },
       true, false},
      {"external power with a display source: no test",
       [](Lock& l) { l.s.AcLineStatus = 1; }, true, true},
      {"battery, no display source", [](Lock& l) { l.s.DisplaySourceFound = false; }, true,
       false},
      {"library missing", [](Lock& l) { l.d.lockServicePresent = false; }, false, true},
      {"ordinal missing", [](Lock& l) { l.d.lockEntryPresent = false; }, false, true},
  };
  for (const auto& c : cases) {
    Lock l;
    c.set(l);
    l.Run();
    SCOPED_TRACE(c.what);
    EXPECT_EQ(l.d.LockCalls(), c.locked ? std::vector<DWORD>{2} : std::vector<DWORD>{});
    EXPECT_EQ(l.Waited(), c.waited);
  }
}

// The sensor and the 3-second timeout would make a start with mark 1 wait. Mark 2 goes past the
// wait and pauses 1400 ms before the lock instead.
TEST(LockTest, AfterCallLockPausesFirstAndNeverWaits) {
  Lock l;
  l.s.PhoneCallStart = true;
  l.s.LockAfterCall = 1;  // the mark 1 of the display step is replaced
  l.Run();
  EXPECT_EQ(l.s.LockMark, 2u);
  EXPECT_EQ(l.Order(), (Lines{"Sleep 1400", "lock 2", "Sleep 300"}));
  EXPECT_EQ(l.Trace(),
            "\nphoneCallEvent is 2 lock\n\nis2Lock but not waiting for it\n\nDevice locked\n");
}

TEST(LockTest, AnotherWaitingStartSkipsEverythingFromTheLogOn) {
  Lock l;
  l.s.WaitingForLockAtStart = 600000;
  l.Run();
  EXPECT_EQ(l.Trace(), "");
  // The marker found at the start ends the step before a key is opened, a pause made or the
  // library loaded.
  EXPECT_TRUE(l.d.JournalLines({"RegOpenKeyExW", "Sleep", "LoadLibraryW"}).empty());
}

TEST(LockTest, MissingLockEntryStillLogsAndPauses) {
  Lock l;
  l.d.lockServicePresent = false;
  // Without a timeout there is no wait, which leaves the closing pause of 300 ms as the one entry
  // in the order.
  l.s.ProximityLockTimeout = 0;
  l.Run();
  EXPECT_EQ(l.Order(), (Lines{"Sleep 300"}));
  // The line is logged without a lock call, so finding it in a log does not prove that the device
  // was locked.
  EXPECT_NE(l.Trace().find("\nDevice locked\n"), std::string::npos);
  EXPECT_TRUE(l.d.JournalLines("FreeLibrary").empty());
}

TEST(LockTest, WaitPollsUntilTheTimeOut) {
  // Polls come every 300 ms until the timeout is reached, so their number is the timeout divided
  // by 300, rounded up. One second takes 4, since 3 polls give 900 ms and 4 give 1200; three
  // seconds take exactly 10.
  struct Case {
    DWORD seconds;
    size_t polls;
  } cases[] = {{1, 4}, {2, 7}, {3, 10}, {4, 14}, {5, 17}};
  for (const auto& c : cases) {
    Lock l;
    l.s.ProximityLockTimeout = c.seconds;
    std::vector<std::optional<DWORD>> markers;
    // Samples the marker at every sleep. The last sample is from the pause after the lock, when
    // the marker is already back to 0.
    l.d.onSleep = [&](DWORD) { markers.push_back(l.d.State(n::kWaitingForLock)); };
    DWORD before = l.d.Tick();
    l.Run();
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(l.Polls(), c.polls);
    EXPECT_EQ(l.d.Tick() - before, c.polls * 300 + 300);  // the polls and the pause after
    ASSERT_EQ(markers.size(), c.polls + 1);
    for (size_t i = 0; i < c.polls; ++i) EXPECT_EQ(markers[i], kTick);
    EXPECT_EQ(markers.back(), 0u);
    EXPECT_EQ(l.d.LockCalls().size(), 1u);
  }
}

TEST(LockTest, WaitOrderAndLog) {
  Lock l;
  l.s.ProximityLockTimeout = 1;
  l.Run();
  // The marker is flushed before the first sleep, so that other starts can see it during the whole
  // wait, and it is cleared and flushed again before the lock.
  EXPECT_EQ(l.Order(), (Lines{"RegSetValueExW ZRVI.State.WaitingForLock 612345",
                              "RegSetValueExW ZRVI.State.Updated 1",
                              "RegFlushKey HKCU\\SOFTWARE\\HTC\\Manila", "Sleep 300", "Sleep 300",
                              "Sleep 300", "Sleep 300", "RegSetValueExW ZRVI.State.WaitingForLock 0",
                              "RegFlushKey HKCU\\SOFTWARE\\HTC\\Manila", "lock 2", "Sleep 300"}));
  EXPECT_EQ(l.Trace(), "\nis2Lock but not waiting for it\n\nset Timeout for Lock\n\nDevice locked\n");
  // Left open for the run driver to close.
  EXPECT_NE(l.s.LockProximityKey, 0u);
  EXPECT_NE(l.s.LockDisplayKey, 0u);
}

TEST(LockTest, DisplayComingBackEndsTheWaitWithoutALock) {
  struct Case {
    const char* what;
    std::function<void(TestDevice&)> during;
  } cases[] = {
      {"display on", [](TestDevice& d) {
         d.SetNumber(HKEY_LOCAL_MACHINE, n::kDisplayKeyHKLM, n::kDispOnValue, 1);
       }},
      {"value gone", [](TestDevice& d) {
         d.Delete(HKEY_LOCAL_MACHINE, n::kDisplayKeyHKLM, n::kDispOnValue);
       }},
  };
  for (const auto& c : cases) {
    Lock l;
    l.s.ProximityLockTimeout = 5;
    // slept is the running total. The change comes with the third sleep, and the poll after that
    // sleep sees it, hence 3 polls out of the 17 that 5 seconds would allow.
    l.d.onSleep = [&](DWORD slept) {
      if (slept == 900) c.during(l.d);
    };
    l.Run();
    SCOPED_TRACE(c.what);
    EXPECT_EQ(l.Polls(), 3u);
    EXPECT_EQ(l.d.State(n::kWaitingForLock), 0u);
    EXPECT_TRUE(l.d.LockCalls().empty());
    EXPECT_TRUE(l.d.JournalLines("LoadLibraryW").empty());
  }
}

// A key that cannot be opened ends the wait at once but keeps the lock, unlike a value that
// vanishes during the polls, which cancels it. The marker is still set and cleared.
TEST(LockTest, DisplayKeyMissingDuringTheWaitStillLocks) {
  Lock l;
  l.s.DisplaySourceSubKey = u"\\Drivers\\Gone";
  l.Run();
  EXPECT_EQ(l.Polls(), 0u);
  EXPECT_EQ(l.Order(), (Lines{"RegSetValueExW ZRVI.State.WaitingForLock 612345",
                              "RegSetValueExW ZRVI.State.Updated 1",
                              "RegFlushKey HKCU\\SOFTWARE\\HTC\\Manila",
                              "RegSetValueExW ZRVI.State.WaitingForLock 0",
                              "RegFlushKey HKCU\\SOFTWARE\\HTC\\Manila", "lock 2", "Sleep 300"}));
}

}  // namespace
}  // namespace zrv::watch
