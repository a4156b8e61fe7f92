// The stand-in shell library of the Wine device: registry change
// notifications (recorded under the device key), the shell's window calls
// (a device whose shell shows nothing), and the device lock (ordinal 121,
// journalled).
#include <string>
#include <type_traits>

#include "shared/bindings/device_names.h"
#include "shared/win32/device_key.h"
#include "shared/win32/phone_entries.h"
#include "shared/win32/windows_api.h"

namespace zrv::phone {

namespace {

namespace w = names::wine;

// The phone's sub keys: one leading "\" allowed, no empty component.
bool GoodSubKey(std::u16string_view s) {
  if (!s.empty() && s[0] == u'\\') s.remove_prefix(1);
  if (s.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find(u'\\', start);
    if (end == start || start == s.size()) return false;
    if (end == std::u16string_view::npos) return true;
    start = end + 1;
  }
}

// A registration is a key named after it, so its name is one key name.
bool GoodName(const char16_t* name) {
  return name && *name && std::u16string_view(name).find(u'\\') == std::u16string_view::npos;
}

std::u16string RegistrationPath(const char16_t* name) {
  return std::u16string(w::kDeviceKey) + u"\\" + std::u16string(w::kNotifications) + u"\\" + name;
}

bool SetText(::HKEY key, std::u16string_view name, const char16_t* text) {
  std::u16string data = text ? text : u"", n(name);
  return ::RegSetValueExW(key, win32::Wide(n), 0, 1, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<::DWORD>((data.size() + 1) * 2)) == 0;
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT RegistryNotifyApp(DWORD hive, const char16_t* subKey,
                                                const char16_t* valueName, const char16_t* name,
                                                const char16_t* app, const char16_t* windowClass,
                                                const char16_t* windowName, UINT msg, DWORD flags,
                                                const void* condition) {
  if (!GoodName(name) || !app || !*app || !win32::Win32Hive(hive) ||
      !GoodSubKey(subKey ? subKey : u""))
    return E_INVALIDARG;
  std::u16string path = RegistrationPath(name);
  ::HKEY key;
  ::DWORD disposition = 0;
  // One key creation decides between two processes registering one name.
  if (::RegCreateKeyExW(win32::MachineHive(), win32::Wide(path), 0, nullptr, 0,
                        KEY_READ | KEY_WRITE, nullptr, &key, &disposition) != 0)
    return E_FAIL;
  if (disposition != REG_CREATED_NEW_KEY) {
    ::RegCloseKey(key);
    return E_ALREADY_EXISTS;
  }
  DWORD h = hive;
  bool ok = ::RegSetValueExW(key, win32::Wide(w::kHive.data()), 0, 4,
                             reinterpret_cast<const BYTE*>(&h), 4) == 0 &&
            SetText(key, w::kKey, subKey) && SetText(key, w::kValue, valueName) &&
            SetText(key, w::kApp, app);
  // A registration that could not be written whole is emptied through its own
  // handle, never by its path: a start that stopped it meanwhile may have made
  // the name anew, and that registration is not this one's to remove.
  if (!ok) ::RegDeleteTreeW(key, nullptr);
  ::RegCloseKey(key);
  return ok ? S_OK : E_FAIL;
}

__declspec(dllexport) HRESULT RegistryStopNotification(const char16_t* name) {
  if (GoodName(name)) {
    std::u16string path = RegistrationPath(name);
    // A registration has no sub keys: one deletion, not a walk of its tree,
    // unless someone gave it some.
    ::LSTATUS rc = ::RegDeleteKeyW(win32::MachineHive(), win32::Wide(path));
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
      ::RegDeleteTreeW(win32::MachineHive(), win32::Wide(path));
  }
  return S_OK;
}

__declspec(dllexport) BOOL SHInitExtraControls() { return 1; }

// A hidden menu bar window, a child of the parent, when the menu bar resource exists.
__declspec(dllexport) BOOL SHCreateMenuBar(SHMENUBARINFO* info) {
  if (!info) return 0;
  auto instance = reinterpret_cast<::HINSTANCE>(info->hInstRes);
  if (info->nToolBarId != 0 &&
      !::FindResourceW(instance, MAKEINTRESOURCEW(info->nToolBarId), MAKEINTRESOURCEW(10)))
    return 0;
  ::HWND bar = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD, 0, 0, 0, 0,
                                 reinterpret_cast<::HWND>(info->hwndParent), nullptr, instance,
                                 nullptr);
  if (!bar) return 0;
  info->hwndMB = reinterpret_cast<HWND>(bar);
  return 1;
}

__declspec(dllexport) BOOL SHHandleWMActivate(HWND window, WPARAM wParam, LPARAM lParam,
                                              SHACTIVATEINFO* info, DWORD flags) {
  return 1;
}

__declspec(dllexport) BOOL SHHandleWMSettingChange(HWND window, WPARAM wParam, LPARAM lParam,
                                                   SHACTIVATEINFO* info) {
  return 1;
}

__declspec(dllexport) BOOL SHInitDialog(SHINITDLGINFO* info) { return info ? 1 : 0; }

__declspec(dllexport) DWORD SHDeviceLock(DWORD how) {
  win32::JournalLine(std::string(names::figure::kJournalLock) + " " + std::to_string(how));
  return 0;
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&RegistryNotifyApp), RegistryNotifyAppEntry>);
static_assert(std::is_same_v<decltype(&RegistryStopNotification), RegistryStopNotificationEntry>);
static_assert(std::is_same_v<decltype(&SHInitExtraControls), SHInitExtraControlsEntry>);
static_assert(std::is_same_v<decltype(&SHCreateMenuBar), SHCreateMenuBarEntry>);
static_assert(std::is_same_v<decltype(&SHHandleWMActivate), SHHandleWMActivateEntry>);
static_assert(std::is_same_v<decltype(&SHHandleWMSettingChange), SHHandleWMSettingChangeEntry>);
static_assert(std::is_same_v<decltype(&SHInitDialog), SHInitDialogEntry>);
static_assert(std::is_same_v<decltype(&SHDeviceLock), DeviceLockEntry>);

}  // namespace zrv::phone
