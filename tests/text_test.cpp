#include "shared/text.h"

#include <gtest/gtest.h>

#include "shared/bindings/device_journal.h"
#include "shared/bindings/power_records.h"

namespace zrv {
namespace {

TEST(Text, ItowWritesSignedDecimal) {
  struct Case {
    DWORD word;
    const char16_t* text;
  } cases[] = {
      {0, u"0"},          {7, u"7"},
      {262, u"262"},      {0x7FFFFFFF, u"2147483647"},
      {0x80000000u, u"-2147483648"}, {0xFFFFFF88u, u"-120"},
      {0xFFFFFFFFu, u"-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ItowWord(c.word), c.text) << c.word;
}

TEST(Text, ClockStampAndHoursMinutes) {
  EXPECT_EQ(ClockStamp(SYSTEMTIME{2026, 1, 0, 1, 13, 5, 9, 0}), 130509u);
  EXPECT_EQ(ClockStamp(SYSTEMTIME{2026, 1, 0, 1, 0, 0, 35, 0}), 35u);
  struct Case {
    DWORD h, m;
    const char16_t* text;
  } cases[] = {{0, 0, u"00:00"}, {7, 30, u"07:30"}, {12, 5, u"12:05"},
               {105, 59, u"105:59"}, {1193, 2, u"1193:02"}};
  for (const auto& c : cases) EXPECT_EQ(HoursMinutes(c.h, c.m), c.text);
}

TEST(Text, FileTimeRoundTripsAndKnowsTheWeekday) {
  struct Case {
    SYSTEMTIME st;
    WORD weekday;
  } cases[] = {
      {{1601, 1, 0, 1, 0, 0, 0, 0}, 1},       // the epoch was a Monday
      {{2026, 12, 0, 22, 23, 59, 50, 7}, 2},  // a Tuesday
      {{2024, 2, 0, 29, 12, 0, 0, 0}, 4},     // leap day, a Thursday
      {{2000, 3, 0, 1, 0, 0, 0, 0}, 3},
  };
  for (const auto& c : cases) {
    std::uint64_t ft = 0;
    ASSERT_TRUE(CalendarToFileTime(c.st, &ft));
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToCalendar(ft, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wSecond, c.st.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
    EXPECT_EQ(back.wDayOfWeek, c.weekday);
  }
  std::uint64_t epoch = 1;
  ASSERT_TRUE(CalendarToFileTime(SYSTEMTIME{1601, 1, 0, 1, 0, 0, 0, 0}, &epoch));
  EXPECT_EQ(epoch, 0u);
}

TEST(Text, FileTimeRefusesImpossibleDates) {
  std::uint64_t ft = 42;
  for (SYSTEMTIME st : {SYSTEMTIME{2023, 2, 0, 29, 0, 0, 0, 0}, SYSTEMTIME{2026, 13, 0, 1, 0, 0, 0, 0},
                        SYSTEMTIME{1600, 12, 0, 31, 0, 0, 0, 0}, SYSTEMTIME{2026, 1, 0, 1, 24, 0, 0, 0}})
    EXPECT_FALSE(CalendarToFileTime(st, &ft));
  EXPECT_EQ(ft, 42u);
}

// A bad byte is one character: whatever follows it is kept, at the end of a
// text as in its middle.
TEST(Text, Utf8BadBytesKeepWhatFollows) {
  struct Case {
    std::string_view bytes;
    std::u16string_view text;
  };
  const Case cases[] = {
      {"ab\xE2" "c", u"ab\uFFFDc"},             // a lead byte cut short before the last one
      {"\xE8*", u"\uFFFD*"},
      {"a\xF0\x9F\x98", u"a\uFFFD\uFFFD\uFFFD"},  // cut short by the end
      {"a\xE2\x82" "b", u"a\uFFFD\uFFFDb"},        // in the middle
  };
  for (const Case& c : cases)
    EXPECT_EQ(FromUtf8(c.bytes), c.text) << testing::PrintToString(std::string(c.bytes));
}

TEST(Text, Utf8RoundTrip) {
  const std::u16string s = u"Info \u00fcber zrvcell \U0001F600";
  EXPECT_EQ(FromUtf8(ToUtf8(s)), s);
  EXPECT_EQ(FromUtf8("\xff"), u"\uFFFD");
}

// Only the shortest form of a code point is taken; anything else becomes
// U+FFFD, so no NUL, "/" or "\\" can hide in a longer form.
TEST(Text, Utf8RefusesOverlongFormsAndSurrogates) {
  struct Case {
    std::string_view bytes;
    std::u16string_view text;
  };
  const Case cases[] = {
      {"a\xC0\x80" "b", u"a\uFFFD\uFFFDb"},             // NUL in two bytes
      {"\xC1\xBF", u"\uFFFD\uFFFD"},                   // 0x7F in two bytes
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},         // "/" in three bytes
      {"\xE0\x81\x9C", u"\uFFFD\uFFFD\uFFFD"},         // "\\" in three bytes
      {"\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // U+FFFF in four bytes
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},         // a lone high surrogate
      {"\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},         // a lone low surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
      {"\xC2\x80", u"\u0080"},                          // the least of each length stays
      {"\xE0\xA0\x80", u"\u0800"},
      {"\xF0\x90\x80\x80", u"\U00010000"},
      {"\xEF\xBF\xBD", u"\uFFFD"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FromUtf8(c.bytes), c.text) << testing::PrintToString(std::string(c.bytes));
}

TEST(Text, QuoteForJournalEscapesQuotesBackslashesAndControls) {
  struct Case {
    const char16_t* text;
    const char* quoted;
  } cases[] = {
      {u"", "\"\""},
      {u"-t 5", "\"-t 5\""},
      {u"say \"hi\"", "\"say \\\"hi\\\"\""},
      {u"C:\\Windows", "\"C:\\\\Windows\""},
      {u"a\nb", "\"a\\nb\""},
      {u"\x01\t\x1f", "\"\\x01\\x09\\x1f\""},
      {u"\u00e9", "\"\xc3\xa9\""},  // UTF-8, not escaped
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteForJournal(c.text), c.quoted) << c.quoted;
}

// A Wine device's journal lines carry milliseconds; an older prefix's carry
// the whole second alone and are read as well.
TEST(Text, DeviceJournalLinesSplitInEitherForm) {
  SYSTEMTIME at{2026, 5, 1, 4, 7, 0, 1, 7};
  EXPECT_EQ(DeviceJournalText(at, "lock 2"), "2026-05-04 07:00:01.007 lock 2");
  struct Case {
    const char* stored;
    bool ok, whole;
    int ms;
    const char* text;
  } cases[] = {
      {"2026-05-04 07:00:01.007 lock 2", true, false, 7, "lock 2"},
      {"2026-05-04 07:00:01.999 messagebox 0x10 \"a b\" \"c\"", true, false, 999,
       "messagebox 0x10 \"a b\" \"c\""},
      {"2026-05-04 07:00:01 lock 2", true, true, 0, "lock 2"},  // an older prefix
      {"2026-05-04 07:00:01 .123 x", true, true, 0, ".123 x"},
      {"2026-05-04 07:00:01.12 lock 2", false, false, 0, ""},
      {"2026-05-04 07:00:01.1x3 lock 2", false, false, 0, ""},
      {"2026-05-04 07:00:01.123", false, false, 0, ""},
      {"2026-05-04 07:00:01", false, false, 0, ""},
      {"lock 2", false, false, 0, ""},
      {"", false, false, 0, ""},
  };
  for (const auto& c : cases) {
    std::optional<DeviceJournalLine> got = SplitDeviceJournalText(c.stored);
    ASSERT_EQ(got.has_value(), c.ok) << c.stored;
    if (!got) continue;
    EXPECT_EQ(got->seconds, "2026-05-04 07:00:01") << c.stored;
    EXPECT_EQ(got->wholeSecond, c.whole) << c.stored;
    EXPECT_EQ(got->ms, c.ms) << c.stored;
    EXPECT_EQ(got->text, c.text) << c.stored;
  }
}

// Both devices answer GetSystemPowerState through it.
TEST(Text, AnswerPowerStateGivesNameAndFlag) {
  struct Case {
    const char16_t* state;
    DWORD flag;
  } cases[] = {{u"on", 0x00010000},      {u"Off", 0x00020000},      {u"IDLE", 0x00100000},
               {u"suspend", 0x00200000}, {u"unattended", 0x00400000}, {u"useridle", 0x01000000},
               {u"boot", 0},             {u"", 0},                  {u"\u00d3n", 0}};
  for (const auto& c : cases) {
    char16_t name[16] = u"x";
    DWORD flags = 0xDEAD;
    EXPECT_EQ(AnswerPowerState(c.state, name, 16, &flags), 0u) << testing::PrintToString(std::u16string(c.state));
    EXPECT_EQ(std::u16string(name), c.state);
    EXPECT_EQ(flags, c.flag);
  }
  // The name needs room for its terminator; either out may be left out.
  char16_t small[3] = u"xx";
  EXPECT_EQ(AnswerPowerState(u"on", small, 2, nullptr), 122u);
  EXPECT_EQ(std::u16string(small), u"xx");
  EXPECT_EQ(AnswerPowerState(u"on", small, 3, nullptr), 0u);
  EXPECT_EQ(std::u16string(small), u"on");
  DWORD flags = 0;
  EXPECT_EQ(AnswerPowerState(u"on", nullptr, 0, &flags), 0u);
  EXPECT_EQ(flags, 0x00010000u);
}

}  // namespace
}  // namespace zrv
