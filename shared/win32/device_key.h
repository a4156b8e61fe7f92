// The Wine device's key (HKEY_LOCAL_MACHINE\Software\ZrvDevice, see
// docs/wine-device.md), read and written by the stand-in libraries and the
// binding: figures, storage cards, the journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform.h"

namespace zrv::win32 {

// A figure's text; nothing when it is missing or not text.
std::optional<std::string> Figure(std::string_view name);
// A figure as a whole decimal number (sign allowed); nothing for any other text.
std::optional<std::int64_t> FigureNumber(std::string_view name);
// Whether the figure says "absent".
bool Absent(std::string_view name);

struct Card {
  std::u16string name;
  std::optional<std::uint64_t> totalBytes, freeBytes;
};
std::vector<Card> Cards();

// Appends one line to the journal, stamped with the device's local time;
// false when it could not be written.
bool JournalLine(std::string_view line);

// Parsers shared with the tests: "N" and "TOTAL FREE".
bool ParseDecimal(std::string_view text, std::int64_t* out);
bool ParseCardSize(std::string_view text, std::uint64_t* total, std::uint64_t* free);

// Device local time as the registry records it: "YYYY-MM-DD HH:MM:SS".
std::string FormatTime(const SYSTEMTIME& t);

}  // namespace zrv::win32
