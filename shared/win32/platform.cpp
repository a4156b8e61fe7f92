/*
 * Carries out the platform layer's calls on Win32, converting handles, texts and records on the
 * way in and the answers on the way back. Paths for files, searches, disk sizes and program starts
 * are first put below root_ by WindowsPath. Power, timed-start, notification and shell calls go to
 * two libraries that Phone::Load binds at first use; a missing entry makes the call fail. Phone
 * also keeps the open searches and process snapshots by handle, so those handles must be closed
 * through FindClose and CloseHandle here. Messages return through two trampolines, which find the
 * tool's procedure by window class or in the dialog itself.
 */
#include "shared/win32/platform.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/text.h"
#include "shared/win32/device_key.h"
#include "shared/win32/phone_entries.h"
#include "shared/win32/windows_api.h"

#include <winternl.h>

namespace zrv::win32 {

namespace {

namespace w = names::wine;

constexpr DWORD kShellExecuteInfoSize = 60;  // the record's size on the phone
constexpr ::DWORD kPhoneAccess = KEY_READ | KEY_WRITE;

// A view need not end in a zero, but Win32 reads up to one, so texts are copied before a call. The
// copy must be a named variable that outlives the call using its pointer.
std::u16string Z(std::u16string_view s) { return std::u16string(s); }

// An entry found by GetProcAddress, as its real type (through void (*)(), the
// one function type every other converts to and from).
template <typename T>
T EntryOf(::FARPROC entry) {
  return reinterpret_cast<T>(reinterpret_cast<void (*)()>(entry));
}

::HKEY Key(HKEY key) {
  // The phone's hive numbers are mapped to Win32's predefined keys. Another value is taken as a
  // handle that RegOpenKeyExW gave out, and goes back to the pointer it was.
  if (::HKEY hive = Win32Hive(key)) return hive;
  return reinterpret_cast<::HKEY>(key);
}
template <typename T>
T* As(std::uintptr_t h) {
  return reinterpret_cast<T*>(h);
}
::HWND Window(HWND h) { return reinterpret_cast<::HWND>(h); }
::HINSTANCE Instance(HINSTANCE h) { return reinterpret_cast<::HINSTANCE>(h); }
::HANDLE Handle(HANDLE h) { return reinterpret_cast<::HANDLE>(h); }
// The platform layer carries handles as integers as wide as a pointer. Number and the casts above
// undo each other without losing bits, and a null handle becomes 0.
template <typename T>
std::uintptr_t Number(T h) {
  return reinterpret_cast<std::uintptr_t>(h);
}

// Compares ignoring case, by character code and not by language, as Windows compares file names.
// Differing lengths settle it without a call.
bool SameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         ::CompareStringOrdinal(Wide(a), static_cast<int>(a.size()), Wide(b),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// --- Window and dialog procedures: Win32 calls a trampoline, which calls the
// tool's procedure in the platform layer's types ---

::CRITICAL_SECTION g_classesLock;
::INIT_ONCE g_classesOnce = INIT_ONCE_STATIC_INIT;
// Which tool procedure serves which window class. It is a pointer that is not deleted, so a
// message arriving while static objects are being destroyed still finds the table.
std::map<::ATOM, WNDPROC>* g_classes;

::BOOL CALLBACK InitClasses(::PINIT_ONCE, ::PVOID, ::PVOID*) {
  ::InitializeCriticalSection(&g_classesLock);
  g_classes = new std::map<::ATOM, WNDPROC>;
  return TRUE;
}

// The tool's procedure for a class, or null for a class not registered through RegisterClassW
// here. The first call also creates the lock and the table, so it has to come before other uses of
// either.
WNDPROC ProcOf(::ATOM atom) {
  ::InitOnceExecuteOnce(&g_classesOnce, InitClasses, nullptr, nullptr);
  ::EnterCriticalSection(&g_classesLock);
  auto it = g_classes->find(atom);
  WNDPROC proc = it == g_classes->end() ? nullptr : it->second;
  ::LeaveCriticalSection(&g_classesLock);
  // The lock is already released here. The caller runs the procedure outside it, so a procedure
  // may itself register classes or create windows while other threads look theirs up.
  return proc;
}

::LRESULT CALLBACK WindowTrampoline(::HWND h, ::UINT msg, ::WPARAM wp, ::LPARAM lp) {
  // The class atom can be read from the window's very first message, while CreateWindowExW is
  // still running. Data attached to the window after creation would come too late for those
  // messages.
  WNDPROC proc = ProcOf(static_cast<::ATOM>(::GetClassWord(h, GCW_ATOM)));
  if (!proc) return ::DefWindowProcW(h, msg, wp, lp);
  return static_cast<::LRESULT>(
      proc(Number(h), msg, static_cast<WPARAM>(wp), static_cast<LPARAM>(lp)));
}

// Carries the tool's procedure and parameter through the single parameter that Win32 hands to a
// dialog. It lives on the stack of DialogBoxIndirectParamW, which does not return before the
// dialog has ended.
struct DialogCall {
  DLGPROC proc;
  LPARAM param;
};

::INT_PTR CALLBACK DialogTrampoline(::HWND h, ::UINT msg, ::WPARAM wp, ::LPARAM lp) {
  if (msg == 0x0110) {  // WM_INITDIALOG: lParam carries the call
    auto* call = reinterpret_cast<DialogCall*>(lp);
    ::SetWindowLongPtrW(h, DWLP_USER, lp);
    // The tool's procedure gets the parameter its caller gave, not the address of the DialogCall
    // that took its place.
    return call->proc(Number(h), msg, static_cast<WPARAM>(wp), call->param);
  }
  auto* call = reinterpret_cast<DialogCall*>(::GetWindowLongPtrW(h, DWLP_USER));
  // Some messages, such as WM_SETFONT, reach a dialog before WM_INITDIALOG, when no call is stored
  // yet. FALSE leaves them to the default handling.
  if (!call) return FALSE;
  return call->proc(Number(h), msg, static_cast<WPARAM>(wp), static_cast<LPARAM>(lp));
}

// --- Records ---

void FromWin32(const ::SYSTEMTIME& s, SYSTEMTIME* out) {
  *out = SYSTEMTIME{s.wYear, s.wMonth, s.wDayOfWeek, s.wDay, s.wHour, s.wMinute, s.wSecond,
                    s.wMilliseconds};
}
::SYSTEMTIME ToWin32(const SYSTEMTIME& s) {
  return ::SYSTEMTIME{s.wYear, s.wMonth, s.wDayOfWeek, s.wDay, s.wHour, s.wMinute, s.wSecond,
                      s.wMilliseconds};
}
::FILETIME ToWin32(const FILETIME& f) { return ::FILETIME{f.dwLowDateTime, f.dwHighDateTime}; }
FILETIME FromWin32(const ::FILETIME& f) {
  return FILETIME{static_cast<DWORD>(f.dwLowDateTime), static_cast<DWORD>(f.dwHighDateTime)};
}

void FromWin32(const ::MSG& m, MSG* out) {
  out->hwnd = Number(m.hwnd);
  out->message = m.message;
  out->wParam = static_cast<WPARAM>(m.wParam);
  out->lParam = static_cast<LPARAM>(m.lParam);
  out->time = m.time;
  out->pt = POINT{static_cast<LONG>(m.pt.x), static_cast<LONG>(m.pt.y)};
}
::MSG ToWin32(const MSG& m) {
  ::MSG out{};
  out.hwnd = Window(m.hwnd);
  out.message = m.message;
  out.wParam = static_cast<::WPARAM>(m.wParam);
  out.lParam = static_cast<::LPARAM>(m.lParam);
  out.time = m.time;
  out.pt = ::POINT{m.pt.x, m.pt.y};
  return out;
}

}  // namespace

// Joins a device path to the root folder, with "\" between the parts whichever slash was used:
// root "C:\dev" and "/Temp//a.txt" give "C:\dev\Temp\a.txt". An empty path, or one of separators
// alone, gives the root itself. A refused path gives nothing, which callers turn into a failed
// call.
std::optional<std::u16string> WindowsPath(std::u16string_view root, std::u16string_view path) {
  std::u16string out(root);
  while (!out.empty() && (out.back() == u'\\' || out.back() == u'/')) out.pop_back();
  std::size_t start = 0;
  // Equality is let in so that an empty path, or one ending in a separator, runs once more with an
  // empty part, which is then skipped.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = path.size();
    std::u16string_view part = path.substr(start, end - start);
    // "." and ".." could lead out of the root folder, and a zero character would cut the path
    // short when Win32 reads it. One such part refuses the whole path.
    if (part == u"." || part == u".." || part.find(u'\0') != std::u16string_view::npos)
      return std::nullopt;
    if (!part.empty()) {
      out += u'\\';
      out += part;
    }
    start = end + 1;
  }
  // Without the "\", "C:" would mean the current folder of that drive. This arises when the root
  // is "C:\", whose separator was stripped above, and the path adds no part.
  if (out.size() == 2 && out[1] == u':') out += u'\\';  // a drive's root folder
  return out;
}

// Drops one leading "\" and no more: "\Software" becomes "Software", while "\\Software" keeps one
// and is left for Win32 to judge.
std::u16string_view Win32SubKey(std::u16string_view subKey) {
  if (!subKey.empty() && subKey[0] == u'\\') subKey.remove_prefix(1);
  return subKey;
}

// The mask asked for does not matter: keys are opened for reading and writing alike, so a key
// opened by the tool can also be written through.
DWORD Win32Access(DWORD phoneMask) { return kPhoneAccess; }

// The stand-in libraries' entries, found by name and ordinal at first use
// (from whichever thread comes first), and the open folder searches.
struct Win32Platform::Phone {
  ::HMODULE core = nullptr, shell = nullptr;
  ::INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  // The entries stay null when their library or name is not found. Take them through Load(), and
  // test them before calling.
  phone::CeRunAppAtTimeEntry runAtTime = nullptr;
  phone::CeRunAppAtEventEntry runAtEvent = nullptr;
  phone::GetSystemPowerStatusEx2Entry powerStatus = nullptr;
  phone::GetSystemPowerStateEntry powerState = nullptr;
  phone::GetDevicePowerEntry devicePower = nullptr;
  phone::RegistryNotifyAppEntry notify = nullptr;
  phone::RegistryStopNotificationEntry stopNotify = nullptr;
  phone::SHInitExtraControlsEntry extraControls = nullptr;
  phone::SHCreateMenuBarEntry menuBar = nullptr;
  phone::SHHandleWMActivateEntry activate = nullptr;
  phone::SHHandleWMSettingChangeEntry settingChange = nullptr;
  phone::SHInitDialogEntry initDialog = nullptr;
  std::map<HANDLE, bool> searches;  // open searches: whether they list the root
  // Process snapshots, by the handle that stands for each: their entries and
  // the next one to give.
  struct Snapshot {
    std::vector<PROCESSENTRY32W> entries;
    // Index of the entry to give next. It equals entries.size() once the list is used up, and
    // Process32First sets it back to 0.
    std::size_t next = 0;
  };
  ::SRWLOCK snapshotsLock = SRWLOCK_INIT;
  std::map<HANDLE, Snapshot> snapshots;

