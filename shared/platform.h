// The platform layer: every call the two tools make into the phone's system.
//
// One method per platform call, with the platform's own arguments and result
// codes in C++ types. A binding does what the platform would do and nothing of
// the tools' own rules. The steps reach the platform only through a Platform&
// handed down, so a test can hand in its own (tests/test_device.h); each
// program's main picks the binding (shared/posix/platform.h on the host).
//
// Texts are UTF-16 (char16_t). Records keep the platform's field names; where
// the tools depend on a record's size it is noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zrv {

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = std::uint32_t;
using BOOL = std::int32_t;
using HRESULT = std::int32_t;
using ATOM = std::uint16_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// Handles are opaque numbers; 0 is "none". A binding hands out its own values.
using HKEY = std::uintptr_t;
using HANDLE = std::uintptr_t;
using HWND = std::uintptr_t;
using HINSTANCE = std::uintptr_t;
using HMODULE = std::uintptr_t;
using HICON = std::uintptr_t;
using HBRUSH = std::uintptr_t;
using HACCEL = std::uintptr_t;
using HRSRC = std::uintptr_t;
using HDC = std::uintptr_t;
using FileHandle = std::uintptr_t;  // what _wfopen gives; 0 when it fails
using FARPROC = void (*)();          // cast to the entry's real type before the call

inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;
inline constexpr HANDLE INVALID_HANDLE_VALUE = static_cast<HANDLE>(-1);

// Result codes.
inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;  // a registry the user may only read
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_WRITE_FAULT = 29;  // the store refused a write
inline constexpr LONG ERROR_BADDB = 1009;  // the registry's store is damaged
inline constexpr LONG ERROR_KEY_DELETED = 1018;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_MORE_DATA = 234;
inline constexpr LONG ERROR_NO_MORE_FILES = 18;
inline constexpr LONG ERROR_BAD_PATHNAME = 161;
inline constexpr LONG ERROR_NOACCESS = 998;  // a data pointer that cannot be read
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_ALREADY_EXISTS = static_cast<HRESULT>(0x800704DAu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);

// Registry value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Waits.
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 0x102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

// Event starts.
inline constexpr LONG NOTIFICATION_EVENT_NONE = 0;
inline constexpr LONG NOTIFICATION_EVENT_WAKEUP = 11;

// Files.
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;  // with DIRECTORY: mounted storage

// Processes.
inline constexpr DWORD TH32CS_SNAPPROCESS = 0x2;
inline constexpr DWORD TH32CS_SNAPNOHEAPS = 0x40000000u;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x1F0FFF;
inline constexpr DWORD SEE_MASK_NOCLOSEPROCESS = 0x40;

// Device power states of GetDevicePower.
using CEDEVICE_POWER_STATE = std::int32_t;
inline constexpr CEDEVICE_POWER_STATE PwrDeviceUnspecified = -1;
inline constexpr DWORD POWER_NAME = 1;

// Windows and messages.
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_ACTIVATE = 0x0006;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_SETTINGCHANGE = 0x001A;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT CS_VREDRAW = 0x1;
inline constexpr UINT CS_HREDRAW = 0x2;
inline constexpr DWORD WS_DISABLED = 0x08000000u;
inline constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000u);
inline constexpr int SW_HIDE = 0;
inline constexpr int WHITE_BRUSH = 0;
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_SETFOREGROUND = 0x10000;
inline constexpr int IDOK = 1;
inline constexpr WORD VK_CONTROL = 0x11;
inline constexpr BYTE FVIRTKEY = 0x01;
inline constexpr BYTE FCONTROL = 0x08;

// Resource types (numeric) of FindResourceW.
inline constexpr DWORD RT_ICON = 3;
inline constexpr DWORD RT_MENU = 4;
inline constexpr DWORD RT_DIALOG = 5;
inline constexpr DWORD RT_STRING = 6;
inline constexpr DWORD RT_ACCELERATOR = 9;
inline constexpr DWORD RT_RCDATA = 10;

