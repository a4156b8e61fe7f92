/*
 * Runs the Invocation step on a test device and checks both of its results: the registry values it
 * publishes and the RunState fields it leaves for later steps such as DeviceLock. A test seeds the
 * registry, calls Invocation with a command line, then reads back values, state and the device's
 * journal of calls. The journal shows what the values alone cannot: the order of calls, and
 * whether a value was written again unchanged. Table tests build a new StepRun for each row, since
 * values left by one row would change what the next one finds.
 */
#include <gtest/gtest.h>

#include "shared/names.h"
#include "tests/step_fixture.h"
#include "zrvwatch/resources.h"
#include "zrvwatch/steps.h"

namespace zrv::watch {
namespace {

namespace n = names;
using test::U8;

// The fixture's own device serves the tests that make one or more starts in a row. Between two
// starts Reset renews the run state while the registry stays as it was, as on a real device.
struct InvocationTest : ::testing::Test, test::StepRun {
  InvocationTest() : StepRun(&Resources()) {}
  // The journal is emptied first, so that Wrote and JournalLines speak of this start alone.
  bool Run(std::u16string_view line) {
    d.ClearJournal();
    return Invocation(d, s, line);
  }
  // The space after the name closes it, so that a longer name with the same beginning is not taken
  // for this one.
  bool Wrote(std::u16string_view name) {
    return !d.JournalLines("RegSetValueExW " + U8(name) + " ").empty();
  }
};

TEST_F(InvocationTest, CommandLineDecidesWhatIsRecorded) {
  // lastEvent tells which of the two values takes the command line. Lines of up to five characters
  // go to LastManilaOrTimedEvent, hence abcde and abcdef on either side of the limit, and so do
  // AppRunAtTime and zrvwatchnotify. The other columns are the flags of the start.
  struct Case {
    std::u16string line;
    bool lastEvent, timed, wakeup, phoneCall;
  } cases[] = {
      {u"", false, false, false, false},
      {u"abcde", false, false, false, false},
      {u"AppRunAtTime", false, true, false, false},
      {u"zrvwatchnotify", false, false, false, false},
      {u"AppRunAfterWakeup", true, false, true, false},
      {u"zrvwatchPhoneCallnotify", true, false, false, true},
      {u"zrvwatchGPRSnotify", true, false, false, false},
      {u"zrvwatchDispnotify", true, false, false, false},
      {u"abcdef", true, false, false, false},
      {u"apprunattime", true, false, false, false},  // the tests are case-sensitive
  };
  for (const auto& c : cases) {
    test::StepRun t(&Resources());
    auto& dev = t.d;
    auto& st = t.s;
    ASSERT_TRUE(Invocation(dev, st, c.line));
    SCOPED_TRACE(U8(c.line));
    auto recorded = c.lastEvent ? n::kLastEvent : n::kLastManilaOrTimedEvent;
    auto other = c.lastEvent ? n::kLastManilaOrTimedEvent : n::kLastEvent;
    EXPECT_EQ(dev.StateText(recorded), c.line);
    // The value that was not chosen has to be absent, not just empty; a device shared between the
    // rows could not show that.
    EXPECT_FALSE(dev.StateText(other));
    EXPECT_EQ(st.TimedStart, c.timed);
    EXPECT_EQ(st.WakeupStart, c.wakeup);
    EXPECT_EQ(st.PhoneCallStart, c.phoneCall);
    // The wakeup value is written as 1 or left out; no 0 is stored for the other starts.
    EXPECT_EQ(dev.State(n::kWakeupFromSuspend), c.wakeup ? std::optional<DWORD>(1) : std::nullopt);
    EXPECT_EQ(dev.JournalLines("Sleep").size(), c.phoneCall ? 1u : 0u);
  }
}

// Two zero bytes are one UTF-16 terminator. The raw bytes are compared to show that the value
// exists and that its terminator is stored with it.
TEST_F(InvocationTest, EmptyCommandLineIsStoredAsTheTerminatorAlone) {
  ASSERT_TRUE(Run(u""));
  EXPECT_EQ(d.Binary(HKEY_CURRENT_USER, n::kStateKey, n::kLastManilaOrTimedEvent),
            std::vector<BYTE>({0, 0}));
}

TEST_F(InvocationTest, OverlongCommandLineIsCutTo1023Characters) {
  std::u16string line(5000, u'x');
  ASSERT_TRUE(Run(line));
  // Of the 5000 characters 1023 are kept, which makes 1024 with the terminator. The run state and
  // the published value are both held to that length.
  EXPECT_EQ(s.CommandLine.size(), 1023u);
  EXPECT_EQ(d.StateText(n::kLastEvent), line.substr(0, 1023));
}

TEST_F(InvocationTest, MissingStateKeyEndsTheStartSilently) {
  // Logging is on and a card is named, so that the early end, and not a missing setting, has to
  // explain why no log folder or file appears.
  d.DeleteKey(HKEY_CURRENT_USER, n::kStateKey);
  d.SetState(n::kLogging, 1);  // recreates the key ...
  d.SetStateText(n::kSDCardName, u"Storage Card");
  d.FailOpen(HKEY_CURRENT_USER, n::kStateKey);  // ... which now cannot be opened
  auto before = d.Paths();
  EXPECT_FALSE(Run(u"zrvwatchDispnotify"));
  EXPECT_EQ(s.StateKey, 0u);
  EXPECT_TRUE(d.JournalLines("RegSetValueExW").empty());
  EXPECT_TRUE(d.JournalLines({"_wfopen", "CreateDirectoryW", "MessageBoxW"}).empty());
  EXPECT_EQ(d.Paths(), before);
}

TEST_F(InvocationTest, TimedOrWakeupStartGivesWayToARunningInstance) {
  d.HoldMarker(n::res::kWatchClass, n::res::kWatchTitle);
  d.SetState(n::kLogging, 1);
  d.SetStateText(n::kSDCardName, u"Storage Card");
  for (auto line : {n::kAppRunAtTime, n::kAppRunAfterWakeup}) {
    SCOPED_TRACE(U8(line));
    Reset();
    // Cleared after Reset, so that the counts below cover this one call.
    d.ClearJournal();
    EXPECT_FALSE(Invocation(d, s, line));
    // A wakeup start has written two values by the time it gives way, its command line and the
    // wakeup flag; a timed start has written just the command line.
    EXPECT_EQ(d.JournalLines("RegSetValueExW").size(), line == n::kAppRunAfterWakeup ? 2u : 1u);
    // Giving way comes before the first setting is read, and so before the log could be opened.
    EXPECT_TRUE(d.JournalLines("RegQueryValueExW").empty());
    EXPECT_TRUE(d.JournalLines("_wfopen").empty());
    // Invocation closes the state key itself on this path; the test makes no other call that
    // could.
    EXPECT_EQ(d.JournalLines("RegCloseKey HKCU\\SOFTWARE\\HTC\\Manila").size(), 1u);
  }
  // Other starts go on; the run driver deals with them.
  Reset();
  EXPECT_TRUE(Run(u"zrvwatchDispnotify"));
}

TEST_F(InvocationTest, SettingsTakeTheirDefaultsAndRules) {
  // Each row sets one value and the home tab, and check looks at the resulting field. A timeout
  // above 5 becomes 5, and 0x80000001 does too, so it must not be taken for a negative number.
  // Activate and relight are wanted at exactly 1, while relight and on-display-off keep a 2 as it
  // is. Backlight-off needs both the value 1 and tab 2.
  struct Case {
    const char* what;
    std::u16string_view name;
    std::optional<DWORD> value;
    DWORD homeTab;
    bool (*check)(const RunState&);
  } cases[] = {
      {"timeout 7 gives 5", n::kTimeoutForProximityLock, 7, 1,
       [](const RunState& r) { return r.ProximityLockTimeout == 5; }},
      {"timeout with top bit gives 5", n::kTimeoutForProximityLock, 0x80000001u, 1,
       [](const RunState& r) { return r.ProximityLockTimeout == 5; }},
      {"timeout 3 stays", n::kTimeoutForProximityLock, 3, 1,
       [](const RunState& r) { return r.ProximityLockTimeout == 3; }},
      {"timeout missing gives 0", n::kTimeoutForProximityLock, std::nullopt, 1,
       [](const RunState& r) { return r.ProximityLockTimeout == 0; }},
      {"activate 2 is not wanted", n::kProximityActivate, 2, 1,
       [](const RunState& r) { return !r.ProximityWanted; }},
      {"activate 1 is wanted", n::kProximityActivate, 1, 1,
       [](const RunState& r) { return r.ProximityWanted; }},
      {"relight 1 is wanted", n::kProximityRelight, 1, 1,
       [](const RunState& r) { return r.ProximityWanted && r.ProximityRelight == 1; }},
      {"relight 2 is kept, not wanted", n::kProximityRelight, 2, 1,
       [](const RunState& r) { return !r.ProximityWanted && r.ProximityRelight == 2; }},
      {"on-display-off 2 is on", n::kLockOnDispOff, 2, 1,
       [](const RunState& r) { return r.LockOnDisplayOff == 2; }},
      {"backlight-off 1 with tab 1 is clear", n::kProximityBacklightOff, 1, 1,
       [](const RunState& r) { return !r.LockScreenProximity; }},
      {"backlight-off 1 with tab 2 is set", n::kProximityBacklightOff, 1, 2,
       [](const RunState& r) { return r.LockScreenProximity; }},
      {"backlight-off 2 with tab 2 is clear", n::kProximityBacklightOff, 2, 2,
       [](const RunState& r) { return !r.LockScreenProximity; }},
      {"after-call setting", n::kLockAfterPhoneCall, 3, 1,
       [](const RunState& r) { return r.LockAfterCall == 3; }},
  };
  for (const auto& c : cases) {
    test::StepRun t(&Resources());
    auto& dev = t.d;
    auto& st = t.s;
    dev.SetState(n::kHomeTabIsActive, c.homeTab);
    // A row without a value leaves it missing, and the last check of the loop then shows that the
    // default was not stored.
    if (c.value) dev.SetState(c.name, *c.value);
    ASSERT_TRUE(Invocation(dev, st, n::kDispNotify));
    EXPECT_TRUE(c.check(st)) << c.what;
    EXPECT_EQ(st.HomeTabState, c.homeTab);
    // Only the wait marker is ever written back.
    EXPECT_EQ(dev.State(c.name), c.value) << c.what;
  }
}

TEST_F(InvocationTest, WaitMarkerIsWrittenBackOnlyWhenMissing) {
  ASSERT_TRUE(Run(n::kDispNotify));
  EXPECT_EQ(s.WaitingForLockAtStart, 0u);
  EXPECT_EQ(d.State(n::kWaitingForLock), 0u);

  // A marker other than 0 means that some start is waiting. Writing 0 over it would hide that
  // wait, and DeviceLock relies on WaitingForLockAtStart to leave the lock to the other start.
  d.SetState(n::kWaitingForLock, 612345);
  Reset();
  ASSERT_TRUE(Run(n::kDispNotify));
  EXPECT_EQ(s.WaitingForLockAtStart, 612345u);
  EXPECT_FALSE(Wrote(n::kWaitingForLock));
}

TEST_F(InvocationTest, CountsArePublishedWhenReadable) {
  // The rows tell a missing key from a missing value. With the key there but no value, the call
  // count is published as 0 and the GPRS count is not published; without the keys neither is.
  // ActiveCallCount is 0 both times.
  struct Case {
    bool cellularKey;
    std::optional<DWORD> count;
    bool phoneKey;
    std::optional<DWORD> calls;
    std::optional<DWORD> gprsOut, callsOut;
    DWORD active;
  } cases[] = {
      {true, 2, true, 1, 2, 1, 1},
      {true, std::nullopt, true, std::nullopt, std::nullopt, 0, 0},
      {false, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    test::StepRun t(&Resources());
    auto& dev = t.d;
    auto& st = t.s;
    if (c.cellularKey) dev.CreateKey(HKEY_LOCAL_MACHINE, n::kCellularKey);
    if (c.count) dev.SetNumber(HKEY_LOCAL_MACHINE, n::kCellularKey, n::kCellularCount, *c.count);
    if (c.phoneKey) dev.CreateKey(HKEY_LOCAL_MACHINE, n::kPhoneKey);
    if (c.calls) dev.SetNumber(HKEY_LOCAL_MACHINE, n::kPhoneKey, n::kActiveCallCount, *c.calls);
    ASSERT_TRUE(Invocation(dev, st, n::kGPRSNotify));
    EXPECT_EQ(dev.State(n::kGPRSCount), c.gprsOut);
    EXPECT_EQ(dev.State(n::kPhoneCallCount), c.callsOut);
    EXPECT_EQ(st.ActiveCallCount, c.active);
    // Each count is written while its key is still open.
    if (c.gprsOut) {
      EXPECT_EQ(dev.JournalLines({"RegSetValueExW ZRVI.State.GPRSCount",
                                  "RegCloseKey HKLM\\System\\State\\Connections"}),
                (std::vector<std::string>{"RegSetValueExW ZRVI.State.GPRSCount 2",
                                          "RegCloseKey HKLM\\System\\State\\Connections\\Cellular"}));
    }
  }
}

// The log is opened between the lock-screen proximity setting and the others.
TEST_F(InvocationTest, SettingsAreReadInTheirOrderAroundTheLog) {
  d.SetState(n::kLogging, 1);
  d.SetStateText(n::kSDCardName, u"Storage Card");
  ASSERT_TRUE(Run(n::kDispNotify));
  std::vector<std::string> expect;
  // The empty name holds the place of the file open among the values that are read.
  for (auto name : {n::kWaitingForLock, n::kHomeTabIsActive, n::kProximityBacklightOff,
                    n::kLogging, n::kSDCardName, std::u16string_view{}, n::kProximityActivate,
                    n::kProximityRelight, n::kLockOnDispOff, n::kLockAfterPhoneCall,
                    n::kLockAfterPhoneCallIfWasLocked, n::kWasLockedWhileIncomingCall,
                    n::kTimeoutForProximityLock})
    expect.push_back(name.empty() ? "_wfopen" : "RegQueryValueExW " + U8(name));
  auto lines = d.JournalLines({"RegQueryValueExW ZRV", "_wfopen"});
  // Cut down to the call's name, so that the comparison does not depend on which file was opened.
  for (auto& line : lines)
    if (line.starts_with("_wfopen")) line = "_wfopen";
  EXPECT_EQ(lines, expect);
}

TEST_F(InvocationTest, AfterCallRule) {
  // On a phone-call start the tab and the number of calls pick the branch. Tab 2 with a call sets
  // the mark to 1; another tab with no call clears it; the two mixed cases leave it alone. Where
  // it is cleared, LockAfterCall is forced to 1 if ifWasLocked and was are both 1, so the fifth
  // row turns the setting 0 into 1, while the last row keeps its 4.
  struct Case {
    std::u16string_view line;
    DWORD homeTab, calls, ifWasLocked, was, afterCall;
    bool written;
    DWORD markOut, lockAfterCall;
  } cases[] = {
      {n::kDispNotify, 1, 0, 1, 1, 0, false, 1, 0},  // not a phone-call start
      {n::kPhoneCallNotify, 2, 1, 0, 0, 0, true, 1, 0},   // locked as the call comes in
      {n::kPhoneCallNotify, 2, 0, 1, 1, 0, false, 1, 0},  // locked, no call: nothing
      {n::kPhoneCallNotify, 1, 1, 1, 0, 0, false, 0, 0},  // call going on: nothing
      {n::kPhoneCallNotify, 1, 0, 1, 1, 0, true, 0, 1},   // forced, mark cleared
      {n::kPhoneCallNotify, 3, 0, 1, 0, 0, true, 0, 0},
      {n::kPhoneCallNotify, 1, 0, 0, 1, 4, true, 0, 4},
  };
  for (const auto& c : cases) {
    test::StepRun t(&Resources());
    auto& dev = t.d;
    auto& st = t.s;
    dev.SetState(n::kHomeTabIsActive, c.homeTab);
    dev.SetState(n::kLockAfterPhoneCallIfWasLocked, c.ifWasLocked);
    dev.SetState(n::kLockAfterPhoneCall, c.afterCall);
    dev.SetState(n::kWasLockedWhileIncomingCall, c.was);
    dev.SetNumber(HKEY_LOCAL_MACHINE, n::kPhoneKey, n::kActiveCallCount, c.calls);
    ASSERT_TRUE(Invocation(dev, st, c.line));
    SCOPED_TRACE(::testing::Message() << U8(c.line) << " tab " << c.homeTab << " calls "
                                      << c.calls << " if " << c.ifWasLocked << " was " << c.was);
    EXPECT_EQ(dev.State(n::kWasLockedWhileIncomingCall), c.markOut);
    // Writes are counted because the value cannot always tell: the sixth row writes 0 over a 0.
    EXPECT_EQ(dev.JournalLines("RegSetValueExW " + U8(n::kWasLockedWhileIncomingCall)).size(),
              c.written ? 1u : 0u);
    EXPECT_EQ(st.LockAfterCall, c.lockAfterCall);
    EXPECT_EQ(dev.State(n::kLockAfterPhoneCall), c.afterCall);  // the setting itself stays
  }
}

}  // namespace
}  // namespace zrv::watch