  // Looks up one entry by name. The name is copied because GetProcAddress needs a terminated text,
  // and T comes from the pointer passed, so the declared field type decides the cast.
  template <typename T>
  static void Bind(::HMODULE m, std::string_view name, T* out) {
    *out = m ? EntryOf<T>(::GetProcAddress(m, std::string(name).c_str())) : nullptr;
  }
  static ::BOOL CALLBACK LoadOnce(::PINIT_ONCE, ::PVOID self, ::PVOID*) {
    static_cast<Phone*>(self)->Bind();
    // TRUE even when a library or an entry is missing. The pointers then stay null for good and
    // loading is not tried again at the next call.
    return TRUE;
  }
  // Threads that arrive during the first call wait until Bind has finished, so none of them sees a
  // half-filled set of entries.
  Phone& Load() {
    ::InitOnceExecuteOnce(&once, LoadOnce, this, nullptr);
    return *this;
  }
  void Bind() {
    core = ::LoadLibraryW(Wide(w::kCoreLibrary));
    // This is Win32's own LoadLibraryW, not the method below, so a figure that marks the lock
    // service absent does not take away the shell calls bound here.
    shell = ::LoadLibraryW(Wide(names::kShellLibrary));
    Bind(core, w::kCeRunAppAtTime, &runAtTime);
    Bind(core, w::kCeRunAppAtEvent, &runAtEvent);
    Bind(core, w::kGetSystemPowerStatusEx2, &powerStatus);
    Bind(core, w::kGetSystemPowerState, &powerState);
    Bind(core, w::kGetDevicePower, &devicePower);
    Bind(shell, w::kRegistryNotifyApp, &notify);
    Bind(shell, w::kRegistryStopNotification, &stopNotify);
    Bind(shell, w::kSHInitExtraControls, &extraControls);
    Bind(shell, w::kSHCreateMenuBar, &menuBar);
    Bind(shell, w::kSHHandleWMActivate, &activate);
    Bind(shell, w::kSHHandleWMSettingChange, &settingChange);
    // This entry is found by its number instead of a name; MAKEINTRESOURCEA passes the number in
    // place of the name pointer.
    initDialog = shell ? EntryOf<phone::SHInitDialogEntry>(::GetProcAddress(
                             shell, MAKEINTRESOURCEA(w::kSHInitDialogOrdinal)))
                       : nullptr;
  }
  // The entries point into these libraries and must not be called once this has run.
  ~Phone() {
    if (core) ::FreeLibrary(core);
    if (shell) ::FreeLibrary(shell);
  }
};

namespace {

// The folder above the program's own folder: for "C:\dev\bin\tool.exe" the first cut leaves
// "C:\dev\bin" and the second "C:\dev".
std::u16string RootOfProgram() {
  wchar_t path[MAX_PATH];
  ::DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A length of MAX_PATH means the path was cut short. It is treated as empty rather than used as
  // a wrong root.
  std::u16string p(reinterpret_cast<char16_t*>(path), n < MAX_PATH ? n : 0);
  for (int i = 0; i < 2; ++i) {
    std::size_t cut = p.find_last_of(u"\\/");
    p.resize(cut == std::u16string::npos ? 0 : cut);
  }
  return p;
}

}  // namespace

Win32Platform::Win32Platform(HINSTANCE instance) : Win32Platform(instance, RootOfProgram()) {}

Win32Platform::Win32Platform(HINSTANCE instance, std::u16string root)
    : instance_(instance), root_(std::move(root)), phone_(std::make_unique<Phone>()) {}

Win32Platform::~Win32Platform() = default;

// --- Registry ---

LONG Win32Platform::RegOpenKeyExW(HKEY hive, std::u16string_view subKey, DWORD options, DWORD sam,
                                  HKEY* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  std::u16string sub = Z(Win32SubKey(subKey));
  // Win32 drops a leading "\" of its own below HKEY_CLASSES_ROOT; the phone's
  // one is dropped already.
  if (hive == HKEY_CLASSES_ROOT && !sub.empty() && sub[0] == u'\\') {
    *out = 0;
    return ERROR_BAD_PATHNAME;
  }
  ::HKEY key = nullptr;
  // The options are not passed on, and the access is the fixed one from Win32Access. When the open
  // fails the caller's key becomes 0, not a stale handle.
  LONG rc = ::RegOpenKeyExW(Key(hive), Wide(sub), 0, Win32Access(sam), &key);
  *out = rc == ERROR_SUCCESS ? Number(key) : 0;
  return rc;
}

namespace {
// The types that hold text. For these Win32 may add a terminator that the stored value lacks, so
// the query below leaves room for one.
bool IsText(::DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }
}  // namespace

// Reads a value through a buffer of its own and copies it out on success. With no data pointer it
// reports just the type and size.
LONG Win32Platform::RegQueryValueExW(HKEY key, std::u16string_view name, DWORD* type, BYTE* data,
                                     DWORD* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  std::u16string n = Z(name);
  const DWORD given = size ? *size : 0;
  // Into a buffer of our own, so a failed query leaves the caller's alone. It
  // is never larger than the value and its terminator, whatever size the
  // caller declares: first a small one, then one the value's size if that
  // fits the caller's buffer and not ours. Never a null buffer for a given
  // one, or Win32 would take the query for one of the size.
  constexpr DWORD kSmall = 512;
  // The two spare bytes keep the check for a terminator inside the buffer even when the value
  // fills the whole room.
  BYTE small[kSmall + 2];
  std::vector<BYTE> large;
  BYTE* own = small;
  // Room never exceeds what the caller gave: 100 bytes given make 100, 100000 given make 512 on
  // the first try.
  DWORD room = data ? std::min(given, kSmall) : 0;
  ::DWORD t = 0, s = 0;
  LONG rc;
  for (int tries = 0;; ++tries) {
    if (room > kSmall) {
      large.resize(std::size_t{room} + 2);
      own = large.data();
    }
    // Not a terminator: what Win32 writes after the data shows as one.
    if (data) std::memset(own, 0xFF, std::size_t{room} + 2);
    s = room;
    rc = ::RegQueryValueExW(Key(key), Wide(n), nullptr, &t, data ? own : nullptr,
                            size ? &s : nullptr);
    // For 4000 bytes given and a value of 1000, the first try with 512 fails and reports 1000, so
    // the second gets a room of 1002. A text of exactly 512 bytes succeeds at once but leaves no
    // place for a terminator, so it is read again with 514.
    std::uint64_t wanted = std::uint64_t{s} + 2;  // the value and the terminator Win32 may add
    // A value larger than the caller's buffer is not tried again: the caller gets ERROR_MORE_DATA
    // and the size needed. The count of tries ends the loop when another process keeps enlarging
    // the value.
    bool shortOfCallers = data && room < given && tries < 4 &&
                          ((rc == ERROR_MORE_DATA && s <= given) ||
                           (rc == ERROR_SUCCESS && IsText(t) && wanted > room));
    if (!shortOfCallers) break;
    room = static_cast<DWORD>(std::min<std::uint64_t>(given, wanted));
  }
  if (rc == ERROR_SUCCESS && data) {
    // With Win32's terminator after a text stored without one.
    std::size_t copied = s;
    // Two zero bytes right after the data can only have come from Win32, as the buffer was filled
    // with 0xFF. They are copied along but not counted in the size reported. The test against room
    // keeps the copy within the caller's buffer.
    if (IsText(t) && std::uint64_t{s} + 2 <= room && own[s] == 0 && own[s + 1] == 0) copied += 2;
    std::memcpy(data, own, copied);
  }
  // Type and size are reported for a buffer that was too small as well, so the caller can allocate
  // and ask again. Other errors leave both as they were.
  if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    if (type) *type = t;
    if (size) *size = s;
  }
  return rc;
}

