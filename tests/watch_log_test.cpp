/*
 * Checks the log of a start: when OpenLog creates a file, what the file is called and what Log,
 * LogWord and CloseLog do with it. The logging switch and the card name come from the registry,
 * the file name from the device's clock, and the results are read back from the device's files.
 * After OpenLog, LoggingOn and LogFile in the run state decide whether a line is written, so a
 * refused log shows as LoggingOn 0. Some tests go through Invocation instead, to cover the lines
 * it logs itself.
 */
#include <gtest/gtest.h>

#include "shared/names.h"
#include "shared/text.h"
#include "tests/step_fixture.h"
#include "zrvwatch/diag_log.h"
#include "zrvwatch/resources.h"
#include "zrvwatch/steps.h"

namespace zrv::watch {
namespace {

namespace n = names;
using test::TestDevice;
using test::U8;

// Folds the letters A to Z and leaves all other characters alone, which is enough for the paths
// used here.
std::u16string Folded(std::u16string_view v) {
  std::u16string o(v);
  for (auto& c : o)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return o;
}

// The files below the card's log folder.
std::vector<std::string> Logs(TestDevice& d, std::u16string_view card) {
  std::u16string folder = u"\\" + std::u16string(card) + u"\\zrvwatchLOG\\";
  std::vector<std::string> out;
  // The length test leaves out the folder itself, and both sides are folded so that a difference
  // in case does not hide a file. The names returned keep their own case.
  for (const auto& p : d.Paths())
    if (p.size() > folder.size() && Folded(p).starts_with(Folded(folder)))
      out.push_back(U8(p.substr(folder.size())));
  return out;
}

struct LogTest : ::testing::Test, test::StepRun {
  // The clock stands at 00:05:09 and 42 ms, which gives the name log.509.42.txt used below.
  LogTest() : StepRun(&Resources()) { d.SetClock(2026, 3, 1, 0, 5, 9, 42); }
  // The log of another start of the same device.
  void OpenAgain() {
    // Forgets the state of the earlier start, its log handle included, while the device keeps its
    // files and settings.
    Reset();
    Begin(false);
    OpenLog(d, s);
  }
};

TEST_F(LogTest, SwitchAndCardNameDecide) {
  // Any switch value other than 0 turns logging on, 0xFFFFFFFF included. The six-character name
  // SDCard gives no log, while SD Card with seven does.
  struct Case {
    std::optional<DWORD> logging;
    std::optional<std::u16string> card;
    bool log;
  } cases[] = {
      {1, u"SD Card", true},       {2, u"SD Card", true},   {1, u"SDCard", false},
      {0, u"SD Card", false},      {std::nullopt, u"SD Card", false},
      {1, std::nullopt, false},    {0xFFFFFFFFu, u"SD Card", true},
  };
  for (const auto& c : cases) {
    test::StepRun t(&Resources());
    auto& dev = t.d;
    // Both folders exist, so that a missing card cannot be what stops the log.
    dev.AddFolder(u"\\SD Card", true);
    dev.AddFolder(u"\\SDCard", true);
    if (c.logging) dev.SetState(n::kLogging, *c.logging);
    if (c.card) dev.SetStateText(n::kSDCardName, *c.card);
    t.Begin(false);
    OpenLog(dev, t.s);
    SCOPED_TRACE(::testing::Message() << c.logging.value_or(999) << " "
                                      << U8(c.card.value_or(u"-")));
    EXPECT_EQ(t.s.LoggingOn != 0, c.log);
    EXPECT_EQ(Logs(dev, c.card.value_or(u"SD Card")).size(), c.log ? 1u : 0u);
    // A missing switch leaves the card name unread.
    if (!c.logging) {
      EXPECT_TRUE(dev.JournalLines("RegQueryValueExW " + U8(n::kSDCardName)).empty());
    }
  }
}

TEST_F(LogTest, FileIsNamedByClockStampAndMilliseconds) {
  // The stamp is hours, minutes and seconds read as one number, without leading zeros: 00:05:09
  // gives 509 and 00:01:00 gives 100. The milliseconds are not padded either.
  struct Case {
    int h, m, sec, ms;
    const char* name;
  } cases[] = {
      {0, 5, 9, 42, "log.509.42.txt"},
      {0, 0, 7, 500, "log.7.500.txt"},
      {0, 1, 0, 5, "log.100.5.txt"},
      {23, 59, 59, 999, "log.235959.999.txt"},
  };
  d.SetState(n::kLogging, 1);
  d.SetStateText(n::kSDCardName, u"Storage Card");
  for (const auto& c : cases) {
    // The files of the row before have to go, as the check expects a single name.
    d.RemovePath(u"\\Storage Card\\zrvwatchLOG");
    d.SetClock(2026, 3, 1, c.h, c.m, c.sec, c.ms);
    OpenAgain();
    EXPECT_EQ(Logs(d, u"Storage Card"), std::vector<std::string>{c.name});
    CloseLog(d, s);
  }
}

TEST_F(LogTest, FirstLinesOfAPhoneCallStartOnTheLockScreen) {
  d.SetState(n::kLogging, 1);
  d.SetStateText(n::kSDCardName, u"Storage Card");
  // Tab 2 is what makes the third line of the log say locked.
  d.SetState(n::kHomeTabIsActive, 2);
  d.SetNumber(HKEY_LOCAL_MACHINE, n::kPhoneKey, n::kActiveCallCount, 1);
  ASSERT_TRUE(Invocation(d, s, n::kPhoneCallNotify));
  // The phone-call pause of 68 ms comes before the log is opened.
  auto text = d.FileText(u"\\Storage Card\\zrvwatchLOG\\log.509.110.txt");
  ASSERT_TRUE(text);
  EXPECT_EQ(U8(*text), "zrvwatchPhoneCallnotify\n1 active call(s)\n locked\n");
}

// Two starts in the same millisecond share the file's name; both runs'
// lines stay.
TEST_F(LogTest, StartsInTheSameMillisecondKeepBothLogs) {
  d.SetState(n::kLogging, 1);
  d.SetStateText(n::kSDCardName, u"Storage Card");
  OpenAgain();
  Log(d, s, u"first run\n");
  // Kept by hand, because OpenAgain drops it from the state. Both files are then open at once, and
  // CloseLog can close just the second.
  FileHandle first = s.LogFile;
  OpenAgain();
  Log(d, s, u"second run\n");
  d.fclose(first);
  CloseLog(d, s);
  EXPECT_EQ(Logs(d, u"Storage Card"), std::vector<std::string>{"log.509.42.txt"});
  EXPECT_EQ(U8(*d.FileText(u"\\Storage Card\\zrvwatchLOG\\log.509.42.txt")),
            "first run\nsecond run\n");
}

// The line buffer holds 512 characters; a longer command line is written
// whole rather than cut or run past the buffer.
TEST_F(LogTest, LongCommandLineIsLoggedWhole) {
  d.SetState(n::kLogging, 1);
  d.SetStateText(n::kSDCardName, u"Storage Card");
  std::u16string line(3000, u'z');
  ASSERT_TRUE(Invocation(d, s, line));
  auto text = d.FileText(u"\\Storage Card\\zrvwatchLOG\\log.509.42.txt");
  ASSERT_TRUE(text);
  // Invocation has already cut the 3000 characters to 1023, about twice the line buffer; with the
  // line end that makes 1024.
  EXPECT_EQ(text->substr(0, 1024), line.substr(0, 1023) + u"\n");
}

TEST_F(LogTest, LinesAreWrittenOnlyWhileTheLogIsOpen) {
  FileHandle f = d._wfopen(u"\\trace.txt", u"w");
  // The file is open, but the state does not know it yet, so the line is dropped.
  Log(d, s, u"lost\n");
  s.LoggingOn = 1;
  s.LogFile = f;
  Log(d, s, u"text\n");
  // The number is printed as signed: 0xFFFFFFFF comes out as -1.
  LogWord(d, s, 0xFFFFFFFFu, u" word\n");
  Log(d, s, 42, u" number\n");
  CloseLog(d, s);
  Log(d, s, u"after close\n");
  EXPECT_EQ(U8(*d.FileText(u"\\trace.txt")), "text\n-1 word\n42 number\n");
  EXPECT_EQ(d.JournalLines("fclose").size(), 1u);
}

// The log path may hold 255 characters: "\" card "\zrvwatchLOG\log.120000.0.txt"
// is the card name plus 30.
TEST_F(LogTest, CardNameTooLongForThePathGivesNoLog) {
  d.SetClock(2026, 3, 1, 12, 0, 0, 0);
  d.SetState(n::kLogging, 1);
  // 225 plus 30 is exactly 255 and fits; 226 is the first length that does not.
  for (std::size_t len : {225u, 226u, 500u}) {
    std::u16string card(len, u'c');
    d.AddFolder(u"\\" + card, true);
    d.SetStateText(n::kSDCardName, card);
    OpenAgain();
    bool fits = len <= 225;
    EXPECT_EQ(s.LoggingOn != 0, fits) << len;
    // A log that fits takes one call for the folder and one for the file. A name that is too long
    // is turned down before either.
    EXPECT_EQ(d.JournalLines({"CreateDirectoryW", "_wfopen"}).size(), fits ? 2u : 0u) << len;
    CloseLog(d, s);
  }
}

TEST_F(LogTest, CardNameThatLeavesTheCardFolderWritesNothing) {
  d.SetState(n::kLogging, 1);
  // Dot parts are refused even where the path would end at the card itself, as in the third and
  // fourth names. The last name has no dots but leads to a folder that does not exist.
  for (std::u16string card : {u"..\\..\\..\\tmp", u"Storage Card\\..\\..", u".\\Storage Card",
                              u"Storage Card\\.", u"Storage Card\\missing"}) {
    d.SetStateText(n::kSDCardName, card);
    auto before = d.Paths();
    OpenAgain();
    EXPECT_EQ(s.LoggingOn, 0u) << U8(card);
    EXPECT_EQ(d.Paths(), before) << U8(card);
  }
}

TEST_F(LogTest, StartGivingWayCreatesNoFolderAndNoFile) {
  d.SetState(n::kLogging, 1);
  d.SetStateText(n::kSDCardName, u"Storage Card");
  // Everything a log needs is in place, so the held window is the one reason for its absence.
  d.HoldMarker(n::res::kWatchClass, n::res::kWatchTitle);
  auto before = d.Paths();
  EXPECT_FALSE(Invocation(d, s, n::kAppRunAtTime));
  EXPECT_EQ(d.Paths(), before);
}

}  // namespace
}  // namespace zrv::watch
