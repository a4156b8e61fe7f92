// The alarm countdown: time until the system clock's alarm next rings, within
// the next 24 hours, or "--:--".
#include <string>

#include "shared/names.h"
#include "shared/registry_io.h"
#include "shared/text.h"
#include "zrvwatch/snapshot.h"

namespace zrv::watch {

namespace n = names;

namespace {

constexpr DWORD kMinutesPerDay = 1440;

// The clock keeps Monday in bit 0 and Sunday in bit 6.
BYTE DayBit(DWORD dayOfWeek) {
  static constexpr BYTE kBits[7] = {0x40, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20};
  return dayOfWeek < 7 ? kBits[dayOfWeek] : 0;
}

// Reads exactly `size` bytes into `data`. False only when the read failed with
// the value stored as binary data (it is there but has another size); any other
// failure leaves the zeroed buffer to be used as it is.
bool ReadBytes(Platform& p, HKEY key, std::u16string_view name, BYTE* data, DWORD size) {
  DWORD type = REG_NONE;
  return p.RegQueryValueExW(key, name, &type, data, &size) == ERROR_SUCCESS ||
         type != REG_BINARY;
}

std::u16string Countdown(Platform& p, HKEY clock) {
  BYTE time[2] = {0, 0};
  if (!ReadBytes(p, clock, n::kAlarmTime, time, sizeof time)) return std::u16string(n::kNoAlarm);
  DWORD alarm = DWORD(time[1] & 0x0F) * 256 + time[0];

  SYSTEMTIME now{};
  p.GetLocalTime(&now);
  DWORD current = DWORD{now.wHour} * 60 + now.wMinute;
  DWORD day = now.wDayOfWeek;
  DWORD minutes;
  if (current <= alarm) {
    minutes = alarm - current;
  } else {
    minutes = alarm - current + kMinutesPerDay;
    day = day + 1 == 7 ? 0 : day + 1;
  }

  BYTE days = 0;
  if (!ReadBytes(p, clock, n::kAlarmDays, &days, sizeof days) || (days & DayBit(day)) == 0)
    return std::u16string(n::kNoAlarm);
  return HoursMinutes(minutes / 60, minutes % 60);
}

}  // namespace

void Alarm(Platform& p, RunState& s, SnapshotState& r) {
  HKEY clock = 0;
  std::u16string result(n::kNoAlarm);
  if (p.RegOpenKeyExW(HKEY_LOCAL_MACHINE, n::kClockKey, 0, 0, &clock) == ERROR_SUCCESS) {
    result = Countdown(p, clock);
    p.RegCloseKey(clock);
  }
  WriteText(p, r.Key, n::kTimeToNextAlarm, result);
}

}  // namespace zrv::watch