LONG Win32Platform::RegSetValueExW(HKEY key, std::u16string_view name, DWORD reserved, DWORD type,
                                   const BYTE* data, DWORD size) {
  std::u16string n = Z(name);
  return ::RegSetValueExW(Key(key), Wide(n), 0, type, data, size);
}

LONG Win32Platform::RegFlushKey(HKEY key) { return ::RegFlushKey(Key(key)); }
LONG Win32Platform::RegCloseKey(HKEY key) {
  // A hive number stands for a predefined key that was not opened here, so closing it succeeds
  // without a call.
  if (Win32Hive(key)) return ERROR_SUCCESS;
  return ::RegCloseKey(Key(key));
}

HRESULT Win32Platform::RegistryNotifyApp(HKEY hive, std::u16string_view subKey,
                                         std::u16string_view valueName, std::u16string_view name,
                                         std::u16string_view app, std::u16string_view windowClass,
                                         std::u16string_view windowName, UINT msg, DWORD flags,
                                         const void* condition) {
  auto entry = phone_->Load().notify;
  if (!entry) return E_FAIL;
  std::u16string s = Z(subKey), v = Z(valueName), n = Z(name), a = Z(app), c = Z(windowClass),
                 t = Z(windowName);
  // An empty window class or window name goes on as null, meaning none was given; the other texts
  // are passed even when empty. The library answers E_ALREADY_EXISTS for a name in use, so a
  // registration must be stopped before it is made anew.
  return entry(static_cast<DWORD>(hive), s.c_str(), v.c_str(), n.c_str(), a.c_str(),
               windowClass.empty() ? nullptr : c.c_str(), windowName.empty() ? nullptr : t.c_str(),
               msg, flags, condition);
}

