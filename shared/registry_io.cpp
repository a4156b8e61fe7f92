/*
 * Moves single values between the registry and C++ types through the Platform passed in. A read
 * turns any failure into an empty optional, and a write hands back the platform's result code.
 * CopyNumber chains the two and drops that code. Handles passed in stay open; only the one
 * CopyNumber opens itself is closed here.
 */
#include "shared/registry_io.h"

#include <vector>

#include "shared/text.h"

namespace zrv {

std::optional<DWORD> ReadNumber(Platform& p, HKEY key, std::u16string_view name) {
  // Zero first: data shorter than 4 bytes fills only the low bytes, so a one-byte 5 reads as 5.
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = REG_NONE;
  if (p.RegQueryValueExW(key, name, &type, reinterpret_cast<BYTE*>(&value), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return value;
}

std::optional<std::u16string> ReadText(Platform& p, HKEY key, std::u16string_view name,
                                       DWORD bufferBytes) {
  // One character more than the call may fill: with bufferBytes 10 it can write five, and the
  // sixth stays zero.
  std::vector<char16_t> buffer(bufferBytes / 2 + 1, u'\0');
  DWORD size = bufferBytes;
  DWORD type = REG_NONE;
  if (p.RegQueryValueExW(key, name, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  std::size_t chars = size / 2 < buffer.size() ? size / 2 : buffer.size();
  return std::u16string(buffer.data(), TerminatedLength(buffer.data(), chars));
}

LONG WriteNumber(Platform& p, HKEY key, std::u16string_view name, DWORD value) {
  return p.RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

LONG WriteText(Platform& p, HKEY key, std::u16string_view name, std::u16string_view text) {
  // The view need not end in a zero; the copy supplies the terminator that the length below
  // counts.
  std::u16string z(text);
  return p.RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(z.c_str()),
                          static_cast<DWORD>((z.size() + 1) * 2));
}

void CopyNumber(Platform& p, HKEY hive, std::u16string_view subKey, std::u16string_view name,
                HKEY target, std::u16string_view published) {
  HKEY key = 0;
  if (p.RegOpenKeyExW(hive, subKey, 0, 0, &key) != ERROR_SUCCESS) return;
  if (auto v = ReadNumber(p, key, name)) WriteNumber(p, target, published, *v);
  p.RegCloseKey(key);
}

}  // namespace zrv
