// The platform of the host device: a phone simulated on Linux (see the
// device's store, its root folder D/root and its processes). One HostPlatform
// per process; each program's main makes it with the program's resources.
//
// Threads: the registry, the window system and the radio may be called from
// any thread; the file and process calls from one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "shared/platform.h"
#include "shared/posix/host_files.h"
#include "shared/posix/host_libraries.h"
#include "shared/posix/host_marker.h"
#include "shared/posix/host_paths.h"
#include "shared/posix/host_process.h"
#include "shared/posix/registry.h"
#include "shared/posix/store.h"
#include "shared/posix/window_system.h"

namespace zrv::host {

class HostPlatform : public Platform {
 public:
  // The device found as the tools find it (ZRV_DEVICE, else the default place).
  explicit HostPlatform(const ModuleResources& resources);
  // The device in folder `device`.
  HostPlatform(const ModuleResources& resources, const std::string& device);
  ~HostPlatform() override;

  // Whether the device could be opened; when not, error() says why and every
  // call acts on an empty stand-in device.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // What a run met that its calls could only answer with an error code: a
  // damaged store (ERROR_BADDB, every later write refused); empty when none.
  std::string Damage() const;
  HINSTANCE instance() const { return windows_->instance(); }
  const std::string& device() const { return device_; }
  Store& store() { return *store_; }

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
  HANDLE FindFirstFileW(std::u16string_view pattern, WIN32_FIND_DATAW* out) override;
  BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* out) override;
  BOOL FindClose(HANDLE search) override;

  HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) override;
  BOOL Process32First(HANDLE snapshot, PROCESSENTRY32W* entry) override;
  BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32W* entry) override;
  HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId) override;
  BOOL TerminateProcess(HANDLE process, DWORD exitCode) override;
  BOOL CloseHandle(HANDLE handle) override;
  DWORD WaitForSingleObject(HANDLE handle, DWORD ms) override;
  // lpFile: a program of the device's \windows folder; lpParameters its command line.
  BOOL ShellExecuteEx(SHELLEXECUTEINFOW* info) override;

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
  // No one sits at the host device: the box is journalled and answered with IDOK.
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
  std::string Figure(std::string_view name);
  // A figure as a number; false when it is not one (or is "fail").
  bool Number(std::string_view name, std::int64_t* out);

  std::string device_, error_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<DeviceRoot> root_;
  std::unique_ptr<DeviceFiles> files_;
  std::unique_ptr<DeviceProcesses> processes_;
  std::unique_ptr<DeviceLibraries> libraries_;
  std::unique_ptr<SocketMarker> marker_;
  std::unique_ptr<WindowSystem> windows_;
};

// The one command line the phone hands a program, from the host's arguments
// (argv[1] on) joined by single spaces.
std::u16string CommandLineOf(int argc, char** argv);

}  // namespace zrv::host
