// <windows.h> for the binding's and the stand-ins' own files, never for a
// header that tool code includes. platform.h comes first, then Win32, then the
// names platform.h shares with Win32 are given back to platform.h: inside
// namespace zrv a bare name is the platform layer's, a Win32 one takes "::".
#pragma once

#include "shared/platform.h"

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include "shared/win32/undef_platform.h"
// clang-format on

#include <string_view>

namespace zrv::win32 {

// Win32's hive handles, mapped from the phone's numbers rather than cast (on a
// 64-bit build they differ).
inline ::HKEY Win32Hive(HKEY hive) {
  if (hive == HKEY_CURRENT_USER) return reinterpret_cast<::HKEY>(static_cast<::ULONG_PTR>(0x80000001u));
  if (hive == HKEY_LOCAL_MACHINE) return reinterpret_cast<::HKEY>(static_cast<::ULONG_PTR>(0x80000002u));
  return nullptr;
}
inline ::HKEY MachineHive() { return Win32Hive(HKEY_LOCAL_MACHINE); }

inline const wchar_t* Wide(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
inline const wchar_t* Wide(std::u16string_view s) { return reinterpret_cast<const wchar_t*>(s.data()); }

}  // namespace zrv::win32