struct SYSTEMTIME {
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

// 100 ns units; the tools apply it to local time.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// The extended power status record: 56 bytes, offsets as the platform has them.
struct SYSTEM_POWER_STATUS_EX2 {
  BYTE ACLineStatus;               // 0
  BYTE BatteryFlag;                // 1
  BYTE BatteryLifePercent;         // 2
  BYTE Reserved1;                  // 3
  DWORD BatteryLifeTime;           // 4
  DWORD BatteryFullLifeTime;       // 8
  BYTE Reserved2;                  // 12
  BYTE BackupBatteryFlag;          // 13
  BYTE BackupBatteryLifePercent;   // 14
  BYTE Reserved3;                  // 15
  DWORD BackupBatteryLifeTime;     // 16
  DWORD BackupBatteryFullLifeTime; // 20
  DWORD BatteryVoltage;            // 24
  LONG BatteryCurrent;             // 28
  LONG BatteryAverageCurrent;      // 32
  DWORD BatteryAverageInterval;    // 36
  LONG BatterymAHourConsumed;      // 40
  LONG BatteryTemperature;         // 44
  DWORD BackupBatteryVoltage;      // 48
  BYTE BatteryChemistry;           // 52
  BYTE Reserved4[3];
};
static_assert(sizeof(SYSTEM_POWER_STATUS_EX2) == 56);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryVoltage) == 24);
static_assert(offsetof(SYSTEM_POWER_STATUS_EX2, BatteryTemperature) == 44);

// 32 bytes; dwLength is set before the call.
struct MEMORYSTATUS {
  DWORD dwLength, dwMemoryLoad, dwTotalPhys, dwAvailPhys, dwTotalPageFile, dwAvailPageFile,
      dwTotalVirtual, dwAvailVirtual;
};
static_assert(sizeof(MEMORYSTATUS) == 32);

// The find record: 560 bytes.
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime, ftLastAccessTime, ftLastWriteTime;
  DWORD nFileSizeHigh, nFileSizeLow, dwOID;
  char16_t cFileName[260];
};
static_assert(sizeof(WIN32_FIND_DATAW) == 560);

// The process entry record: 564 bytes; dwSize is set before the first call.
struct PROCESSENTRY32W {
  DWORD dwSize, cntUsage, th32ProcessID, th32DefaultHeapID, th32ModuleID, cntThreads,
      th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  char16_t szExeFile[260];
  DWORD th32MemoryBase, th32AccessKey;
};
static_assert(sizeof(PROCESSENTRY32W) == 564);

// The shell execution record (60 bytes on the phone; cbSize says so).
struct SHELLEXECUTEINFOW {
  DWORD cbSize, fMask;
  HWND hwnd;
  const char16_t* lpVerb;
  const char16_t* lpFile;
  const char16_t* lpParameters;
  const char16_t* lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  const char16_t* lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HICON hIcon;
  HANDLE hProcess;
};

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using DLGPROC = BOOL (*)(HWND, UINT, WPARAM, LPARAM);

struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra, cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  std::uintptr_t hCursor;
  HBRUSH hbrBackground;
  const char16_t* lpszMenuName;
  const char16_t* lpszClassName;
};

struct POINT {
  LONG x, y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

struct PAINTSTRUCT {
  HDC hdc;
  BOOL fErase;
  LONG rcPaint[4];
  BOOL fRestore, fIncUpdate;
  BYTE rgbReserved[32];
};

// The shell's menu bar record (36 bytes on the phone).
struct SHMENUBARINFO {
  DWORD cbSize;
  HWND hwndParent;
  DWORD dwFlags;
  UINT nToolBarId;
  HINSTANCE hInstRes;
  int nBmpId, cBmpImages;
  HWND hwndMB;
  DWORD clrBk;
};

// The shell activation-state record: three 32-bit words.
struct SHACTIVATEINFO {
  DWORD cbSize;
  DWORD hwndLastFocus;
  DWORD fState;
};
static_assert(sizeof(SHACTIVATEINFO) == 12);

// The shell's dialog initialisation record: 12 bytes on the phone.
struct SHINITDLGINFO {
  DWORD dwMask;
  HWND hDlg;
  DWORD dwFlags;
};

// Accelerator entry as stored in an accelerator table resource.
struct ACCEL {
  BYTE fVirt;
  WORD key;
  WORD cmd;
};

// Entries of the device's radio interface layer, by ordinal.
using RILRESULTCALLBACK = void (*)(DWORD code, HRESULT cmdId, const void* data, DWORD size,
                                   DWORD param);
using RILNOTIFYCALLBACK = void (*)(DWORD code, const void* data, DWORD size, DWORD param);
using HRIL = std::uintptr_t;
using RilInitialize = HRESULT (*)(DWORD port, RILRESULTCALLBACK result, RILNOTIFYCALLBACK notify,
                                  DWORD notifyClasses, DWORD param, HRIL* out);
using RilGetCellTowerInfo = HRESULT (*)(HRIL ril);
using RilDeinitialize = HRESULT (*)(HRIL ril);
// What a cell tower query's result handler receives with RIL_RESULT_OK: the
// country code at byte 8, the area code at 16, the cell at 20.
inline constexpr DWORD RIL_RESULT_OK = 1;
struct CellTowerRecord {
  DWORD size, params, countryCode, networkCode, areaCode, cellId, baseStation, channel;
};
static_assert(offsetof(CellTowerRecord, countryCode) == 8);
static_assert(offsetof(CellTowerRecord, areaCode) == 16);
static_assert(offsetof(CellTowerRecord, cellId) == 20);
// The shell's device-lock entry (ordinal 121 of "aygshell.dll").
using DeviceLockEntry = DWORD (*)(DWORD how);

// A program's resources, defined once as data of the program. A binding serves
// them for the instance handle it gave the program (LoadStringW, FindResourceW, ...).
struct StringResource {
  UINT id;
  std::u16string_view text;
};
struct DataResource {
  std::u16string_view type;  // a named type ("CEUX"), or empty for a numeric one
  DWORD typeId;              // RT_* when type is empty
  std::u16string_view name;  // a named resource ("HI_RES_AWARE"), or empty for a numeric id
  UINT id;
  std::span<const BYTE> data;
};
struct ModuleResources {
  std::span<const StringResource> strings;
  std::span<const DataResource> data;
};
// The language of every resource of the tools: German (LANG_GERMAN,
// SUBLANG_GERMAN).
inline constexpr WORD kResourceLanguage = 1031;

class Platform {
 public:
  virtual ~Platform() = default;

