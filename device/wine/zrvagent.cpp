// zrvagent.exe: zrvdevice's hands inside a Wine device. It reads and writes the
// prefix's registry through the Win32 calls (so a Wine device is driven as the
// tools see it, never through Wine's files) and reports changes of watched
// keys through RegNotifyChangeKeyValue. One agent serves a whole session of
// requests over its standard input and output, one line each:
//
//   get HIVE KEY NAME          -> ok TYPE DATA | err CODE
//   set HIVE KEY NAME TYPE DATA-> ok | err CODE       (missing keys are created)
//   delv HIVE KEY NAME         -> ok | err CODE
//   delk HIVE KEY              -> ok | err CODE       (the key and all below it)
//   list HIVE KEY              -> val NAME TYPE DATA ... then ok | err CODE
//   keys HIVE KEY              -> key NAME ... then ok | err CODE
//   mem                        -> ok LOAD TOTAL AVAIL (the memory status)
//   time                       -> ok YYYY-MM-DD HH:MM:SS TICK (local time, tick count)
//   watch ID HIVE KEY          -> ok | err CODE; later "changed ID" whenever
//                                 a value of the key (or below it) is written
//   save HIVE FILE             -> ok | err CODE       (the whole hive as Wine
//                                 keeps it on disk, written to the Windows path FILE)
//
// HIVE is the number (0x80000001 as 2147483649); KEY and NAME are UTF-8 as
// lowercase hex ("-" for empty), DATA the value's bytes as hex ("-" for none),
// CODE the Win32 error. Unknown requests get "err 87". The agent ends at the
// end of its input.
//
// `zrvagent.exe --desktop` instead keeps the prefix's desktop (explorer.exe)
// for as long as programs of its folder run, and a minute after: Wine ends a
// desktop a second after its last window, and a program that brings up a
// fresh one waits on it (some 10 s when the clock moved meanwhile).
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

CRITICAL_SECTION g_out;

void Reply(const std::string& line) {
  EnterCriticalSection(&g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  LeaveCriticalSection(&g_out);
}

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool FromHex(const std::string& text, std::string* out) {
  out->clear();
  if (text == "-") return true;
  if (text.size() % 2) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = Digit(text[i]), lo = Digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

std::string ToHex(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  if (size == 0) return "-";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

bool Wide(const std::string& hex, std::wstring* out) {
  std::string utf8;
  if (!FromHex(hex, &utf8)) return false;
  out->clear();
  if (utf8.empty()) return true;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                              static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return false;
  out->resize(n);
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &(*out)[0], n);
  return true;
}

std::string WideHex(const wchar_t* text, size_t length) {
  if (length == 0) return "-";
  int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr,
                              nullptr);
  std::string utf8(n > 0 ? n : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &utf8[0], n, nullptr,
                        nullptr);
  return ToHex(utf8.data(), utf8.size());
}

bool Hive(const std::string& text, HKEY* out) {
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v == 0x80000001ul) *out = HKEY_CURRENT_USER;
  else if (v == 0x80000002ul) *out = HKEY_LOCAL_MACHINE;
  else return false;
  return true;
}

std::string Err(LONG code) { return "err " + std::to_string(code); }

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return words;
}

// --- watches ---

struct Watch {
  std::string id;
  HKEY key;
  HANDLE event;
};

CRITICAL_SECTION g_watchLock;
std::vector<Watch> g_watches;
HANDLE g_wake;

constexpr DWORD kFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

DWORD WINAPI Watcher(void*) {
  for (;;) {
    std::vector<HANDLE> handles{g_wake};
    std::vector<Watch> watches;
    EnterCriticalSection(&g_watchLock);
    watches = g_watches;
    LeaveCriticalSection(&g_watchLock);
    for (const Watch& w : watches) handles.push_back(w.event);
    DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                     INFINITE);
    if (r == WAIT_OBJECT_0 || r >= WAIT_OBJECT_0 + handles.size()) continue;
    const Watch& w = watches[r - WAIT_OBJECT_0 - 1];
    // Armed again before the report, so that no write after it goes unseen.
    RegNotifyChangeKeyValue(w.key, TRUE, kFilter, w.event, TRUE);
    Reply("changed " + w.id);
  }
}

