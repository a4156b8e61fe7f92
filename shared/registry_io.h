// The registry idioms every step repeats: a number read with a 4-byte buffer,
// a REG_DWORD written with length 4, a REG_SZ written with its terminator,
// a number of another key published.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/platform.h"

namespace zrv {

// The number, or nothing when the value cannot be read into 4 bytes. The stored
// type is not tested.
std::optional<DWORD> ReadNumber(Platform& p, HKEY key, std::u16string_view name);

// The text up to its terminator, read with a buffer of `bufferBytes`; nothing
// when the read fails (missing, or longer than the buffer).
std::optional<std::u16string> ReadText(Platform& p, HKEY key, std::u16string_view name,
                                       DWORD bufferBytes);

LONG WriteNumber(Platform& p, HKEY key, std::u16string_view name, DWORD value);
// (characters + 1) * 2 bytes.
LONG WriteText(Platform& p, HKEY key, std::u16string_view name, std::u16string_view text);

// Publishes a number of another key under `target`: nothing is written when
// hive\subKey does not open or the number cannot be read. The source key is
// closed only after the write.
void CopyNumber(Platform& p, HKEY hive, std::u16string_view subKey, std::u16string_view name,
                HKEY target, std::u16string_view published);

}  // namespace zrv
