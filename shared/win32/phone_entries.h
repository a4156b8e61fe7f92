// The entries of the stand-in phone libraries that the Windows binding calls by
// name (coredll.dll, aygshell.dll) or by ordinal (aygshell.dll 56), in the
// platform layer's own types. Texts are zero-terminated; a hive is the phone's
// number (0x80000001, 0x80000002). Plain C entries of our own libraries, so
// both sides agree on the calling convention.
#pragma once

#include "shared/platform.h"

namespace zrv::phone {

extern "C" {
using CeRunAppAtTimeEntry = BOOL (*)(const char16_t* app, const SYSTEMTIME* time);
using CeRunAppAtEventEntry = BOOL (*)(const char16_t* app, LONG event);
using GetSystemPowerStatusEx2Entry = DWORD (*)(SYSTEM_POWER_STATUS_EX2* out, DWORD length,
                                               BOOL update);
using GetSystemPowerStateEntry = DWORD (*)(char16_t* name, DWORD nameChars, DWORD* flags);
using GetDevicePowerEntry = DWORD (*)(const char16_t* device, DWORD deviceFlags,
                                      CEDEVICE_POWER_STATE* state);
using RegistryNotifyAppEntry = HRESULT (*)(DWORD hive, const char16_t* subKey,
                                           const char16_t* valueName, const char16_t* name,
                                           const char16_t* app, const char16_t* windowClass,
                                           const char16_t* windowName, UINT msg, DWORD flags,
                                           const void* condition);
using RegistryStopNotificationEntry = HRESULT (*)(const char16_t* name);
using SHInitExtraControlsEntry = BOOL (*)();
using SHCreateMenuBarEntry = BOOL (*)(SHMENUBARINFO* info);
using SHHandleWMActivateEntry = BOOL (*)(HWND window, WPARAM wParam, LPARAM lParam,
                                         SHACTIVATEINFO* info, DWORD flags);
using SHHandleWMSettingChangeEntry = BOOL (*)(HWND window, WPARAM wParam, LPARAM lParam,
                                              SHACTIVATEINFO* info);
using SHInitDialogEntry = BOOL (*)(SHINITDLGINFO* info);
}

}  // namespace zrv::phone
