/*
 * Writes and splits journal lines at fixed character positions, so the two functions have to agree
 * on the width of the stamp.
 */
#include "shared/bindings/device_journal.h"

#include <cstdio>

namespace zrv {

namespace {

constexpr std::size_t kSeconds = 19, kMillis = 23;  // "YYYY-MM-DD HH:MM:SS", ".mmm"

bool Digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

}  // namespace

std::string DeviceJournalText(const SYSTEMTIME& t, std::string_view line) {
  // At worst six fields of 5 digits, 3 for the milliseconds, 7 separators and the NUL: 41.
  char stamp[48];  // room for any WORD in every field
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", t.wYear, t.wMonth,
                t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds % 1000u);
  return stamp + std::string(line);
}

std::optional<DeviceJournalLine> SplitDeviceJournalText(std::string_view stored) {
  // More than 19 characters are needed, since position 19 decides between the two forms below.
  if (stored.size() <= kSeconds || stored[4] != '-' || stored[10] != ' ' || stored[13] != ':')
    return std::nullopt;
  DeviceJournalLine out;
  out.seconds = stored.substr(0, kSeconds);
  if (stored[kSeconds] == ' ') {
    out.wholeSecond = true;
    out.text = stored.substr(kSeconds + 1);
    return out;
  }
  // The views in the result point into `stored`, which must outlive them.
  std::string_view ms = stored.substr(kSeconds + 1, 3);
  if (stored[kSeconds] != '.' || stored.size() <= kMillis || stored[kMillis] != ' ' || !Digits(ms))
    return std::nullopt;
  out.ms = (ms[0] - '0') * 100 + (ms[1] - '0') * 10 + (ms[2] - '0');
  out.text = stored.substr(kMillis + 1);
  return out;
}

}  // namespace zrv