HRESULT Win32Platform::RegistryStopNotification(std::u16string_view name) {
  auto entry = phone_->Load().stopNotify;
  std::u16string n = Z(name);
  return entry ? entry(n.c_str()) : E_FAIL;
}

BOOL Win32Platform::CeRunAppAtTime(std::u16string_view app, const SYSTEMTIME* time) {
  auto entry = phone_->Load().runAtTime;
  std::u16string a = Z(app);
  // A null time is passed through as it is: the library takes it as cancelling the app's timed
  // start.
  return entry ? entry(a.c_str(), time) : 0;
}

BOOL Win32Platform::CeRunAppAtEvent(std::u16string_view app, LONG event) {
  auto entry = phone_->Load().runAtEvent;
  std::u16string a = Z(app);
  // Repeated calls with different events add up for one app, until NOTIFICATION_EVENT_NONE clears
  // them.
  return entry ? entry(a.c_str(), event) : 0;
}

// --- Time ---

void Win32Platform::GetLocalTime(SYSTEMTIME* out) {
  if (!out) return;
  ::SYSTEMTIME s;
  ::GetLocalTime(&s);
  FromWin32(s, out);
}

BOOL Win32Platform::SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (!st || !ft) return 0;
  ::SYSTEMTIME s = ToWin32(*st);
  ::FILETIME f;
  // A calendar time that does not exist, such as one in month 13, fails here and leaves *ft
  // unchanged.
  if (!::SystemTimeToFileTime(&s, &f)) return 0;
  *ft = FromWin32(f);
  return 1;
}

BOOL Win32Platform::FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  if (!ft || !st) return 0;
  ::FILETIME f = ToWin32(*ft);
  ::SYSTEMTIME s;
  if (!::FileTimeToSystemTime(&f, &s)) return 0;
  FromWin32(s, st);
  return 1;
}

LONG Win32Platform::CompareFileTime(const FILETIME* a, const FILETIME* b) {
  // A missing time compares as equal, 0 being also the answer for two equal times.
  if (!a || !b) return 0;
  ::FILETIME x = ToWin32(*a), y = ToWin32(*b);
  return ::CompareFileTime(&x, &y);
}

DWORD Win32Platform::GetTickCount() { return ::GetTickCount(); }
void Win32Platform::Sleep(DWORD ms) { ::Sleep(ms); }

// --- Power and memory ---

DWORD Win32Platform::GetSystemPowerStatusEx2(SYSTEM_POWER_STATUS_EX2* out, DWORD length,
                                             BOOL update) {
  auto entry = phone_->Load().powerStatus;
  return entry ? entry(out, length, update) : 0;
}

DWORD Win32Platform::GetSystemPowerState(char16_t* name, DWORD nameChars, DWORD* flags) {
  auto entry = phone_->Load().powerState;
  // This call answers with an error code, where 0 would mean success, so a missing entry needs a
  // code of its own. GetSystemPowerStatusEx2 above counts bytes instead, and fails with 0.
  return entry ? entry(name, nameChars, flags) : ERROR_INVALID_HANDLE;
}

DWORD Win32Platform::GetDevicePower(std::u16string_view device, DWORD deviceFlags,
                                    CEDEVICE_POWER_STATE* state) {
  auto entry = phone_->Load().devicePower;
  std::u16string d = Z(device);
  return entry ? entry(d.c_str(), deviceFlags, state) : ERROR_FILE_NOT_FOUND;
}

void Win32Platform::GlobalMemoryStatus(MEMORYSTATUS* out) {
  if (!out) return;
  ::MEMORYSTATUS m{};
  m.dwLength = sizeof m;
  ::GlobalMemoryStatus(&m);
  // The size of the platform layer's record, not of Win32's, which may be laid out differently.
  out->dwLength = sizeof *out;
  out->dwMemoryLoad = m.dwMemoryLoad;
  out->dwTotalPhys = static_cast<DWORD>(m.dwTotalPhys);
  out->dwAvailPhys = static_cast<DWORD>(m.dwAvailPhys);
  out->dwTotalPageFile = static_cast<DWORD>(m.dwTotalPageFile);
  out->dwAvailPageFile = static_cast<DWORD>(m.dwAvailPageFile);
  out->dwTotalVirtual = static_cast<DWORD>(m.dwTotalVirtual);
  out->dwAvailVirtual = static_cast<DWORD>(m.dwAvailVirtual);
}

// --- Files ---

BOOL Win32Platform::CreateDirectoryW(std::u16string_view path, const void* security) {
  auto p = WindowsPath(root_, path);
  return p && ::CreateDirectoryW(Wide(*p), nullptr) ? 1 : 0;
}

FileHandle Win32Platform::_wfopen(std::u16string_view path, std::u16string_view mode) {
  auto p = WindowsPath(root_, path);
  if (!p) return 0;
  std::u16string m = Z(mode);
  // The stream travels as a number that only fputws and fclose here turn back into a FILE*. A
  // failed open gives 0, the same answer as a refused path.
  return Number(::_wfopen(Wide(*p), Wide(m)));
}

int Win32Platform::fputws(std::u16string_view text, FileHandle file) {
  if (!file) return -1;
  std::u16string t = Z(text);
  // Win32 promises just a non-negative number on success; callers get exactly 0 or -1.
  return ::fputws(Wide(t), As<std::FILE>(file)) < 0 ? -1 : 0;
}

int Win32Platform::fclose(FileHandle file) {
  if (!file) return -1;
  return ::fclose(As<std::FILE>(file)) == 0 ? 0 : -1;
}

