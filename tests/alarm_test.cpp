/*
 * Checks the countdown text that Alarm publishes, one table row per mix of clock, stored time and
 * stored days. Countdown writes both registry values, sets the clock, removes the previous answer,
 * runs the step and reads the text back. The rows fix the stored format: the time is a
 * little-endian count of minutes since midnight, the days a one-byte mask with Monday in bit 0 and
 * Sunday in bit 6.
 */
#include <gtest/gtest.h>

#include "shared/names.h"
#include "tests/snapshot_fixture.h"
#include "tests/test_device.h"
#include "zrvwatch/snapshot.h"

namespace zrv::watch {
namespace {

namespace n = names;
using test::TestDevice;

// How a test stores one of the two alarm values.
struct Stored {
  enum Kind { kMissing, kBinary, kDword } kind;
  std::vector<BYTE> bytes;
  DWORD number = 0;
};
Stored Bin(std::vector<BYTE> b) { return {Stored::kBinary, std::move(b)}; }
Stored Dword(DWORD v) { return {Stored::kDword, {}, v}; }
const Stored kMissing{Stored::kMissing, {}};

// 2024-01-01 was a Monday; 2023-12-30 a Saturday, 2023-12-31 a Sunday.
struct When {
  int day, hour, minute, second;
};
constexpr When kMonday(int h, int m, int sec = 0) { return {1, h, m, sec}; }

struct AlarmTest : test::SnapshotStepTest<> {
  void Store(std::u16string_view name, const Stored& v) {
    // Deleted first, so kMissing leaves no value and nothing stays from the row before.
    d.Delete(HKEY_LOCAL_MACHINE, n::kClockKey, name);
    if (v.kind == Stored::kBinary) d.SetBinary(HKEY_LOCAL_MACHINE, n::kClockKey, name, v.bytes);
    if (v.kind == Stored::kDword) d.SetNumber(HKEY_LOCAL_MACHINE, n::kClockKey, name, v.number);
  }
  std::u16string Countdown(When w, const Stored& time, const Stored& days) {
    d.CreateKey(HKEY_LOCAL_MACHINE, n::kClockKey);
    Store(n::kAlarmTime, time);
    Store(n::kAlarmDays, days);
    // Days 30 and 31 fall in December 2023, smaller ones in January 2024: {31, 23, 0, 0} is Sunday
    // 23:00, with Monday following across the year's end.
    if (w.day >= 30)
      d.SetClock(2023, 12, w.day, w.hour, w.minute, w.second);
    else
      d.SetClock(2024, 1, w.day, w.hour, w.minute, w.second);
    // Without this, a step that wrote nothing would pass on the text left by the row before.
    d.Delete(HKEY_CURRENT_USER, n::kStateKey, n::kTimeToNextAlarm);
    Alarm(d, s, r);
    return d.StateText(n::kTimeToNextAlarm).value_or(u"(not written)");
  }
};

// Just today and tomorrow count: at Monday 07:31 with Monday alone set, 07:30 has passed and the
// answer is --:--. Seconds are dropped, so 06:00:59 to 07:30 gives 01:30. The time keeps its low
// twelve bits: 0xF11E becomes 0x11E, 286 minutes, 04:46, while 0x0FFF stays 4095 minutes, 68:15,
// with no clamp to a day.
TEST_F(AlarmTest, Countdown) {
  const Stored at0730 = Bin({0xC2, 0x01});  // 450
  const Stored at0600 = Bin({0x68, 0x01});  // 360
  const Stored monday = Bin({0x01});
  const Stored everyDay = Bin({0x7F});
  struct Case {
    const char* what;
    When when;
    Stored time, days;
    const char16_t* text;
  } cases[] = {
      {"later today", kMonday(6, 0, 59), at0730, monday, u"01:30"},
      {"this minute", kMonday(7, 30, 40), at0730, monday, u"00:00"},
      {"tomorrow not set", kMonday(7, 31), at0730, monday, u"--:--"},
      {"tomorrow set", kMonday(7, 31), at0730, Bin({0x02}), u"23:59"},
      {"sunday to monday", {31, 23, 0, 0}, at0600, monday, u"07:00"},
      {"saturday to sunday", {30, 22, 0, 0}, at0600, Bin({0x40}), u"08:00"},
      {"high half dropped", kMonday(0, 0), Bin({0x1E, 0xF1}), everyDay, u"04:46"},
      {"out of range", kMonday(0, 0), Bin({0xFF, 0x0F}), everyDay, u"68:15"},
      {"no days", kMonday(6, 0), at0730, Bin({0x00}), u"--:--"},
      {"days missing", kMonday(6, 0), at0730, kMissing, u"--:--"},
      {"days too long", kMonday(6, 0), at0730, Bin({0x7F, 0x00}), u"--:--"},
      {"days of another type", kMonday(6, 0), at0730, Dword(0x7F), u"--:--"},
      {"time too long", kMonday(6, 0), Bin({0xC2, 0x01, 0x00}), everyDay, u"--:--"},
      // A failed read of another type leaves the zeroed buffer: midnight.
      {"time missing", kMonday(23, 0), kMissing, everyDay, u"01:00"},
      {"time of another type", kMonday(23, 0), Dword(450), everyDay, u"01:00"},
      {"time of one byte", kMonday(0, 0), Bin({0x3C}), everyDay, u"01:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::U8(Countdown(c.when, c.time, c.days)), test::U8(c.text)) << c.what;
}

TEST_F(AlarmTest, NoClockKey) {
  d.DeleteKey(HKEY_LOCAL_MACHINE, n::kClockKey);
  // An old countdown must be replaced by --:--, not left standing.
  d.SetStateText(n::kTimeToNextAlarm, u"01:00");
  Alarm(d, s, r);
  EXPECT_EQ(d.StateText(n::kTimeToNextAlarm), u"--:--");
  // The key could not be opened, so there is no handle to close.
  EXPECT_TRUE(d.JournalLines("RegCloseKey HKLM").empty());
}

}  // namespace
}  // namespace zrv::watch
