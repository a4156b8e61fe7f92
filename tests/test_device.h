// The test device: a whole phone in memory for unit tests.
//
// Registry and registrations have the host device's semantics (the same
// Registry code over an in-memory store, so Win32's answers, docs/registry.md),
// but for the failures a test injects (FailOpen, FailWrite), which answer before
// any argument is looked at. Time is virtual: Sleep and waits move
// the clock and the tick count forward at once. Device figures, files,
// processes and libraries are plain data the test sets and reads. Windows and
// resources go to the in-process window system, with an in-memory
// single-instance marker.
//
// Journal: one line per platform call, in call order, fields separated by one
// space; hives are written HKCU / HKLM, keys as handed in, an open key by its
// hive and path, texts as they are:
//   RegOpenKeyExW HKCU SOFTWARE\HTC\Manila
//   RegQueryValueExW ZRVI.State.Timeout
//   RegSetValueExW ZRVI.State.Updated 1           REG_DWORD: unsigned decimal
//   RegSetValueExW ZRVI.State.LastEvent "text"    REG_SZ: the text up to its terminator
//   RegSetValueExW NAME hex 0a0b                  any other type or size
//   RegFlushKey HKCU\SOFTWARE\HTC\Manila          RegCloseKey likewise
//   RegistryNotifyApp HKLM System\State\Battery Main zrvwatchBattnotify \windows\zrvwatch.exe
//   RegistryStopNotification zrvwatchDispnotify
//   CeRunAppAtTime \windows\zrvwatch.exe 2026-12-22 10:00:45   ("none" for a cancel)
//   CeRunAppAtEvent \windows\zrvwatch.exe 11
//   Sleep 300
//   GetTickCount / GetLocalTime / GetSystemPowerState / GetSystemPowerStatusEx2
//   GetDevicePower BKL1:   GlobalMemoryStatus   GetDiskFreeSpaceExW PATH
//   CreateDirectoryW PATH   _wfopen PATH MODE   fputws TEXT   fclose
//   FindFirstFileW PATTERN   FindNextFileW   FindClose
//   CreateToolhelp32Snapshot   Process32First   Process32Next
//   OpenProcess ID   TerminateProcess ID   CloseHandle   WaitForSingleObject MS
//   ShellExecuteEx FILE PARAMETERS
//   LoadLibraryW NAME   GetProcAddressW NAME ORDINAL   FreeLibrary NAME
//   lock 2                                        the device-lock entry was called
//   RIL_Initialize   RIL_GetCellTowerInfo   RIL_Deinitialize
//   FindWindowW CLASS TITLE   CreateWindowExW CLASS TITLE   RegisterClassW CLASS
//   MessageBoxW "caption" "text"   SHCreateMenuBar ID   LoadStringW ID   LoadIconW ID
//   LoadAcceleratorsW ID   FindResourceW ID TYPE   GetStockObject N   ShowWindow CMD
//   SendMessageW MSG   PostMessageW MSG   DispatchMessageW MSG   DefWindowProcW MSG
//   PostQuitMessage CODE   EndDialog RESULT           (numbers in decimal)
//   every other window, resource and shell call: its name alone
// Results are not journalled; the test reads them from the device.
// fputws texts are written with their line breaks as "\n" so a line stays one line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform.h"

namespace zrv::host {
class Store;
class Registry;
class WindowSystem;
}  // namespace zrv::host

namespace zrv::test {

// A cell tower record as the radio answers it: 32-bit words, MCC at byte 8,
// LAC at 16, CID at 20; 28 bytes in all.
std::vector<BYTE> CellRecord(DWORD mcc, DWORD lac, DWORD cid);

// UTF-8 views of device texts for assertions.
std::string U8(std::u16string_view s);

class TestDevice : public Platform {
 public:
  // `resources` are the program's own (zrv::watch::Resources(), ...); the
  // default serves none. The library entries reach the newest TestDevice; one
  // made while another exists must end first.
  explicit TestDevice(const ModuleResources* resources = nullptr);
  ~TestDevice() override;
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  HINSTANCE instance() const;

  // --- Registry, directly (keys are created as needed) ---
  void CreateKey(HKEY hive, std::u16string_view key);
  void SetNumber(HKEY hive, std::u16string_view key, std::u16string_view name, DWORD v);
  void SetText(HKEY hive, std::u16string_view key, std::u16string_view name,
               std::u16string_view text);
  void SetBinary(HKEY hive, std::u16string_view key, std::u16string_view name,
                 std::vector<BYTE> bytes);
  std::optional<DWORD> Number(HKEY hive, std::u16string_view key, std::u16string_view name);
  std::optional<std::u16string> Text(HKEY hive, std::u16string_view key,
                                     std::u16string_view name);
  std::optional<std::vector<BYTE>> Binary(HKEY hive, std::u16string_view key,
                                          std::u16string_view name);
  void Delete(HKEY hive, std::u16string_view key, std::u16string_view name);
  void DeleteKey(HKEY hive, std::u16string_view key);
  // The shared state key, the one the home tab and the tools share.
  void SetState(std::u16string_view name, DWORD v);
  void SetStateText(std::u16string_view name, std::u16string_view text);
  std::optional<DWORD> State(std::u16string_view name);
  std::optional<std::u16string> StateText(std::u16string_view name);