BOOL Win32Platform::GetDiskFreeSpaceExW(std::u16string_view path, std::uint64_t* freeToCaller,
                                        std::uint64_t* total, std::uint64_t* totalFree) {
  auto p = WindowsPath(root_, path);
  if (!p) return 0;
  ::DWORD attributes = ::GetFileAttributesW(Wide(*p));
  // 0x10 marks a folder. A path that does not exist or names a file fails, before its drive is
  // asked.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & 0x10)) return 0;
  ::ULARGE_INTEGER c, t, f;
  if (!::GetDiskFreeSpaceExW(Wide(*p), &c, &t, &f)) return 0;
  std::uint64_t fc = c.QuadPart, tt = t.QuadPart, ff = f.QuadPart;
  // A storage card given a size of its own answers with it.
  std::u16string_view rest = path;
  while (!rest.empty() && (rest[0] == u'\\' || rest[0] == u'/')) rest.remove_prefix(1);
  // The first part of the path, which is where a card would be: "\Card\Music" gives "Card", and
  // "\Card" alone gives the same.
  std::u16string_view top = rest.substr(0, rest.find_first_of(u"\\/"));
  if (!top.empty())  // the root is never a card: no look at the cards' key
    for (const Card& card : Cards())
      if (SameName(card.name, top) && card.totalBytes && card.freeBytes) {
        tt = *card.totalBytes;
        // Free space is held to the card's total: with 100 bytes in all and 150 recorded as free,
        // the answer is 100. A card lacking either size keeps the figures of the real drive.
        ff = fc = std::min(*card.freeBytes, tt);
      }
  if (freeToCaller) *freeToCaller = fc;
  if (total) *total = tt;
  if (totalFree) *totalFree = ff;
  return 1;
}

namespace {

// The entries "." and "..", which both search calls leave out. A name such as ".a" or "..." is not
// one of them.
bool Dots(const ::WIN32_FIND_DATAW& d) {
  return (d.cFileName[0] == L'.' && d.cFileName[1] == 0) ||
         (d.cFileName[0] == L'.' && d.cFileName[1] == L'.' && d.cFileName[2] == 0);
}

// Turns a found file into the platform layer's record. The record is built aside and assigned at
// the end, so the caller's one is replaced whole, with no old bytes left.
void Translate(const ::WIN32_FIND_DATAW& d, bool inRoot, WIN32_FIND_DATAW* out) {
  WIN32_FIND_DATAW r{};
  r.dwFileAttributes = d.dwFileAttributes;
  r.ftCreationTime = FromWin32(d.ftCreationTime);
  r.ftLastAccessTime = FromWin32(d.ftLastAccessTime);
  r.ftLastWriteTime = FromWin32(d.ftLastWriteTime);
  r.nFileSizeHigh = d.nFileSizeHigh;
  r.nFileSizeLow = d.nFileSizeLow;
  std::size_t n = 0;
  // Stops one character before the end of the name. The record began as zeros, so even a shortened
  // name stays terminated.
  while (n + 1 < std::size(r.cFileName) && d.cFileName[n]) {
    r.cFileName[n] = static_cast<char16_t>(d.cFileName[n]);
    ++n;
  }
  // The phone lists a mounted card of the root as a temporary folder.
  if (inRoot && (r.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    for (const Card& card : Cards())
      if (SameName(card.name, std::u16string_view(r.cFileName, n)))
        r.dwFileAttributes |= FILE_ATTRIBUTE_TEMPORARY;
  *out = r;
}

// Whether the folder part of a pattern is the device's root.
bool ListsRoot(std::u16string_view pattern) {
  // Counts the parts that are not empty. "\*" has one, the pattern itself, so it lists the root;
  // "\Card\*" has two and lists a folder below it.
  std::size_t parts = 0, start = 0;
  while (start <= pattern.size()) {
    std::size_t end = pattern.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = pattern.size();
    if (end > start) ++parts;
    start = end + 1;
  }
  return parts == 1;
}

}  // namespace

HANDLE Win32Platform::FindFirstFileW(std::u16string_view pattern, WIN32_FIND_DATAW* out) {
  auto p = WindowsPath(root_, pattern);
  // A pattern that comes out as the root folder itself, such as "\", holds no name to look for and
  // is refused.
  if (!out || !p || *p == WindowsPath(root_, u"")) return INVALID_HANDLE_VALUE;
  ::WIN32_FIND_DATAW d;
  ::HANDLE h = ::FindFirstFileW(Wide(*p), &d);
  if (h == reinterpret_cast<::HANDLE>(-1)) return INVALID_HANDLE_VALUE;
  // Even an empty folder begins with "." and "..", so the first real entry may be several steps
  // on. When there is none, the search is closed and reported as finding nothing.
  while (Dots(d))
    if (!::FindNextFileW(h, &d)) {
      ::FindClose(h);
      return INVALID_HANDLE_VALUE;
    }
  bool inRoot = ListsRoot(pattern);
  Translate(d, inRoot, out);
  // Kept because FindNextFileW gets no pattern, yet must mark cards in the root just as the first
  // result did.
  phone_->searches[Number(h)] = inRoot;
  return Number(h);
}

BOOL Win32Platform::FindNextFileW(HANDLE search, WIN32_FIND_DATAW* out) {
  auto it = phone_->searches.find(search);
  // A handle that FindFirstFileW did not give out, or that is closed already, is refused here and
  // does not reach Win32.
  if (it == phone_->searches.end() || !out) return 0;
  ::WIN32_FIND_DATAW d;
  do {
    if (!::FindNextFileW(Handle(search), &d)) return 0;
  } while (Dots(d));
  Translate(d, it->second, out);
  return 1;
}

BOOL Win32Platform::FindClose(HANDLE search) {
  // Forgotten before it is closed, as Win32 may give the same number to a new search right
  // afterwards. Closing twice gives 0 with no second call to Win32.
  if (phone_->searches.erase(search) == 0) return 0;
  return ::FindClose(Handle(search)) ? 1 : 0;
}

// --- Processes ---

namespace {

// The process list as Toolhelp's snapshot gives it. Win32's snapshot asks for
// the list with a small buffer and again with twice as much until it fits,
// Wine reading every listed process's /proc files at each try; asked once
// with room for a device's processes, it reads them once.
bool ListProcesses(std::vector<PROCESSENTRY32W>* out) {
  using Query = ::NTSTATUS(WINAPI*)(::SYSTEM_INFORMATION_CLASS, ::PVOID, ::ULONG, ::PULONG);
  // Looked up once for the whole process. ntdll.dll is loaded in every Win32 process, so its
  // handle is enough and needs no release.
  static const Query query =
      EntryOf<Query>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation"));
  if (!query) return false;
  constexpr ::NTSTATUS kLengthMismatch = static_cast<::NTSTATUS>(0xC0000004);
  std::vector<std::uint64_t> buffer;  // 8-byte aligned, as the records need
  ::ULONG size = 64 * 1024, needed = 0;
  ::NTSTATUS status;
  do {
    buffer.assign(size / sizeof(std::uint64_t), 0);
    status = query(::SystemProcessInformation, buffer.data(), size, &needed);
    // Used only when the buffer was too small. If 64 KiB did not do and 200000 bytes are needed,
    // the next try has 204096, more than the doubled 131072; the extra 4096 leave room for
    // processes started in between.
    size = std::max<::ULONG>(size * 2, needed + 4096);
  } while (status == kLengthMismatch);
  if (status != 0) return false;
  const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
  // The records vary in length and are chained: each tells how many bytes on the next one starts,
  // and 0 marks the last. The last is added before that test, so it is not lost.
  for (;;) {
    const auto* info = reinterpret_cast<const ::SYSTEM_PROCESS_INFORMATION*>(at);
    // Filled as Win32's Process32NextW fills its entry.
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    e.th32ProcessID = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(info->UniqueProcessId));
    e.cntThreads = info->NumberOfThreads;
    e.th32ParentProcessID =
        static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(info->InheritedFromUniqueProcessId));
    e.pcPriClassBase = info->BasePriority;
    // Length counts bytes and the name need not be terminated: 16 bytes are 8 characters. The
    // limit leaves the final zero of the entry in place, and a process without a name has length
    // 0, so its Buffer is not read.
    std::size_t chars = std::min<std::size_t>(info->ImageName.Length / sizeof(wchar_t),
                                              std::size(e.szExeFile) - 1);
    for (std::size_t i = 0; i < chars; ++i)
      e.szExeFile[i] = static_cast<char16_t>(info->ImageName.Buffer[i]);
    out->push_back(e);
    if (info->NextEntryOffset == 0) return true;
    at += info->NextEntryOffset;
  }
}

}  // namespace