  // --- Registry ---
  // Opening never creates a key; an empty sub key opens the hive itself.
  virtual LONG RegOpenKeyExW(HKEY hive, std::u16string_view subKey, DWORD options, DWORD sam,
                             HKEY* out) = 0;
  // *size: in, the buffer's size in bytes; out, the size of the data (also when
  // ERROR_MORE_DATA). A failed query leaves the buffer as it was; a missing value
  // reports no type.
  virtual LONG RegQueryValueExW(HKEY key, std::u16string_view name, DWORD* type, BYTE* data,
                                DWORD* size) = 0;
  virtual LONG RegSetValueExW(HKEY key, std::u16string_view name, DWORD reserved, DWORD type,
                              const BYTE* data, DWORD size) = 0;
  virtual LONG RegFlushKey(HKEY key) = 0;
  virtual LONG RegCloseKey(HKEY key) = 0;

  // --- Registry change notifications (shell library) ---
  virtual HRESULT RegistryNotifyApp(HKEY hive, std::u16string_view subKey,
                                    std::u16string_view valueName, std::u16string_view name,
                                    std::u16string_view app, std::u16string_view windowClass,
                                    std::u16string_view windowName, UINT msg, DWORD flags,
                                    const void* condition) = 0;
  virtual HRESULT RegistryStopNotification(std::u16string_view name) = 0;

  // --- Timed and event starts ---
  // A null time cancels the pending timed start of the application.
  virtual BOOL CeRunAppAtTime(std::u16string_view app, const SYSTEMTIME* time) = 0;
  virtual BOOL CeRunAppAtEvent(std::u16string_view app, LONG event) = 0;

