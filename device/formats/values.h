// Registry values as zrvdevice reads and shows them: plain functions of their
// text and bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/posix/store.h"

namespace zrv::device {

// --- Registry values as zrvdevice reads and shows them (device/formats/values.cpp) ---
// A typed value as `reg set` takes it: dword N (unsigned, or negative as two's
// complement, or 0x and hex digits) | sz TEXT | binary HEX, the types also as
// REG_DWORD, REG_SZ, REG_BINARY; *why says what is wrong.
bool ParseTypedValue(std::string_view type, std::string_view value, DWORD* regType,
                     std::vector<BYTE>* data, std::string* why);
// The same for a number alone.
bool ParseDword(std::string_view text, DWORD* out);
// A warning when the tools read hive\path's value `name` in another form than
// `type` (a text where they read a number); empty when the type fits or the
// value is not one of the tools'.
std::string TypeWarning(HKEY hive, std::u16string_view path, std::u16string_view name, DWORD type);
// A value as `reg get` prints it: a REG_DWORD of 4 bytes as unsigned decimal,
// REG_SZ as its text, anything else as lowercase hex; *type gets "dword",
// "sz" or "binary".
std::string FormatValue(const host::StoredValue& v, std::string* type = nullptr);
// A value as `reg list` shows it: its type by the registry's name (REG_DWORD,
// REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_QWORD, REG_BINARY, REG_NONE, ...;
// "type N" for a number the registry has no name for) in *type; numbers in
// decimal, texts as text (a multi-string's texts joined by "\0"), the rest as
// lowercase hex.
std::string ListedValue(const host::StoredValue& v, std::string* type);
// The name `reg list` shows for a value's name: "(default)" for the default value.
std::string ListedName(std::u16string_view name);
// A number's 4 bytes, and the number of data of exactly 4 bytes.
std::vector<BYTE> DwordBytes(DWORD v);
std::optional<DWORD> DwordOf(const std::vector<BYTE>& data);
// REG_SZ data as UTF-8, up to its terminator.
std::string TextOf(const std::vector<BYTE>& data);
// "HH:MM:SS" of a clock stamp (hour * 10000 + minute * 100 + second).
std::string StampText(DWORD stamp);

}  // namespace zrv::device
