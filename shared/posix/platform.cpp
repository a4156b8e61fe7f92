/*
 * Builds the parts of a device over one shared store and answers the platform calls, mostly by
 * passing them to the part that owns the matter: registry, files, processes, libraries or windows.
 * Time, power and memory are answered here from the store, message boxes go to its journal, and
 * programs are started here and then handed to the process part. If the device cannot be used,
 * error_ says why and an in-memory store takes its place, so the parts can still be built. Several
 * parts keep references to others, which fixes the order of construction and destruction. Calls
 * that may wait let go of the store's held reads first.
 */
#include "shared/posix/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/posix/device_dir.h"
#include "shared/posix/spawn.h"
#include "shared/bindings/power_records.h"
#include "shared/text.h"

namespace zrv::host {

namespace {

constexpr LONG ERROR_GEN_FAILURE = 31;
// ShellExecuteEx accepts this size beside the host's own sizeof, which can differ because the
// record holds pointers and handles.
constexpr DWORD kShellExecuteInfoSize = 60;  // the record's size on the phone

// Gives the path with links resolved, or an empty string when it is missing or not a folder.
// Resolving matters because DirectlyIn compares text, and /proc reports executables by their
// resolved path.
std::string CanonicalFolder(const std::string& path) {
  char buf[PATH_MAX];
  struct stat st;
  if (!::realpath(path.c_str(), buf) || ::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return buf;
}

}  // namespace

// Leaves out the program's own name and joins the rest with single spaces, without quoting: the
// arguments "x y" and "z" give "x y z". With no arguments the line is empty.
std::u16string CommandLineOf(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  return FromUtf8(line);
}

std::string HostPlatform::Damage() const {
  if (!ok() || !store_->Damaged()) return "";
  return "device " + device_ + ": " + store_->LastError();
}

HostPlatform::HostPlatform(const ModuleResources& resources)
    : HostPlatform(resources, LocateDevice("")) {}

// Failure does not throw: it is left in error_, and the remaining members are built with empty
// paths. The store must come first, since the registry, the files and the libraries all use it.
HostPlatform::HostPlatform(const ModuleResources& resources, const std::string& device)
    : device_(device) {
  if (device_.empty()) {
    error_ = "no device: set ZRV_DEVICE (or HOME for the default device)";
  } else if (!DeviceExists(device_)) {
    error_ = NoDeviceMessage(device_);  // a tool never makes a device
  } else {
    std::string why;
    store_ = Store::Open(DatabasePath(device_), &why, Store::Check::kSchema);
    if (!store_) {
      error_ = "device " + device_ + ": " + why;
    } else if (store_->ReadOnly()) {
      // A start writes; one that could not would run for nothing.
      error_ = "device " + device_ + ": " + store_->LastError();
      // Dropping the read-only store lets the fallback below replace it, just as when opening
      // failed.
      store_.reset();
    }
  }
  // Stands before the fallback, so reads are held only on a device's own database and not on the
  // in-memory store.
  if (store_) store_->HoldReads();  // a tool's run is short; it lets go before it waits
  if (!store_) store_ = Store::OpenMemory();
  // The functions below capture this pointer, so store_ must not be replaced from here on and must
  // outlive the parts that hold them.
  Store* s = store_.get();
  // Queued starts take the device clock inside the write: no read of it first.
  registry_ = std::make_unique<Registry>(*s);
  root_ = std::make_unique<DeviceRoot>(ok() ? RootPath(device_) : std::string());
  // DeviceFiles gets a function rather than a list, so it can ask the store again whenever it
  // needs the mounted folders.
  files_ = std::make_unique<DeviceFiles>(*root_, [s] { return s->MountedFolders(); });
  std::string windows;
  if (ok()) {
    // The root is canonical already: a real folder in it needs no second walk
    // of the whole path (a link there does).
    struct stat st;
    // The root "/" is left out because joining would give "//windows", which would not match the
    // paths DirectlyIn compares. That case goes through CanonicalFolder instead.
    std::string inRoot =
        root_->ok() && root_->root() != "/" ? root_->root() + "/windows" : std::string();
    // lstat does not follow a link, so a linked windows folder fails the S_ISDIR test and is
    // resolved by CanonicalFolder.
    windows = !inRoot.empty() && ::lstat(inRoot.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                  ? inRoot
                  : CanonicalFolder(WindowsPath(device_));
  }
  // A resolved link can lead elsewhere. If Inside refuses the result, the folder is cleared, and
  // the device then has no processes and can start no programs, because DirectlyIn accepts nothing
  // for an empty folder.
  if (!root_->Inside(windows)) windows.clear();
  processes_ = std::make_unique<DeviceProcesses>(windows, ok() ? ProcessesPath(device_) : "");
  // A device program enters itself, however it was started.
  if (processes_->IsDeviceProcess(::getpid()))
    RegisterProcess(processes_->processFolder(), ::getpid(), "");
  // The libraries reach the store only through these three functions: one reads a figure, one
  // writes a journal line and one lets go of held reads before a wait. The first goes through this
  // object, so the libraries must not outlive it.
  libraries_ = std::make_unique<DeviceLibraries>(
      [this](std::string_view name) { return Figure(name); },
      [s](std::string_view line) { JournalNow(*s, line); }, [s] { s->ReleaseReads(); });
  DeviceLibraries::SetCurrent(libraries_.get());
  // The window system receives the marker as a plain pointer, so the marker is made before it and
  // destroyed after it.
  marker_ = std::make_unique<SocketMarker>(ok() ? device_ : std::string());
  windows_ = std::make_unique<WindowSystem>(resources, marker_.get());
}

// The order is written out because the parts refer to each other: the windows go before the marker
// they point to, the files before the root they were built on, and the store last, since the
// registry and the captured functions use it. Keep it in step with the constructor.
HostPlatform::~HostPlatform() {
  // The radio's thread may still call into the windows and the registry.
  libraries_.reset();
  windows_.reset();
  marker_.reset();
  processes_.reset();
  files_.reset();
  root_.reset();
  registry_.reset();
  store_.reset();
}

// GetFigure's own result is not looked at: a figure it does not fill in comes back as an empty
// string.
std::string HostPlatform::Figure(std::string_view name) {
  std::string value;
  GetFigure(*store_, name, &value);
  return value;
}

// On false, out is left untouched. Callers pass uninitialised variables, so they must test the
// result before reading the number.
bool HostPlatform::Number(std::string_view name, std::int64_t* out) {
  std::optional<std::int64_t> n = FigureNumber(*store_, name);
  if (n) *out = *n;
  return n.has_value();
}

// --- Registry and registrations ---

LONG HostPlatform::RegOpenKeyExW(HKEY hive, std::u16string_view subKey, DWORD options, DWORD sam,
                                 HKEY* out) {
  return registry_->RegOpenKeyExW(hive, subKey, options, sam, out);
}
LONG HostPlatform::RegQueryValueExW(HKEY key, std::u16string_view name, DWORD* type, BYTE* data,
                                    DWORD* size) {
  return registry_->RegQueryValueExW(key, name, type, data, size);
}
LONG HostPlatform::RegSetValueExW(HKEY key, std::u16string_view name, DWORD reserved, DWORD type,
                                  const BYTE* data, DWORD size) {
  return registry_->RegSetValueExW(key, name, reserved, type, data, size);
}
LONG HostPlatform::RegFlushKey(HKEY key) { return registry_->RegFlushKey(key); }
LONG HostPlatform::RegCloseKey(HKEY key) { return registry_->RegCloseKey(key); }
HRESULT HostPlatform::RegistryNotifyApp(HKEY hive, std::u16string_view subKey,
                                        std::u16string_view valueName, std::u16string_view name,
                                        std::u16string_view app, std::u16string_view windowClass,
                                        std::u16string_view windowName, UINT msg, DWORD flags,
                                        const void* condition) {
  return registry_->RegistryNotifyApp(hive, subKey, valueName, name, app, windowClass, windowName,
                                      msg, flags, condition);
}
HRESULT HostPlatform::RegistryStopNotification(std::u16string_view name) {
  return registry_->RegistryStopNotification(name);
}
BOOL HostPlatform::CeRunAppAtTime(std::u16string_view app, const SYSTEMTIME* time) {
  return registry_->CeRunAppAtTime(app, time);
}
BOOL HostPlatform::CeRunAppAtEvent(std::u16string_view app, LONG event) {
  return registry_->CeRunAppAtEvent(app, event);
}

// --- Time ---

void HostPlatform::GetLocalTime(SYSTEMTIME* out) {
  // The time is the device's, worked out through the store, and not simply the host's clock.
  if (out) *out = ToSystemTime(DeviceNowMs(*store_));
}
BOOL HostPlatform::SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  std::uint64_t v;
  // The value goes through v, so a date that cannot be converted leaves the caller's FILETIME
  // unchanged.
  if (!st || !ft || !CalendarToFileTime(*st, &v)) return 0;
  *ft = ToFileTime(v);
  return 1;
}
BOOL HostPlatform::FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  return ft && st && FileTimeToCalendar(ToU64(*ft), st) ? 1 : 0;
}
LONG HostPlatform::CompareFileTime(const FILETIME* a, const FILETIME* b) {
  // A null argument gives 0, the same answer as two equal times.
  if (!a || !b) return 0;
  std::uint64_t x = ToU64(*a), y = ToU64(*b);
  // Compared rather than subtracted, because the difference of two 64-bit times need not fit in a
  // LONG.
  return x < y ? -1 : x > y ? 1 : 0;
}
DWORD HostPlatform::GetTickCount() { return TickCount(*store_); }
void HostPlatform::Sleep(DWORD ms) {
  // A sleeping program would otherwise keep its reads held for the whole pause. The sleep itself
  // runs in the host's real time.
  store_->ReleaseReads();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// --- Power and memory ---

DWORD HostPlatform::GetSystemPowerStatusEx2(SYSTEM_POWER_STATUS_EX2* out, DWORD length,
                                            BOOL update) {
  if (!out || length < sizeof(SYSTEM_POWER_STATUS_EX2)) return 0;
  // The figure can be set to the fail value, which makes the whole call fail whatever the battery
  // figures hold.
  if (Figure(names::figure::kPowerStatus) == names::figure::kFail) return 0;
  BatteryFigures b;
  // All or nothing: one figure missing or not a number fails the call, and the caller's record is
  // written only after all seven have been read.
  if (!Number(names::figure::kAcLine, &b.acLine) ||
      !Number(names::figure::kBatteryPercent, &b.percent) ||
      !Number(names::figure::kBatteryVoltage, &b.voltage) ||
      !Number(names::figure::kBatteryCurrent, &b.current) ||
      !Number(names::figure::kBatteryAverageCurrent, &b.averageCurrent) ||
      !Number(names::figure::kBatteryMahConsumed, &b.mahConsumed) ||
      !Number(names::figure::kBatteryTemperature, &b.temperature))
    return 0;
  *out = PowerStatusRecord(b);
  // Success is reported as the number of bytes written, not as 1.
  return sizeof *out;
}

DWORD HostPlatform::GetSystemPowerState(char16_t* name, DWORD nameChars, DWORD* flags) {
  std::string state = Figure(names::figure::kPowerState);
  // Tested before the conversion, so the fail value is not handed out as the name of a power
  // state.
  if (state == names::figure::kFail) return ERROR_GEN_FAILURE;
  return AnswerPowerState(FromUtf8(state), name, nameChars, flags);
}

DWORD HostPlatform::GetDevicePower(std::u16string_view device, DWORD deviceFlags,
                                   CEDEVICE_POWER_STATE* state) {
  // The backlight is the one device known here; another name gets ERROR_FILE_NOT_FOUND even if the
  // flags are wrong too.
  if (!state || !SameName(device, names::kBacklightDevice)) return ERROR_FILE_NOT_FOUND;
  if (!(deviceFlags & POWER_NAME)) return ERROR_INVALID_PARAMETER;
  std::int64_t v;
  // The accepted range matches the device power states D0 to D4. The range tests run only after
  // Number has succeeded, so v is not read unset.
  if (!Number(names::figure::kBacklight, &v) || v < 0 || v > 4) return ERROR_GEN_FAILURE;
  *state = static_cast<CEDEVICE_POWER_STATE>(v);
  return ERROR_SUCCESS;
}

void HostPlatform::GlobalMemoryStatus(MEMORYSTATUS* out) {
  if (!out) return;
  // A missing or negative figure counts as 0, and one too large for 32 bits is capped:
  // 6,000,000,000 is reported as 4,294,967,295.
  auto word = [this](std::string_view name) -> DWORD {
    std::int64_t v;
    if (!Number(name, &v) || v < 0) return 0;
    return v > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<DWORD>(v);  // as a 32-bit system reports
  };
  // Starts zeroed, so fields not set below are reported as 0 rather than as leftover memory.
  MEMORYSTATUS m{};
  m.dwLength = sizeof m;
  m.dwMemoryLoad = word(names::figure::kMemoryLoad);
  m.dwTotalPhys = word(names::figure::kMemoryTotal);
  m.dwAvailPhys = word(names::figure::kMemoryAvail);
  // The virtual sizes are fixed, not figures of the store: 33,554,432 bytes in total, with
  // 16,777,216 of them reported as available.
  m.dwTotalVirtual = 32u << 20;  // one process slot
  m.dwAvailVirtual = 16u << 20;
  *out = m;
}

// --- Files ---

BOOL HostPlatform::CreateDirectoryW(std::u16string_view path, const void* security) {
  // The security argument has no effect here.
  return files_->CreateDirectoryW(path);
}
FileHandle HostPlatform::_wfopen(std::u16string_view path, std::u16string_view mode) {
  return files_->Open(path, mode);
}
int HostPlatform::fputws(std::u16string_view text, FileHandle file) {
  return files_->PutText(text, file);
}
int HostPlatform::fclose(FileHandle file) { return files_->Close(file); }
BOOL HostPlatform::GetDiskFreeSpaceExW(std::u16string_view path, std::uint64_t* freeToCaller,
                                       std::uint64_t* total, std::uint64_t* totalFree) {
  return files_->GetDiskFreeSpaceExW(path, freeToCaller, total, totalFree);
}
HANDLE HostPlatform::FindFirstFileW(std::u16string_view pattern, WIN32_FIND_DATAW* out) {
  return files_->FindFirstFileW(pattern, out);
}
BOOL HostPlatform::FindNextFileW(HANDLE search, WIN32_FIND_DATAW* out) {
  return files_->FindNextFileW(search, out);
}
// Search handles belong to files_ and have to be closed here, because CloseHandle passes its
// handle to processes_.
BOOL HostPlatform::FindClose(HANDLE search) { return files_->FindClose(search); }

// --- Processes ---

HANDLE HostPlatform::CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
  return processes_->CreateToolhelp32Snapshot(flags, processId);
}
BOOL HostPlatform::Process32First(HANDLE snapshot, PROCESSENTRY32W* entry) {
  return processes_->Process32First(snapshot, entry);
}
BOOL HostPlatform::Process32Next(HANDLE snapshot, PROCESSENTRY32W* entry) {
  return processes_->Process32Next(snapshot, entry);
}
HANDLE HostPlatform::OpenProcess(DWORD access, BOOL inherit, DWORD processId) {
  return processes_->OpenProcess(access, inherit, processId);
}
BOOL HostPlatform::TerminateProcess(HANDLE process, DWORD exitCode) {
  return processes_->TerminateProcess(process, exitCode);
}
// Covers process and snapshot handles, the two kinds that DeviceProcesses keeps.
BOOL HostPlatform::CloseHandle(HANDLE handle) { return processes_->CloseHandle(handle); }
DWORD HostPlatform::WaitForSingleObject(HANDLE handle, DWORD ms) {
  // The wait may have no time limit, so held reads are let go first, even when ms is 0.
  store_->ReleaseReads();
  return processes_->WaitForSingleObject(handle, ms);
}

// Finds the program in the device's file tree, checks it, spawns it and has processes_ adopt the
// child. Each refusal returns 0 with hProcess already cleared, so a caller does not find an old
// handle there.
BOOL HostPlatform::ShellExecuteEx(SHELLEXECUTEINFOW* info) {
  if (!info) return 0;
  info->hProcess = 0;
  if ((info->cbSize != kShellExecuteInfoSize && info->cbSize != sizeof *info) || !info->lpFile)
    return 0;
  // Only the device's own programs can be started.
  auto exe = root_->Find(std::u16string_view(info->lpFile));
  struct stat st;
  // The program must lie right in the windows folder, so one in a subfolder is refused. stat
  // follows links, so a link passes only if it leads to a regular file.
  if (!exe || !DirectlyIn(*exe, processes_->windowsFolder()) || ::stat(exe->c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode))
    return 0;
  std::string parameters = info->lpParameters ? ToUtf8(info->lpParameters) : std::string();
  Spawned child;
  std::string why;
  if (!SpawnProgram(device_, *exe, parameters, &child, &why)) return 0;
  // Adopted even when the caller wants no handle, because adopting is what puts the child on the
  // list to be reaped.
  HANDLE h = processes_->Adopt(child.pid, child.pidfd);
  // Closing the unwanted handle releases the pidfd but neither ends the child nor takes it off
  // that list while it runs. If Adopt gives 0, the start still counts as done and hProcess stays
  // 0.
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS) info->hProcess = h;
  else if (h) processes_->CloseHandle(h);
  return 1;
}