  struct Notification {
    std::u16string name;
    HKEY hive;
    std::u16string subKey, value, app;
  };
  std::vector<Notification> Notifications();
  // The pending timed start of `app` as "YYYY-MM-DD HH:MM:SS", if any.
  std::optional<std::string> TimedStart(std::u16string_view app);
  std::vector<LONG> EventStarts(std::u16string_view app);
  // Starts queued by writes to watched values (their command lines).
  std::vector<std::u16string> QueuedStarts();

  // Failure injection: RegOpenKeyExW of hive\key (matched without case, a
  // leading "\" ignored) succeeds `okCount` more times, then fails with
  // ERROR_FILE_NOT_FOUND. RegSetValueExW of a value name fails likewise.
  void FailOpen(HKEY hive, std::u16string_view key, int okCount = 0);
  void FailWrite(std::u16string_view name, int okCount = 0);

  // --- Time ---
  void SetClock(int year, int month, int day, int hour, int minute, int second, int ms = 0);
  std::string Clock();  // "YYYY-MM-DD HH:MM:SS.mmm"
  void SetTick(DWORD tick);
  DWORD Tick() const;
  void Advance(DWORD ms);  // moves clock and tick, no journal, no hook
  // Runs after each Sleep has moved the time; gets the sum of all Sleeps so far.
  std::function<void(DWORD totalSlept)> onSleep;

  // --- Device figures ---
  SYSTEM_POWER_STATUS_EX2 power{};  // ACLineStatus 0, 80 %, 3900 mV, ... by default
  bool powerStatusFails = false;
  std::optional<std::u16string> powerStateName = u"on";  // nothing: the call fails
  DWORD powerStateFlags = 0x00010000;
  std::optional<CEDEVICE_POWER_STATE> backlight = 0;  // nothing: the call fails
  MEMORYSTATUS memory{};  // 42 %, 128 MiB, 48 MiB by default

  // --- Files (device paths; "." and ".." fail like a missing file) ---
  // A fresh device has "\windows" holding zrvwatch.exe and zrvcell.exe, and a
  // mounted card "\Storage Card".
  void AddFolder(std::u16string_view path, bool mountedStorage = false);
  void AddFile(std::u16string_view path, std::u16string_view text = {});
  void RemovePath(std::u16string_view path);  // and all below it
  bool Exists(std::u16string_view path);
  std::optional<std::u16string> FileText(std::u16string_view path);
  // Every path of the device, as created, in name order.
  std::vector<std::u16string> Paths();
  // Space of a folder and all below it (the nearest folder with a figure counts).
  void SetSpace(std::u16string_view path, std::uint64_t free, std::uint64_t total);

  // --- Processes ---
  struct Process {
    std::u16string name;  // executable file name, e.g. "zrvcell.exe"
    DWORD id = 0;
    bool running = true;
    // A wait on it ends with the process after this many ms; none: it runs on.
    std::optional<DWORD> endsAfter;
    std::optional<DWORD> terminatedWith;  // exit code given to TerminateProcess
  };
  void AddProcess(std::u16string_view name, DWORD id,
                  std::optional<DWORD> endsAfter = std::nullopt);
  std::vector<Process> Processes();  // running and ended
  struct Launch {
    std::u16string file, parameters, verb;
    DWORD id;  // the new process
  };
  std::vector<Launch> Launches();
  // Wait outcome of the next programs ShellExecuteEx starts; none: they run on.
  std::optional<DWORD> launchEndsAfter = 10;

  // --- Libraries ---
  bool lockServicePresent = true;  // "aygshell.dll" loads
  bool lockEntryPresent = true;    // ... and has ordinal 121
  bool radioPresent = true;        // "ril.dll" loads
  std::vector<DWORD> LockCalls();  // arguments the lock entry got
  // What one RIL_GetCellTowerInfo brings: each entry one result (its data;
  // empty: a result without data). No entry: the query is never answered.
  std::vector<std::vector<BYTE>> radioResults{CellRecord(262, 101, 999)};
  bool radioOnOwnThread = true;  // else answered inline before the query returns
  HRESULT radioInitResult = S_OK;
  bool radioGivesHandle = true;
  DWORD radioPort = 0, radioClasses = 0, radioParam = 0;  // what RIL_Initialize got

  // --- Windows ---
  // "Another process" holds a single-instance marker of this class and title.
  void HoldMarker(std::u16string_view className, std::u16string_view title);
  void ReleaseMarker(std::u16string_view className, std::u16string_view title);
  struct MessageBoxCall {
    std::u16string text, caption;
    UINT type;
  };
  std::vector<MessageBoxCall> MessageBoxes();

  // --- Journal ---
  std::vector<std::string> Journal();
  // The lines that begin with `prefix`, in order.
  std::vector<std::string> JournalLines(std::string_view prefix);
  // The lines that begin with any of the prefixes, in order.
  std::vector<std::string> JournalLines(std::initializer_list<std::string_view> prefixes);
  void ClearJournal();
  // Adds a line of the test's own (e.g. a marker between two runs).
  void Note(std::string line);

  // --- Platform ---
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
  DWORD GetSystemPowerStatusEx2(SYSTEM_POWER_STATUS_EX2* out, DWORD length,
                                BOOL update) override;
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

  struct Impl;  // public so the library entries (plain functions) can reach it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zrv::test
