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
// As on Windows, a registry tree is at most 512 levels deep; keys deeper than
// that are refused wherever zrvdevice would make them (reg set, a scenario's
// steps, reg import), so no walk of a tree meets one.
inline constexpr std::size_t kMaxKeyDepth = 512;
// The number of levels of a path below its hive ("" is 0).
std::size_t KeyDepth(std::u16string_view path);
// "a key N levels deep: more than the registry's 512", or "" when within it.
std::string KeyDepthError(std::u16string_view path);
bool ParseKeyArg(std::string_view text, KeyArg* out, std::string* why);

// A file named on the command line, read whole ("-" for the standard input):
// refused when it is larger than `max` bytes (a regular file by its size,
// before any of it is read; a pipe or a device as soon as it gives more), when
// it is a folder, or when it cannot be read. *why says which.
bool ReadArgFile(const std::string& file, std::size_t max, std::string* text, std::string* why);
// "HKCU" or "HKLM".
std::string_view HiveName(HKEY hive);
// An argument converted to UTF-16; false for text that is not valid UTF-8.
bool ArgText(std::string_view text, std::u16string* out);
// Unsigned decimal, no sign, no blanks.
bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t* out);

}  // namespace zrv::device