  // --- Time ---
  virtual void GetLocalTime(SYSTEMTIME* out) = 0;
  virtual BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) = 0;
  virtual BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) = 0;
  virtual LONG CompareFileTime(const FILETIME* a, const FILETIME* b) = 0;
  virtual DWORD GetTickCount() = 0;
  virtual void Sleep(DWORD ms) = 0;

  // --- Power and memory ---
  virtual DWORD GetSystemPowerStatusEx2(SYSTEM_POWER_STATUS_EX2* out, DWORD length,
                                        BOOL update) = 0;
  virtual DWORD GetSystemPowerState(char16_t* name, DWORD nameChars, DWORD* flags) = 0;
  virtual DWORD GetDevicePower(std::u16string_view device, DWORD deviceFlags,
                               CEDEVICE_POWER_STATE* state) = 0;
  virtual void GlobalMemoryStatus(MEMORYSTATUS* out) = 0;

  // --- Files (device paths: absolute, "\"-separated) ---
  virtual BOOL CreateDirectoryW(std::u16string_view path, const void* security) = 0;
  virtual FileHandle _wfopen(std::u16string_view path, std::u16string_view mode) = 0;
  virtual int fputws(std::u16string_view text, FileHandle file) = 0;
  virtual int fclose(FileHandle file) = 0;
  virtual BOOL GetDiskFreeSpaceExW(std::u16string_view path, std::uint64_t* freeToCaller,
                                   std::uint64_t* total, std::uint64_t* totalFree) = 0;
  virtual HANDLE FindFirstFileW(std::u16string_view pattern, WIN32_FIND_DATAW* out) = 0;
  virtual BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* out) = 0;
  virtual BOOL FindClose(HANDLE search) = 0;

  // --- Processes ---
  virtual HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) = 0;
  virtual BOOL Process32First(HANDLE snapshot, PROCESSENTRY32W* entry) = 0;
  virtual BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32W* entry) = 0;
  virtual HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId) = 0;
  virtual BOOL TerminateProcess(HANDLE process, DWORD exitCode) = 0;
  virtual BOOL CloseHandle(HANDLE handle) = 0;
  virtual DWORD WaitForSingleObject(HANDLE handle, DWORD ms) = 0;
  virtual BOOL ShellExecuteEx(SHELLEXECUTEINFOW* info) = 0;

  // --- Libraries ---
  virtual HMODULE LoadLibraryW(std::u16string_view name) = 0;
  virtual FARPROC GetProcAddressW(HMODULE module, WORD ordinal) = 0;
  virtual BOOL FreeLibrary(HMODULE module) = 0;

  // --- Resources ---
  // Copies at most maxChars - 1 characters and a terminator; gives the characters copied.
  virtual int LoadStringW(HINSTANCE instance, UINT id, char16_t* buffer, int maxChars) = 0;
  virtual HICON LoadIconW(HINSTANCE instance, UINT id) = 0;
  virtual HBRUSH GetStockObject(int object) = 0;
  virtual HACCEL LoadAcceleratorsW(HINSTANCE instance, UINT id) = 0;
  virtual HRSRC FindResourceW(HINSTANCE instance, UINT id, DWORD type) = 0;
  // The resource's bytes (the platform's LoadResource gives a pointer to them).
  virtual std::span<const BYTE> LoadResource(HINSTANCE instance, HRSRC resource) = 0;

  // --- Windows ---
  virtual HWND FindWindowW(std::u16string_view className, std::u16string_view title) = 0;
  virtual ATOM RegisterClassW(const WNDCLASSW* wc) = 0;
  virtual HWND CreateWindowExW(DWORD exStyle, std::u16string_view className,
                               std::u16string_view title, DWORD style, int x, int y, int width,
                               int height, HWND parent, std::uintptr_t menu, HINSTANCE instance,
                               void* param) = 0;
  virtual LRESULT DefWindowProcW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) = 0;
  virtual BOOL DestroyWindow(HWND window) = 0;
  virtual BOOL ShowWindow(HWND window, int cmd) = 0;
  virtual BOOL SetForegroundWindow(HWND window) = 0;
  virtual void PostQuitMessage(int exitCode) = 0;
  virtual LRESULT SendMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) = 0;
  virtual BOOL PostMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) = 0;
  virtual BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax) = 0;
  virtual int TranslateAcceleratorW(HWND window, HACCEL table, MSG* msg) = 0;
  virtual BOOL TranslateMessage(const MSG* msg) = 0;
  virtual LRESULT DispatchMessageW(const MSG* msg) = 0;
  virtual HDC BeginPaint(HWND window, PAINTSTRUCT* ps) = 0;
  virtual BOOL EndPaint(HWND window, const PAINTSTRUCT* ps) = 0;
  virtual int MessageBoxW(HWND owner, std::u16string_view text, std::u16string_view caption,
                          UINT type) = 0;
  virtual std::intptr_t DialogBoxIndirectParamW(HINSTANCE instance,
                                                std::span<const BYTE> dialogTemplate, HWND owner,
                                                DLGPROC proc, LPARAM param) = 0;
  virtual BOOL EndDialog(HWND dialog, std::intptr_t result) = 0;

  // --- Shell ---
  virtual BOOL SHInitExtraControls() = 0;
  virtual BOOL SHCreateMenuBar(SHMENUBARINFO* info) = 0;
  virtual BOOL SHHandleWMActivate(HWND window, WPARAM wParam, LPARAM lParam,
                                  SHACTIVATEINFO* info, DWORD flags) = 0;
  virtual BOOL SHHandleWMSettingChange(HWND window, WPARAM wParam, LPARAM lParam,
                                       SHACTIVATEINFO* info) = 0;
  // The shell's dialog initialisation (ordinal 56 of the shell library).
  virtual BOOL SHInitDialog(SHINITDLGINFO* info) = 0;
};

}  // namespace zrv
