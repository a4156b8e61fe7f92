/*
 * Converts numbers, clock times, dates and text between the forms that the registry, the journal
 * and the host side use. The larger functions build on the smaller, as HoursMinutes does on Itow
 * and QuoteForJournal on ToUtf8. Both date directions count days through years that begin in
 * March, so their constants must change together. The UTF converters replace malformed input with
 * U+FFFD and go on, whereas the date converters return false and leave the output untouched.
 */
#include "shared/text.h"

#include <cstdio>

namespace zrv {

std::u16string Itow(std::int32_t value) {
  // Work in 64 bits so the most negative word has a positive magnitude.
  std::int64_t v = value;
  bool negative = v < 0;
  if (negative) v = -v;
  // The longest magnitude, 2147483648, takes ten places. Digits come out lowest first and are
  // appended in reverse.
  char16_t digits[12];
  int n = 0;
  // The body runs once even for 0, which gives "0" and not an empty text.
  do {
    digits[n++] = static_cast<char16_t>(u'0' + v % 10);
    v /= 10;
  } while (v != 0);
  std::u16string out;
  if (negative) out.push_back(u'-');
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

DWORD ClockStamp(const SYSTEMTIME& t) {
  // 07:05:09 gives 70509. Stamps of one day compare in clock order, but their difference is not in
  // seconds: 08:00:00 less 07:59:59 is 4041.
  return DWORD{t.wHour} * 10000u + DWORD{t.wMinute} * 100u + DWORD{t.wSecond};
}

std::u16string HoursMinutes(DWORD hours, DWORD minutes) {
  std::u16string out;
  if (hours < 10) out.push_back(u'0');
  out += ItowWord(hours);
  out.push_back(u':');
  if (minutes < 10) out.push_back(u'0');
  out += ItowWord(minutes);
  return out;
}

namespace {

constexpr std::uint64_t kUnitsPerMs = 10000;
constexpr std::uint64_t kMsPerDay = 86400000;

// Days from 1601-01-01 to the given date (proleptic Gregorian).
std::int64_t DaysFromEpoch(int y, unsigned m, unsigned d) {
  // Civil-from-days inverse (Howard Hinnant), shifted to 1601.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Counts from 1 March as day 0, so the leap day falls last and shifts no other day of its year;
  // 1 January is day 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t daysFrom1970 = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  // 1601-01-01 arrives here as year 1600, era 4, day 306 of the era: 584388 + 306 - 719468 =
  // -134774, so the sum is 0.
  return daysFrom1970 + 134774;  // 1601-01-01 .. 1970-01-01
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

bool CalendarToFileTime(const SYSTEMTIME& st, std::uint64_t* out) {
  // The month is tested before DaysInMonth uses it as an index. The upper year keeps the result
  // below 2^63, so FileTimeToCalendar accepts whatever this produces. wDayOfWeek is not looked at.
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
      st.wSecond > 59 || st.wMilliseconds > 999)
    return false;
  std::uint64_t days = static_cast<std::uint64_t>(DaysFromEpoch(st.wYear, st.wMonth, st.wDay));
  std::uint64_t ms = days * kMsPerDay + (st.wHour * 3600000ull) + (st.wMinute * 60000ull) +
                     (st.wSecond * 1000ull) + st.wMilliseconds;
  *out = ms * kUnitsPerMs;
  return true;
}

bool FileTimeToCalendar(std::uint64_t ft, SYSTEMTIME* out) {
  if (ft >= 0x8000000000000000ull) return false;
  // Units below a millisecond are dropped, so 19999 comes back as 10000 after a round trip.
  std::uint64_t ms = ft / kUnitsPerMs;
  std::int64_t days = static_cast<std::int64_t>(ms / kMsPerDay);
  std::uint64_t rest = ms % kMsPerDay;
  // Days-to-civil (Howard Hinnant), from 1601.
  std::int64_t z = days - 134774 + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365. The last term keeps the final
  // day of an era, doe 146096, in year 399; without it the division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  SYSTEMTIME st{};
  // January and February close a March-based year, so they belong to the next civil one.
  st.wYear = static_cast<WORD>(y + (m <= 2));
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st.wHour = static_cast<WORD>(rest / 3600000);
  st.wMinute = static_cast<WORD>(rest / 60000 % 60);
  st.wSecond = static_cast<WORD>(rest / 1000 % 60);
  st.wMilliseconds = static_cast<WORD>(rest % 1000);
  *out = st;
  return true;
}

std::u16string FromUtf8(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  // Each path moves i itself: by the whole sequence when it is good, by one byte when it is bad.
  // E2 82 41 thus gives two U+FFFD and then "A".
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c >> 5) == 0x6) { cp = c & 0x1F; len = 2; }
    else if ((c >> 4) == 0xE) { cp = c & 0x0F; len = 3; }
    else if ((c >> 3) == 0x1E) { cp = c & 0x07; len = 4; }
    else { out.push_back(u'\uFFFD'); ++i; continue; }
    // Cut short by the end: a bad byte like any other, so what follows it is kept.
    if (i + len > s.size()) { out.push_back(u'\uFFFD'); ++i; continue; }
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) { ok = false; break; }
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The shortest form only: an overlong one ("C0 80", "E0 80 AF") would
    // smuggle a NUL or a "/" past every check on the bytes.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high half counts only with a low half right behind it, and both are then consumed. A half
    // left alone becomes U+FFFD, so the output is well-formed UTF-8 for any input.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::size_t TerminatedLength(const char16_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n && s[i] != 0) ++i;
  return i;
}

std::vector<BYTE> TextData(std::u16string_view text) {
  std::vector<BYTE> out;
  out.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    // Low byte first, whatever the host's own order: "A" gives 41 00 00 00 with the terminator.
    out.push_back(static_cast<BYTE>(c));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::string QuoteForJournal(std::u16string_view text) {
  std::string out = "\"";
  // Works on UTF-8 bytes. Those from 0x80 up pass unchanged; the unsigned cast below keeps them
  // from looking like control characters where char is signed. The newline is tested before the
  // general control case, or it would come out as \x0a.
  for (char c : ToUtf8(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool SameAscii(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded; other letters must match exactly, whatever the locale.
    char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? a[i] + 32 : a[i];
    char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? b[i] + 32 : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace zrv