// --- Libraries ---

HMODULE HostPlatform::LoadLibraryW(std::u16string_view name) {
  return libraries_->LoadLibraryW(name);
}
FARPROC HostPlatform::GetProcAddressW(HMODULE module, WORD ordinal) {
  return libraries_->GetProcAddressW(module, ordinal);
}
BOOL HostPlatform::FreeLibrary(HMODULE module) { return libraries_->FreeLibrary(module); }

// --- Resources, windows, dialogs and the shell: the window system ---

int HostPlatform::LoadStringW(HINSTANCE instance, UINT id, char16_t* buffer, int maxChars) {
  return windows_->LoadStringW(instance, id, buffer, maxChars);
}
HICON HostPlatform::LoadIconW(HINSTANCE instance, UINT id) {
  return windows_->LoadIconW(instance, id);
}
HBRUSH HostPlatform::GetStockObject(int object) { return windows_->GetStockObject(object); }
HACCEL HostPlatform::LoadAcceleratorsW(HINSTANCE instance, UINT id) {
  return windows_->LoadAcceleratorsW(instance, id);
}
HRSRC HostPlatform::FindResourceW(HINSTANCE instance, UINT id, DWORD type) {
  return windows_->FindResourceW(instance, id, type);
}
std::span<const BYTE> HostPlatform::LoadResource(HINSTANCE instance, HRSRC resource) {
  return windows_->LoadResource(instance, resource);
}
HWND HostPlatform::FindWindowW(std::u16string_view className, std::u16string_view title) {
  return windows_->FindWindowW(className, title);
}
ATOM HostPlatform::RegisterClassW(const WNDCLASSW* wc) { return windows_->RegisterClassW(wc); }
HWND HostPlatform::CreateWindowExW(DWORD exStyle, std::u16string_view className,
                                   std::u16string_view title, DWORD style, int x, int y,
                                   int width, int height, HWND parent, std::uintptr_t menu,
                                   HINSTANCE instance, void* param) {
  return windows_->CreateWindowExW(exStyle, className, title, style, x, y, width, height, parent,
                                   menu, instance, param);
}
LRESULT HostPlatform::DefWindowProcW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  return windows_->DefWindowProcW(window, msg, wParam, lParam);
}
BOOL HostPlatform::DestroyWindow(HWND window) { return windows_->DestroyWindow(window); }
BOOL HostPlatform::ShowWindow(HWND window, int cmd) { return windows_->ShowWindow(window, cmd); }
BOOL HostPlatform::SetForegroundWindow(HWND window) {
  return windows_->SetForegroundWindow(window);
}
void HostPlatform::PostQuitMessage(int exitCode) { windows_->PostQuitMessage(exitCode); }
LRESULT HostPlatform::SendMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  store_->ReleaseReads();  // it may wait for another thread's window
  return windows_->SendMessageW(window, msg, wParam, lParam);
}
BOOL HostPlatform::PostMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Unlike SendMessageW and GetMessageW, this call leaves held reads in place.
  return windows_->PostMessageW(window, msg, wParam, lParam);
}
BOOL HostPlatform::GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
  // Done on each call, before it is known whether a message is already there, since the wait for
  // one can be long.
  store_->ReleaseReads();
  return windows_->GetMessageW(msg, window, filterMin, filterMax);
}
int HostPlatform::TranslateAcceleratorW(HWND window, HACCEL table, MSG* msg) {
  return windows_->TranslateAcceleratorW(window, table, msg);
}
BOOL HostPlatform::TranslateMessage(const MSG* msg) { return windows_->TranslateMessage(msg); }
LRESULT HostPlatform::DispatchMessageW(const MSG* msg) { return windows_->DispatchMessageW(msg); }
HDC HostPlatform::BeginPaint(HWND window, PAINTSTRUCT* ps) {
  return windows_->BeginPaint(window, ps);
}
BOOL HostPlatform::EndPaint(HWND window, const PAINTSTRUCT* ps) {
  return windows_->EndPaint(window, ps);
}
// Shows nothing and does not wait: the box becomes one journal line with the flags in hex, then
// the caption, then the text. The answer is IDOK whatever buttons the type asks for, so a caller
// offering Yes and No gets neither.
int HostPlatform::MessageBoxW(HWND owner, std::u16string_view text, std::u16string_view caption,
                              UINT type) {
  // Enough for the longest value: "0x", eight hex digits and the terminator make 11 characters.
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%x", type);
  JournalNow(*store_, std::string(names::figure::kJournalMessageBox) + " " + flags + " " +
                          QuoteForJournal(caption) + " " + QuoteForJournal(text));
  return IDOK;
}
std::intptr_t HostPlatform::DialogBoxIndirectParamW(HINSTANCE instance,
                                                    std::span<const BYTE> dialogTemplate,
                                                    HWND owner, DLGPROC proc, LPARAM param) {
  // A modal dialog runs until it is ended, so held reads are let go before it opens.
  store_->ReleaseReads();
  return windows_->DialogBoxIndirectParamW(instance, dialogTemplate, owner, proc, param);
}
BOOL HostPlatform::EndDialog(HWND dialog, std::intptr_t result) {
  return windows_->EndDialog(dialog, result);
}
BOOL HostPlatform::SHInitExtraControls() { return windows_->SHInitExtraControls(); }
BOOL HostPlatform::SHCreateMenuBar(SHMENUBARINFO* info) { return windows_->SHCreateMenuBar(info); }
BOOL HostPlatform::SHHandleWMActivate(HWND window, WPARAM wParam, LPARAM lParam,
                                      SHACTIVATEINFO* info, DWORD flags) {
  return windows_->SHHandleWMActivate(window, wParam, lParam, info, flags);
}
BOOL HostPlatform::SHHandleWMSettingChange(HWND window, WPARAM wParam, LPARAM lParam,
                                           SHACTIVATEINFO* info) {
  return windows_->SHHandleWMSettingChange(window, wParam, lParam, info);
}
BOOL HostPlatform::SHInitDialog(SHINITDLGINFO* info) { return windows_->SHInitDialog(info); }

}  // namespace zrv::host
