// The arguments that name keys, and plain numbers: parsed alike for the
// commands and the scenario files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/posix/store.h"

namespace zrv::device {

// A key argument ("HKCU\SOFTWARE\...", "HKEY_LOCAL_MACHINE\...", or a hive alone).
struct KeyArg {
  HKEY hive = 0;
  std::u16string path;
};
bool ParseKeyArg(std::string_view text, KeyArg* out, std::string* why);
// "HKCU" or "HKLM".
std::string_view HiveName(HKEY hive);
// An argument converted to UTF-16; false for text that is not valid UTF-8.
bool ArgText(std::string_view text, std::u16string* out);
// Unsigned decimal, no sign, no blanks.
bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t* out);

}  // namespace zrv::device
