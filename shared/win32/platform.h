// The platform on the real Windows API, run under Wine: Win32 for the
// registry, time, memory, files, processes, libraries, resources, windows and
// dialogs; the stand-in phone libraries (coredll.dll, aygshell.dll, found
// beside the program) for the phone's own services. Where Wine differs from
// the phone the binding supplies the phone's behaviour (docs/wine-device.md).
//
// Device paths are "\"-separated from the device's root, a folder of the
// prefix: the folder above the one holding the program.
//
// This header keeps <windows.h> out of the tools' code.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/platform.h"

namespace zrv::win32 {

// The Windows path of a device path below `root`; nothing for a "." or ".."
// component or a NUL. A bare name resolves from the root, as "\" + name does.
std::optional<std::u16string> WindowsPath(std::u16string_view root, std::u16string_view path);

// A sub key as the phone takes it, for Win32: one leading "\" dropped.
std::u16string_view Win32SubKey(std::u16string_view subKey);

// The Win32 access mask that the phone's mask stands for (the phone ignores it
// and always opens for reading and writing).
DWORD Win32Access(DWORD phoneMask);

class Win32Platform : public Platform {
 public:
  // The device's root from the program's own path.
  explicit Win32Platform(HINSTANCE instance);
  Win32Platform(HINSTANCE instance, std::u16string root);
  ~Win32Platform() override;

  HINSTANCE instance() const { return instance_; }
  const std::u16string& root() const { return root_; }

  LONG RegOpenKeyExW(HKEY hive, std::u16string_view subKey, DWORD options, DWORD sam,
                     HKEY* out) override;
  LONG RegQueryValueExW(HKEY key, std::u16string_view name, DWORD* type, BYTE* data,
                        DWORD* size) override;
  LONG RegSetValueExW(HKEY key, std::u16string_view name, DWORD reserved, DWORD type,
                      const BYTE* data, DWORD size) override;
  LONG RegFlushKey(HKEY key) override;
  LONG RegCloseKey(HKEY key) override;
  HRESULT RegistryNotifyApp(HKEY hive, std::u16string_view subKey, std::u16string_view valueName,
                            std::u16string_view name, std::u16string_view app,
                            std::u16string_view windowClass, std::u16string_view windowName,
                            UINT msg, DWORD flags, const void* condition) override;
  HRESULT RegistryStopNotification(std::u16string_view name) override;
  BOOL CeRunAppAtTime(std::u16string_view app, const SYSTEMTIME* time) override;
  BOOL CeRunAppAtEvent(std::u16string_view app, LONG event) override;