// A snapshot of processes only (the one kind the phone's entries are read
// from), its handle an event of its own that CloseHandle knows.
HANDLE Win32Platform::CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
  Phone::Snapshot snapshot;
  // Without the process flag the snapshot is empty but valid, and Process32First then finds
  // nothing. The process number plays no part.
  if ((flags & TH32CS_SNAPPROCESS) && !ListProcesses(&snapshot.entries))
    return INVALID_HANDLE_VALUE;
  ::HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!h) return INVALID_HANDLE_VALUE;
  ::AcquireSRWLockExclusive(&phone_->snapshotsLock);
  // The list is fixed from here on: processes that start or end later do not change what this
  // handle gives.
  phone_->snapshots[Number(h)] = std::move(snapshot);
  ::ReleaseSRWLockExclusive(&phone_->snapshotsLock);
  return Number(h);
}

BOOL Win32Platform::Process32First(HANDLE snapshot, PROCESSENTRY32W* entry) {
  return NextProcess(snapshot, entry, true);
}
BOOL Win32Platform::Process32Next(HANDLE snapshot, PROCESSENTRY32W* entry) {
  return NextProcess(snapshot, entry, false);
}

BOOL Win32Platform::NextProcess(HANDLE snapshot, PROCESSENTRY32W* entry, bool first) {
  // The caller must set dwSize before the call, as Win32 also demands; a smaller size means a
  // record that could not hold the entry.
  if (!entry || entry->dwSize < sizeof(PROCESSENTRY32W)) return 0;
  ::AcquireSRWLockExclusive(&phone_->snapshotsLock);
  auto it = phone_->snapshots.find(snapshot);
  bool found = it != phone_->snapshots.end();
  // Process32First starts the list over, so one snapshot can be walked several times. The position
  // belongs to the handle, and callers sharing a handle share it.
  if (found && first) it->second.next = 0;
  found = found && it->second.next < it->second.entries.size();
  if (found) *entry = it->second.entries[it->second.next++];
  ::ReleaseSRWLockExclusive(&phone_->snapshotsLock);
  // The end of the list and an unknown handle look the same to the caller. It is set after the
  // lock is released, so that call cannot overwrite it.
  if (!found) ::SetLastError(ERROR_NO_MORE_FILES);
  return found ? 1 : 0;
}

HANDLE Win32Platform::OpenProcess(DWORD access, BOOL inherit, DWORD processId) {
  return Number(::OpenProcess(access, inherit, processId));
}
BOOL Win32Platform::TerminateProcess(HANDLE process, DWORD exitCode) {
  return ::TerminateProcess(Handle(process), exitCode) ? 1 : 0;
}
BOOL Win32Platform::CloseHandle(HANDLE handle) {
  ::AcquireSRWLockExclusive(&phone_->snapshotsLock);
  // Does nothing for a handle that is no snapshot. It has to come before the close: once closed,
  // the number may go to a new snapshot on another thread, and erasing then would drop that one's
  // list.
  phone_->snapshots.erase(handle);
  ::ReleaseSRWLockExclusive(&phone_->snapshotsLock);
  return ::CloseHandle(Handle(handle)) ? 1 : 0;
}
DWORD Win32Platform::WaitForSingleObject(HANDLE handle, DWORD ms) {
  return ::WaitForSingleObject(Handle(handle), ms);
}

BOOL Win32Platform::ShellExecuteEx(SHELLEXECUTEINFOW* info) {
  if (!info) return 0;
  // Cleared before the checks, so a caller that closes the process handle after a failed start
  // finds 0 and not what it left there.
  info->hProcess = 0;
  // Both the phone's size and this build's own size are accepted, since the two differ once
  // pointers are wider than on the phone.
  if ((info->cbSize != kShellExecuteInfoSize && info->cbSize != sizeof *info) || !info->lpFile)
    return 0;
  auto file = WindowsPath(root_, info->lpFile);
  if (!file) return 0;
  ::SHELLEXECUTEINFOW e{};
  e.cbSize = sizeof e;
  // No error box: nobody sits at the device to close it.
  e.fMask = (info->fMask & SEE_MASK_NOCLOSEPROCESS) | SEE_MASK_FLAG_NO_UI;
  e.hwnd = Window(info->hwnd);
  e.lpVerb = info->lpVerb ? Wide(info->lpVerb) : nullptr;
  // Points into file, which therefore has to live until the call is done. The parameters go on as
  // they are: a device path inside them is not put below the root.
  e.lpFile = Wide(*file);
  e.lpParameters = info->lpParameters ? Wide(info->lpParameters) : nullptr;
  e.nShow = info->nShow;
  // Found when first needed: linked, Wine's shell library and the three it
  // brings would load at every start, and only a cell refresh starts a program.
  using Execute = ::BOOL(WINAPI*)(::SHELLEXECUTEINFOW*);
  static Execute execute = [] {
    ::HMODULE shell32 = ::LoadLibraryW(L"shell32.dll");
    // A failed lookup is remembered too: later calls then return 0 without trying to load the
    // library again.
    return shell32 ? EntryOf<Execute>(::GetProcAddress(shell32, "ShellExecuteExW")) : nullptr;
  }();
  if (!execute || !execute(&e)) return 0;
  info->hInstApp = Number(e.hInstApp);
  // Set when the caller asked for it with SEE_MASK_NOCLOSEPROCESS and a process was started. The
  // handle is then the caller's, to be closed with CloseHandle.
  info->hProcess = Number(e.hProcess);
  return 1;
}