std::string AddWatch(const std::string& id, HKEY hive, const std::wstring& path) {
  EnterCriticalSection(&g_watchLock);
  size_t count = g_watches.size();
  LeaveCriticalSection(&g_watchLock);
  if (count + 1 >= MAXIMUM_WAIT_OBJECTS) return Err(ERROR_TOO_MANY_OPEN_FILES);
  HKEY key;
  LONG rc = RegOpenKeyExW(hive, path.c_str(), 0, KEY_NOTIFY | KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return Err(rc);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  rc = RegNotifyChangeKeyValue(key, TRUE, kFilter, event, TRUE);
  if (rc != ERROR_SUCCESS) {
    CloseHandle(event);
    RegCloseKey(key);
    return Err(rc);
  }
  EnterCriticalSection(&g_watchLock);
  g_watches.push_back({id, key, event});
  LeaveCriticalSection(&g_watchLock);
  SetEvent(g_wake);
  return "ok";
}

// --- requests ---

std::string Get(HKEY hive, const std::wstring& path, const std::wstring& name) {
  HKEY key;
  LONG rc = RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return Err(rc);
  std::vector<BYTE> data(256);
  DWORD type = 0, size;
  for (;;) {
    size = static_cast<DWORD>(data.size());
    rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
    if (rc != ERROR_MORE_DATA) break;
    data.resize(size + 2);
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return Err(rc);
  return "ok " + std::to_string(type) + " " + ToHex(data.data(), size);
}

std::string Set(HKEY hive, const std::wstring& path, const std::wstring& name, DWORD type,
                const std::string& data) {
  HKEY key;
  LONG rc = RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return Err(rc);
  rc = RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                      static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? "ok" : Err(rc);
}

std::string DeleteValue(HKEY hive, const std::wstring& path, const std::wstring& name) {
  HKEY key;
  LONG rc = RegOpenKeyExW(hive, path.c_str(), 0, KEY_WRITE, &key);
  if (rc != ERROR_SUCCESS) return Err(rc);
  rc = RegDeleteValueW(key, name.c_str());
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? "ok" : Err(rc);
}

std::string CreateKey(HKEY hive, const std::wstring& path) {
  HKEY key;
  LONG rc = RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return Err(rc);
  RegCloseKey(key);
  return "ok";
}

std::string DeleteKey(HKEY hive, const std::wstring& path) {
  if (path.empty()) return Err(ERROR_ACCESS_DENIED);
  LONG rc = RegDeleteTreeW(hive, path.c_str());  // the key itself included
  return rc == ERROR_SUCCESS ? "ok" : Err(rc);
}

void List(HKEY hive, const std::wstring& path, bool subKeys) {
  HKEY key;
  LONG rc = RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    Reply(Err(rc));
    return;
  }
  std::vector<wchar_t> name(16384);
  std::vector<BYTE> data(4096);
  for (DWORD i = 0;; ++i) {
    DWORD nameLen = static_cast<DWORD>(name.size());
    if (subKeys) {
      rc = RegEnumKeyExW(key, i, name.data(), &nameLen, nullptr, nullptr, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) break;
      Reply("key " + WideHex(name.data(), nameLen));
      continue;
    }
    DWORD type = 0, size = static_cast<DWORD>(data.size());
    rc = RegEnumValueW(key, i, name.data(), &nameLen, nullptr, &type, data.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      data.resize(size + 2);
      --i;
      continue;
    }
    if (rc != ERROR_SUCCESS) break;
    Reply("val " + WideHex(name.data(), nameLen) + " " + std::to_string(type) + " " +
          ToHex(data.data(), size));
  }
  RegCloseKey(key);
  Reply(rc == ERROR_NO_MORE_ITEMS ? "ok" : Err(rc));
}

// The file names of the prefix's processes, as Wine lists them.
void Processes() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return Reply(Err(GetLastError()));
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
    Reply("proc " + WideHex(e.szExeFile, wcslen(e.szExeFile)));
  CloseHandle(snap);
  Reply("ok");
}

std::string Memory() {
  MEMORYSTATUS m{};
  m.dwLength = sizeof m;
  GlobalMemoryStatus(&m);
  return "ok " + std::to_string(m.dwMemoryLoad) + " " + std::to_string(m.dwTotalPhys) + " " +
         std::to_string(m.dwAvailPhys);
}

// The device clock as the prefix's programs see it.
// Wine keeps the registry in its server's memory and writes it out some 30 s
// after a change (RegFlushKey does not hasten it): zrvdevice saves the hives a
// command wrote, in the server's own format, as the files the server loads.
std::string Save(HKEY hive, const std::wstring& file) {
  static const bool privileged = [] {
    HANDLE token;
    TOKEN_PRIVILEGES p{};
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
    p.PrivilegeCount = 1;
    p.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    bool ok = LookupPrivilegeValueW(nullptr, L"SeBackupPrivilege", &p.Privileges[0].Luid) &&
              AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr);
    CloseHandle(token);
    return ok;
  }();
  if (!privileged) return Err(static_cast<LONG>(GetLastError()));
  DeleteFileW(file.c_str());
  LONG rc = RegSaveKeyW(hive, file.c_str(), nullptr);
  return rc == ERROR_SUCCESS ? "ok" : Err(rc);
}

std::string Time() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "ok %04u-%02u-%02u %02u:%02u:%02u %lu", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, GetTickCount());
  return buf;
}