  void GetLocalTime(SYSTEMTIME* out) override;
  BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) override;
  BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) override;
  LONG CompareFileTime(const FILETIME* a, const FILETIME* b) override;
  DWORD GetTickCount() override;
  void Sleep(DWORD ms) override;

  DWORD GetSystemPowerStatusEx2(SYSTEM_POWER_STATUS_EX2* out, DWORD length, BOOL update) override;
  DWORD GetSystemPowerState(char16_t* name, DWORD nameChars, DWORD* flags) override;
  DWORD GetDevicePower(std::u16string_view device, DWORD deviceFlags,
                       CEDEVICE_POWER_STATE* state) override;
  void GlobalMemoryStatus(MEMORYSTATUS* out) override;

  BOOL CreateDirectoryW(std::u16string_view path, const void* security) override;
  FileHandle _wfopen(std::u16string_view path, std::u16string_view mode) override;
  int fputws(std::u16string_view text, FileHandle file) override;
  int fclose(FileHandle file) override;
  BOOL GetDiskFreeSpaceExW(std::u16string_view path, std::uint64_t* freeToCaller,
                           std::uint64_t* total, std::uint64_t* totalFree) override;
  // Without "." and ".."; a storage card of the root carries 0x110.
  HANDLE FindFirstFileW(std::u16string_view pattern, WIN32_FIND_DATAW* out) override;
  BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* out) override;
  BOOL FindClose(HANDLE search) override;

  HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) override;
  // The phone's 564-byte entry, translated from Win32's.
  BOOL Process32First(HANDLE snapshot, PROCESSENTRY32W* entry) override;
  BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32W* entry) override;
  HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId) override;
  BOOL TerminateProcess(HANDLE process, DWORD exitCode) override;
  BOOL CloseHandle(HANDLE handle) override;
  DWORD WaitForSingleObject(HANDLE handle, DWORD ms) override;
  // lpFile: a device path; lpParameters the program's command line.
  BOOL ShellExecuteEx(SHELLEXECUTEINFOW* info) override;

  // "aygshell.dll" and "ril.dll" do not load when the device lacks them
  // (figures lock_service and radio "absent").
  HMODULE LoadLibraryW(std::u16string_view name) override;
  FARPROC GetProcAddressW(HMODULE module, WORD ordinal) override;
  BOOL FreeLibrary(HMODULE module) override;

  int LoadStringW(HINSTANCE instance, UINT id, char16_t* buffer, int maxChars) override;
  HICON LoadIconW(HINSTANCE instance, UINT id) override;
  HBRUSH GetStockObject(int object) override;
  HACCEL LoadAcceleratorsW(HINSTANCE instance, UINT id) override;
  HRSRC FindResourceW(HINSTANCE instance, UINT id, DWORD type) override;
  std::span<const BYTE> LoadResource(HINSTANCE instance, HRSRC resource) override;

  HWND FindWindowW(std::u16string_view className, std::u16string_view title) override;
  ATOM RegisterClassW(const WNDCLASSW* wc) override;
  HWND CreateWindowExW(DWORD exStyle, std::u16string_view className, std::u16string_view title,
                       DWORD style, int x, int y, int width, int height, HWND parent,
                       std::uintptr_t menu, HINSTANCE instance, void* param) override;
  LRESULT DefWindowProcW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) override;
  BOOL DestroyWindow(HWND window) override;
  BOOL ShowWindow(HWND window, int cmd) override;
  // Accepts the phone's "last active popup" form, the handle with bit 0 set.
  BOOL SetForegroundWindow(HWND window) override;
  void PostQuitMessage(int exitCode) override;
  LRESULT SendMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) override;
  BOOL PostMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) override;
  BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax) override;
  int TranslateAcceleratorW(HWND window, HACCEL table, MSG* msg) override;
  BOOL TranslateMessage(const MSG* msg) override;
  LRESULT DispatchMessageW(const MSG* msg) override;
  HDC BeginPaint(HWND window, PAINTSTRUCT* ps) override;
  BOOL EndPaint(HWND window, const PAINTSTRUCT* ps) override;
  // Nobody sits at the device: the box is journalled and answered with IDOK.
  int MessageBoxW(HWND owner, std::u16string_view text, std::u16string_view caption,
                  UINT type) override;
  std::intptr_t DialogBoxIndirectParamW(HINSTANCE instance, std::span<const BYTE> dialogTemplate,
                                        HWND owner, DLGPROC proc, LPARAM param) override;
  BOOL EndDialog(HWND dialog, std::intptr_t result) override;

  BOOL SHInitExtraControls() override;
  BOOL SHCreateMenuBar(SHMENUBARINFO* info) override;
  BOOL SHHandleWMActivate(HWND window, WPARAM wParam, LPARAM lParam, SHACTIVATEINFO* info,
                          DWORD flags) override;
  BOOL SHHandleWMSettingChange(HWND window, WPARAM wParam, LPARAM lParam,
                               SHACTIVATEINFO* info) override;
  BOOL SHInitDialog(SHINITDLGINFO* info) override;

 private:
  struct Phone;
  BOOL NextProcess(HANDLE snapshot, PROCESSENTRY32W* entry, bool first);
  HINSTANCE instance_;
  std::u16string root_;
  std::unique_ptr<Phone> phone_;
};

}  // namespace zrv::win32