// --- Libraries ---

HMODULE Win32Platform::LoadLibraryW(std::u16string_view name) {
  // The figures are read at each call, so a device can be set up without its lock service or its
  // radio. The caller sees what Win32 reports for a library that is not installed.
  if ((SameName(name, names::kShellLibrary) && Absent(names::figure::kLockService)) ||
      (SameName(name, names::kRadioLibrary) && Absent(names::figure::kRadio))) {
    ::SetLastError(126);  // ERROR_MOD_NOT_FOUND
    return 0;
  }
  std::u16string n = Z(name);
  return Number(::LoadLibraryW(Wide(n)));
}

FARPROC Win32Platform::GetProcAddressW(HMODULE module, WORD ordinal) {
  return EntryOf<FARPROC>(
      ::GetProcAddress(reinterpret_cast<::HMODULE>(module), MAKEINTRESOURCEA(ordinal)));
}

BOOL Win32Platform::FreeLibrary(HMODULE module) {
  return ::FreeLibrary(reinterpret_cast<::HMODULE>(module)) ? 1 : 0;
}

// --- Resources ---

int Win32Platform::LoadStringW(HINSTANCE instance, UINT id, char16_t* buffer, int maxChars) {
  // With a length of 0 Win32 would store a pointer to the resource in the buffer instead of
  // copying the text, so that case must not get through.
  if (!buffer || maxChars <= 0) return 0;
  return ::LoadStringW(Instance(instance), id, reinterpret_cast<wchar_t*>(buffer), maxChars);
}
HICON Win32Platform::LoadIconW(HINSTANCE instance, UINT id) {
  return Number(::LoadIconW(Instance(instance), MAKEINTRESOURCEW(id)));
}
HBRUSH Win32Platform::GetStockObject(int object) { return Number(::GetStockObject(object)); }
HACCEL Win32Platform::LoadAcceleratorsW(HINSTANCE instance, UINT id) {
  return Number(::LoadAcceleratorsW(Instance(instance), MAKEINTRESOURCEW(id)));
}
HRSRC Win32Platform::FindResourceW(HINSTANCE instance, UINT id, DWORD type) {
  return Number(::FindResourceW(Instance(instance), MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(type)));
}
std::span<const BYTE> Win32Platform::LoadResource(HINSTANCE instance, HRSRC resource) {
  if (!resource) return {};
  auto r = reinterpret_cast<::HRSRC>(resource);
  ::HGLOBAL g = ::LoadResource(Instance(instance), r);
  const void* data = g ? ::LockResource(g) : nullptr;
  if (!data) return {};
  // The bytes are the module's own, not a copy: they are valid as long as the module stays loaded,
  // and need no release.
  return {static_cast<const BYTE*>(data), ::SizeofResource(Instance(instance), r)};
}

// --- Windows ---

HWND Win32Platform::FindWindowW(std::u16string_view className, std::u16string_view title) {
  std::u16string c = Z(className), t = Z(title);
  // Both texts are passed, never null, so neither the class nor the title can be left open to
  // match whatever window there is.
  return Number(::FindWindowW(Wide(c), Wide(t)));
}

ATOM Win32Platform::RegisterClassW(const WNDCLASSW* wc) {
  if (!wc) return 0;
  ::WNDCLASSW c{};
  c.style = wc->style;
  // Every class gets the same Win32 procedure; the tool's own one is kept in the table, under the
  // atom that registration returns.
  c.lpfnWndProc = WindowTrampoline;
  c.cbClsExtra = wc->cbClsExtra;
  c.cbWndExtra = wc->cbWndExtra;
  c.hInstance = Instance(wc->hInstance);
  c.hIcon = reinterpret_cast<::HICON>(wc->hIcon);
  c.hCursor = reinterpret_cast<::HCURSOR>(wc->hCursor);
  c.hbrBackground = reinterpret_cast<::HBRUSH>(wc->hbrBackground);
  c.lpszMenuName = wc->lpszMenuName ? Wide(wc->lpszMenuName) : nullptr;
  c.lpszClassName = wc->lpszClassName ? Wide(wc->lpszClassName) : nullptr;
  ProcOf(0);  // the table exists before the first window
  ::EnterCriticalSection(&g_classesLock);
  ::ATOM atom = ::RegisterClassW(&c);
  // Registration and this entry happen under one lock. Another thread may create a window of the
  // new class at once, but its trampoline waits in ProcOf until the procedure is there.
  if (atom) (*g_classes)[atom] = wc->lpfnWndProc;
  ::LeaveCriticalSection(&g_classesLock);
  return atom;
}

HWND Win32Platform::CreateWindowExW(DWORD exStyle, std::u16string_view className,
                                    std::u16string_view title, DWORD style, int x, int y,
                                    int width, int height, HWND parent, std::uintptr_t menu,
                                    HINSTANCE instance, void* param) {
  std::u16string c = Z(className), t = Z(title);
  // The tool's procedure already runs during this call, through WindowTrampoline, so it must take
  // the window from its own argument and not from a variable that this result is stored in.
  return Number(::CreateWindowExW(exStyle, Wide(c), Wide(t), style, x, y, width, height,
                                  Window(parent), reinterpret_cast<::HMENU>(menu),
                                  Instance(instance), param));
}