void Serve(const std::vector<std::string>& w) {
  auto bad = [] { Reply(Err(ERROR_INVALID_PARAMETER)); };
  if (w.empty()) return bad();
  if (w[0] == "mem" && w.size() == 1) return Reply(Memory());
  if (w[0] == "time" && w.size() == 1) return Reply(Time());
  if (w[0] == "procs" && w.size() == 1) return Processes();
  const std::string& verb = w[0];
  size_t at = verb == "watch" ? 2 : 1;  // where HIVE stands
  HKEY hive;
  std::wstring path, name;
  if (w.size() < at + 2 || !Hive(w[at], &hive) || !Wide(w[at + 1], &path)) return bad();
  // The phone takes a sub key that begins with "\"; Wine does not.
  if (!path.empty() && path[0] == L'\\') path.erase(0, 1);
  if (verb == "get" || verb == "delv" || verb == "set") {
    if (w.size() < 4 || !Wide(w[3], &name)) return bad();
  }
  if (verb == "get" && w.size() == 4) return Reply(Get(hive, path, name));
  if (verb == "set" && w.size() == 6) {
    std::string data;
    if (!FromHex(w[5], &data)) return bad();
    return Reply(Set(hive, path, name, std::strtoul(w[4].c_str(), nullptr, 10), data));
  }
  if (verb == "delv" && w.size() == 4) return Reply(DeleteValue(hive, path, name));
  if (verb == "delk" && w.size() == 3) return Reply(DeleteKey(hive, path));
  if (verb == "mkk" && w.size() == 3) return Reply(CreateKey(hive, path));
  if (verb == "list" && w.size() == 3) return List(hive, path, false);
  if (verb == "keys" && w.size() == 3) return List(hive, path, true);
  if (verb == "watch" && w.size() == 4) return Reply(AddWatch(w[1], hive, path));
  if (verb == "save" && w.size() == 3) return Reply(Save(hive, path));
  bad();
}

}  // namespace

LRESULT CALLBACK KeeperProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_CLOSE) return 0;  // the desktop's end, asked of every window
  return DefWindowProcW(window, message, w, l);
}

// Each keeper names an event after its process id, so that keepers are
// told from the programs they keep the desktop for.
std::wstring KeeperName(DWORD pid) { return L"ZrvDeviceDesktop-" + std::to_wstring(pid); }

bool IsKeeper(DWORD pid) {
  HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, KeeperName(pid).c_str());
  if (e) CloseHandle(e);
  return e != nullptr;
}

// Whether a program of this program's folder runs, keepers aside.
bool FolderProgramsRun() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring folder(self, n);
  folder.erase(folder.find_last_of(L'\\') + 1);
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW f;
  HANDLE find = FindFirstFileW((folder + L"*.exe").c_str(), &f);
  if (find == INVALID_HANDLE_VALUE) return false;
  do names.push_back(f.cFileName);
  while (FindNextFileW(find, &f));
  FindClose(find);
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return true;  // unknown: stay
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  bool runs = false;
  for (BOOL more = Process32FirstW(snap, &e); more && !runs; more = Process32NextW(snap, &e)) {
    bool ours = false;
    for (const std::wstring& name : names) ours = ours || lstrcmpiW(e.szExeFile, name.c_str()) == 0;
    runs = ours && !IsKeeper(e.th32ProcessID);
  }
  CloseHandle(snap);
  return runs;
}

// A second of waiting, the window's messages answered; true when `object`
// (if any) was signalled or abandoned.
bool Round(HANDLE object) {
  DWORD got = MsgWaitForMultipleObjects(object ? 1 : 0, &object, FALSE, 1000, QS_ALLINPUT);
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  return object && (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED_0);
}

int KeepDesktop() {
  CreateEventW(nullptr, TRUE, FALSE, KeeperName(GetCurrentProcessId()).c_str());
  WNDCLASSW c{};
  c.lpfnWndProc = KeeperProc;
  c.hInstance = GetModuleHandleW(nullptr);
  c.lpszClassName = L"ZrvDeviceDesktop";
  RegisterClassW(&c);
  if (!CreateWindowW(c.lpszClassName, L"", 0, 0, 0, 1, 1, nullptr, nullptr, c.hInstance, nullptr))
    return 1;
  // One keeper serves a prefix; another (zrvdevice starts a fresh one when
  // the clock went back, see below) holds the desktop until it has ended.
  HANDLE one = CreateMutexW(nullptr, FALSE, L"ZrvDeviceDesktop");
  if (!one) return 1;
  while (!Round(one)) {
  }
  // Counted in rounds of a second rather than by the clock: the device clock
  // moves. (A time-out set before it went back lasts that much longer.)
  constexpr int kIdleRounds = 55;
  for (int idle = 0; idle < kIdleRounds;) {
    Round(nullptr);
    idle = FolderProgramsRun() ? 0 : idle + 1;
  }
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && lstrcmpW(argv[1], L"--desktop") == 0) return KeepDesktop();
  InitializeCriticalSection(&g_out);
  InitializeCriticalSection(&g_watchLock);
  g_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CreateThread(nullptr, 0, Watcher, nullptr, 0, nullptr);
  std::string line;
  int c;
  while ((c = std::getchar()) != EOF) {
    if (c == '\r') continue;
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    Serve(Split(line));
    line.clear();
  }
  return 0;
}
