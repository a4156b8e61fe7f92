// Registry files in the registry editor's text format ("Windows Registry Editor
// Version 5.00" or "REGEDIT4"): read into a list of changes, and written from
// keys and their values. Plain functions, no device: text in, result out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/platform.h"
#include "shared/posix/store.h"

namespace zrv::device::regfile {

struct Change {
  enum class Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue };
  Kind kind = Kind::kCreateKey;
  int line = 0;  // where the file says it
  HKEY hive = 0;
  std::u16string path;  // below the hive, as written; empty for the hive itself
  std::u16string name;  // of the value; empty for the default value "@"
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Error {
  int line = 0;
  std::string message;
};

struct Parsed {
  std::vector<Change> changes;  // in the file's order
  std::vector<Error> errors;    // every one found; none means the file is whole
};

// The file's bytes: UTF-16LE with its byte order mark, or UTF-8 (a byte order
// mark allowed). Lines may end in CRLF or LF. Understood:
//   [HKEY_CURRENT_USER\KEY]  [-HKEY_LOCAL_MACHINE\KEY]  (HKCU, HKLM too)
//   "name"="text"  @="text"  "name"=dword:0000002d  "name"=hex:01,02,\ (continued)
//   "name"=hex(N):..  "name"=-  ; a comment
// In names and texts \\ and \" stand for \ and ", and \n, \r, \t for a line
// feed, a carriage return and a tab.
Parsed Parse(std::string_view bytes);

// No registry file of a device comes near it (a whole export is some ten
// kilobytes); `reg import` refuses a larger one before reading it.
inline constexpr std::size_t kMaxFileBytes = 64u << 20;

// One key to write and its values.
struct Key {
  HKEY hive = 0;
  std::u16string path;  // below the hive, in its stored spelling
  std::vector<host::StoredValue> values;
};

// A version 5.00 file as UTF-8 text with line feeds. A value is written as the
// registry editor writes its type ("text", dword:, hex:, hex(N):); a text or a
// number whose data does not have its type's form is written as hex(N) so that
// it reads back byte for byte.
std::string Format(const std::vector<Key>& keys);

// The same text as the registry editor writes its files: UTF-16LE with a byte
// order mark, lines ending in CRLF.
std::string ToUtf16File(std::string_view utf8);

// "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE".
std::string_view HiveFullName(HKEY hive);

}  // namespace zrv::device::regfile
