// Text and time helpers shared by both tools: pure functions, no platform calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform.h"

namespace zrv {

// Decimal text of a 32-bit word taken as signed, as _itow with radix 10 writes it.
std::u16string Itow(std::int32_t value);
inline std::u16string ItowWord(DWORD word) { return Itow(static_cast<std::int32_t>(word)); }

// Case-sensitive substring test (wcsstr).
inline bool Contains(std::u16string_view haystack, std::u16string_view needle) {
  return haystack.find(needle) != std::u16string_view::npos;
}

// hour * 10000 + minute * 100 + second.
DWORD ClockStamp(const SYSTEMTIME& t);

// Hours, ":", minutes; each part below 10 gets one leading "0"; hours unbounded.
std::u16string HoursMinutes(DWORD hours, DWORD minutes);

// Local 64-bit time: 100 ns units since 1601-01-01 applied to local calendar time.
// Gives false for a calendar time out of range (the record is left as it was).
bool CalendarToFileTime(const SYSTEMTIME& st, std::uint64_t* out);
// Fills the day of the week too.
bool FileTimeToCalendar(std::uint64_t ft, SYSTEMTIME* out);

inline std::uint64_t ToU64(const FILETIME& ft) {
  return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME ToFileTime(std::uint64_t v) {
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Equal but for the case of ASCII letters.
bool SameAscii(std::u16string_view a, std::u16string_view b);

// UTF-8 <-> UTF-16 for the host side (command lines, files, zrvdevice).
std::u16string FromUtf8(std::string_view s);
std::string ToUtf8(std::u16string_view s);

// A journal text in double quotes, with '"', '\' and control characters escaped:
// one form for the host device and the Wine device.
std::string QuoteForJournal(std::u16string_view text);
// REG_SZ data of a text: its UTF-16LE bytes and the two-byte terminator.
std::vector<BYTE> TextData(std::u16string_view text);

// Length up to the first terminating zero within n characters.
std::size_t TerminatedLength(const char16_t* s, std::size_t n);
// The text of a fixed-size field of a record or a buffer: up to its
// terminator, or the whole field when it has none.
template <std::size_t N>
std::u16string_view FieldText(const char16_t (&field)[N]) {
  return {field, TerminatedLength(field, N)};
}

}  // namespace zrv