LRESULT Win32Platform::DefWindowProcW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  return ::DefWindowProcW(Window(window), msg, wParam, lParam);
}
BOOL Win32Platform::DestroyWindow(HWND window) { return ::DestroyWindow(Window(window)) ? 1 : 0; }
BOOL Win32Platform::ShowWindow(HWND window, int cmd) {
  return ::ShowWindow(Window(window), cmd) ? 1 : 0;
}
BOOL Win32Platform::SetForegroundWindow(HWND window) {
  // Windows Mobile programs may set the lowest bit of the handle as a request to the shell. It is
  // no part of the handle, so it is cleared: 0x10025 becomes 0x10024.
  return ::SetForegroundWindow(Window(window & ~HWND{1})) ? 1 : 0;
}
void Win32Platform::PostQuitMessage(int exitCode) { ::PostQuitMessage(exitCode); }
LRESULT Win32Platform::SendMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  return ::SendMessageW(Window(window), msg, wParam, lParam);
}
BOOL Win32Platform::PostMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  return ::PostMessageW(Window(window), msg, wParam, lParam) ? 1 : 0;
}
BOOL Win32Platform::GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
  // -1 is an error and 0 means the quit message, so a message loop has to test for more than 0;
  // testing for non-zero would go on after an error.
  if (!msg) return -1;
  ::MSG m{};
  ::BOOL rc = ::GetMessageW(&m, Window(window), filterMin, filterMax);
  // The quit message is copied out as well, with the exit code in its wParam. After an error the
  // caller's record stays as it was.
  if (rc != -1) FromWin32(m, msg);
  return rc;
}
int Win32Platform::TranslateAcceleratorW(HWND window, HACCEL table, MSG* msg) {
  // 0 means the message was not a shortcut, so without a table the caller simply goes on to
  // translate and dispatch it.
  if (!msg || !table) return 0;
  ::MSG m = ToWin32(*msg);
  return ::TranslateAcceleratorW(Window(window), reinterpret_cast<::HACCEL>(table), &m);
}
BOOL Win32Platform::TranslateMessage(const MSG* msg) {
  if (!msg) return 0;
  ::MSG m = ToWin32(*msg);
  return ::TranslateMessage(&m) ? 1 : 0;
}
LRESULT Win32Platform::DispatchMessageW(const MSG* msg) {
  if (!msg) return 0;
  ::MSG m = ToWin32(*msg);
  // For a window of the tool this comes back through WindowTrampoline, and the result is what the
  // tool's procedure returned.
  return ::DispatchMessageW(&m);
}
HDC Win32Platform::BeginPaint(HWND window, PAINTSTRUCT* ps) {
  if (!ps) return 0;
  ::PAINTSTRUCT p{};
  ::HDC dc = ::BeginPaint(Window(window), &p);
  *ps = PAINTSTRUCT{};
  ps->hdc = Number(dc);
  ps->fErase = p.fErase;
  // The rectangle is stored as left, top, right, bottom. EndPaint reads it back in that order, so
  // the two must change together.
  ps->rcPaint[0] = p.rcPaint.left;
  ps->rcPaint[1] = p.rcPaint.top;
  ps->rcPaint[2] = p.rcPaint.right;
  ps->rcPaint[3] = p.rcPaint.bottom;
  return Number(dc);
}
BOOL Win32Platform::EndPaint(HWND window, const PAINTSTRUCT* ps) {
  if (!ps) return 0;
  ::PAINTSTRUCT p{};
  // Win32's record is rebuilt from the three things the platform layer keeps, so the caller must
  // pass the record that BeginPaint filled, with its device context unchanged.
  p.hdc = reinterpret_cast<::HDC>(ps->hdc);
  p.fErase = ps->fErase;
  p.rcPaint = ::RECT{ps->rcPaint[0], ps->rcPaint[1], ps->rcPaint[2], ps->rcPaint[3]};
  return ::EndPaint(Window(window), &p) ? 1 : 0;
}

// Shows nothing and does not wait: the box becomes one journal line with its flags, caption and
// text, and is answered as if OK had been pressed, whichever buttons the type asks for.
int Win32Platform::MessageBoxW(HWND owner, std::u16string_view text, std::u16string_view caption,
                               UINT type) {
  // Room enough for "0x", eight hexadecimal digits and the terminator, 11 characters in all; a
  // type of 48 is written as "0x30".
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%x", type);
  JournalLine(std::string(names::figure::kJournalMessageBox) + " " + flags + " " +
              QuoteForJournal(caption) + " " + QuoteForJournal(text));
  return IDOK;
}

std::intptr_t Win32Platform::DialogBoxIndirectParamW(HINSTANCE instance,
                                                     std::span<const BYTE> dialogTemplate,
                                                     HWND owner, DLGPROC proc, LPARAM param) {
  // -1 is also Win32's answer for a dialog that could not be made, so callers have one failure to
  // check.
  if (dialogTemplate.empty() || !proc) return -1;
  // The template must be aligned to 4 bytes.
  std::vector<::DWORD> aligned((dialogTemplate.size() + 3) / 4);
  // The size is rounded up to whole 4-byte units: 50 bytes take 13 units, 52 bytes, and the last
  // two stay zero.
  std::memcpy(aligned.data(), dialogTemplate.data(), dialogTemplate.size());
  DialogCall call{proc, param};
  // Returns when the dialog has ended, with the result given to EndDialog. Until then the
  // trampoline uses call, so it can stay a local variable.
  return ::DialogBoxIndirectParamW(Instance(instance),
                                   reinterpret_cast<::LPCDLGTEMPLATEW>(aligned.data()),
                                   Window(owner), DialogTrampoline, reinterpret_cast<::LPARAM>(&call));
}

BOOL Win32Platform::EndDialog(HWND dialog, std::intptr_t result) {
  return ::EndDialog(Window(dialog), result) ? 1 : 0;
}

// --- Shell ---

BOOL Win32Platform::SHInitExtraControls() {
  // The shell calls here share one pattern: load once, then pass the arguments on unchanged. A
  // missing library or entry gives 0, which callers see as a failed or unhandled call.
  auto entry = phone_->Load().extraControls;
  return entry ? entry() : 0;
}
BOOL Win32Platform::SHCreateMenuBar(SHMENUBARINFO* info) {
  auto entry = phone_->Load().menuBar;
  // On success the library stores the new bar's window in the caller's record; on failure that
  // field is left alone.
  return entry ? entry(info) : 0;
}
BOOL Win32Platform::SHHandleWMActivate(HWND window, WPARAM wParam, LPARAM lParam,
                                       SHACTIVATEINFO* info, DWORD flags) {
  auto entry = phone_->Load().activate;
  return entry ? entry(window, wParam, lParam, info, flags) : 0;
}
BOOL Win32Platform::SHHandleWMSettingChange(HWND window, WPARAM wParam, LPARAM lParam,
                                            SHACTIVATEINFO* info) {
  auto entry = phone_->Load().settingChange;
  return entry ? entry(window, wParam, lParam, info) : 0;
}
BOOL Win32Platform::SHInitDialog(SHINITDLGINFO* info) {
  auto entry = phone_->Load().initDialog;
  return entry ? entry(info) : 0;
}

}  // namespace zrv::win32
