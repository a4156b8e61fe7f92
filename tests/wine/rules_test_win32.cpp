// Under Wine: the rules of the phone that the Windows binding adds to what
// Wine does, one case a row. Prints each failure; exits with their number.
// Uses the prefix's registry (a key of its own, the device key's Cards and
// Journal) and a folder of its own as the device's root.
#include <cstdio>
#include <functional>
#include <string>

#include "shared/bindings/device_journal.h"
#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/text.h"
#include "shared/win32/device_key.h"
#include "shared/win32/platform.h"
#include "shared/win32/windows_api.h"

namespace zrv {
namespace {
namespace w = names::wine;

// Lies under HKEY_CURRENT_USER. The second case creates it, later cases reuse it, and wmain
// deletes it with all its sub keys at the end.
constexpr std::u16string_view kTestKey = u"Software\\ZrvRulesTest";

// A Windows path without a trailing backslash, set in wmain before the platform is built on it.
std::u16string g_root;

// Takes a Windows path, not a device path. The result is ignored, so a folder that already exists
// does no harm.
void MakeFolder(std::u16string_view path) { ::CreateDirectoryW(win32::Wide(std::u16string(path)), nullptr); }

// Records a folder of the root as a storage card. The value is a string, either empty or "TOTAL
// FREE" in bytes; its stored length counts the terminator, so an empty one takes 2 bytes.
// RegSetKeyValueW creates the key if it is not there.
void SetCard(std::u16string_view name, std::u16string_view size) {
  std::u16string path = std::u16string(w::kDeviceKey) + u"\\" + std::u16string(w::kCards);
  std::u16string n(name), data(size);
  ::RegSetKeyValueW(win32::MachineHive(), win32::Wide(path), win32::Wide(n), 1, data.c_str(),
                    static_cast<::DWORD>((data.size() + 1) * 2));
}

// Gives the attributes under which a listing shows the name, or 0 if the listing fails or lacks
// it. No case expects 0, so a missing entry fails the checks on the directory bit.
DWORD AttributesListed(win32::Win32Platform& p, std::u16string_view pattern,
                       std::u16string_view name) {
  WIN32_FIND_DATAW d{};
  HANDLE h = p.FindFirstFileW(pattern, &d);
  if (h == INVALID_HANDLE_VALUE) return 0;
  DWORD found = 0;
  do {
    if (FieldText(d.cFileName) == name) found = d.dwFileAttributes;
  } while (p.FindNextFileW(h, &d));
  p.FindClose(h);
  return found;
}

// Looks through the whole root listing, as the dot entries need not come first.
bool ListsDots(win32::Win32Platform& p) {
  WIN32_FIND_DATAW d{};
  HANDLE h = p.FindFirstFileW(u"\\*", &d);
  bool dots = false;
  if (h == INVALID_HANDLE_VALUE) return false;
  do {
    auto n = FieldText(d.cFileName);
    dots = dots || n == u"." || n == u"..";
  } while (p.FindNextFileW(h, &d));
  p.FindClose(h);
  return dots;
}

// Reads the newest journal entry. The count names it: a count of 12 leads to the value "000012".
// Gives nothing if either the count or the entry cannot be read.
std::optional<std::string> LastJournalLine() {
  std::u16string path = std::u16string(w::kDeviceKey) + u"\\" + std::u16string(w::kJournal);
  std::u16string count(w::kJournalCount);
  ::DWORD n = 0, size = 4;
  if (::RegGetValueW(win32::MachineHive(), win32::Wide(path), win32::Wide(count), RRF_RT_REG_DWORD,
                     nullptr, &n, &size) != 0)
    return std::nullopt;
  wchar_t name[16], text[512];
  std::swprintf(name, 16, L"%06lu", static_cast<unsigned long>(n));
  // The size is in bytes and was changed by the query before, so it is set again for the text
  // buffer.
  size = sizeof text;
  if (::RegGetValueW(win32::MachineHive(), win32::Wide(path), name, RRF_RT_REG_SZ, nullptr, text,
                     &size) != 0)
    return std::nullopt;
  std::string line = ToUtf8(reinterpret_cast<const char16_t*>(text));
  std::optional<DeviceJournalLine> split = SplitDeviceJournalText(line);
  // Only the text part is returned when the line splits, so a case can compare it without whatever
  // else the entry carries.
  return split ? std::string(split->text) : line;
}

// The platform's handle type differs from Win32's, hence the cast before the default procedure is
// called.
LRESULT QuietProc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  return ::DefWindowProcW(reinterpret_cast<::HWND>(h), m, wp, lp);
}

// For AboutLikeProc, a plain function that gets no platform passed to it. wmain sets it before the
// first case.
win32::Win32Platform* g_platform = nullptr;
LPARAM g_dialogParam = 0;

// Ends the dialog while it is still being set up, so no one has to press a button. The result is 7
// if SHInitDialog accepted the dialog and 8 if not; g_dialogParam keeps the parameter that
// arrived.
BOOL AboutLikeProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != WM_INITDIALOG) return 0;
  g_dialogParam = lParam;
  SHINITDLGINFO info{1, dialog, 0x2D};
  g_platform->EndDialog(dialog, g_platform->SHInitDialog(&info) ? 7 : 8);
  return 1;
}

// Written by OnAnswer on the radio's thread and read by the case once the event is set.
struct RadioAnswer {
  ::DWORD thread = 0;
  DWORD code = 0, size = 0, mcc = 0, lac = 0, cid = 0;
  ::HANDLE done = nullptr;
} g_answer;

void OnAnswer(DWORD code, HRESULT, const void* data, DWORD size, DWORD) {
  g_answer.thread = ::GetCurrentThreadId();
  g_answer.code = code;
  g_answer.size = size;
  const auto* w = static_cast<const DWORD*>(data);
  // The highest index read is 5, the sixth DWORD, so 24 bytes are needed. A shorter answer leaves
  // the numbers at 0 but still sets the event, so the case fails at once instead of waiting.
  if (size >= 24) {
    g_answer.mcc = w[2];
    g_answer.lac = w[4];
    g_answer.cid = w[5];
  }
  ::SetEvent(g_answer.done);
}
// The radio's initialisation takes a second callback, but no case looks at notifications.
void OnNotify(DWORD, const void*, DWORD, DWORD) {}

// Writes a figure straight into the device key, past the binding, where win32::Figure then reads
// it.
void SetFigure(std::u16string_view name, std::u16string_view value) {
  std::u16string key(w::kDeviceKey), n(name), v(value);
  ::RegSetKeyValueW(win32::MachineHive(), win32::Wide(key), win32::Wide(n), 1, v.c_str(),
                    static_cast<::DWORD>((v.size() + 1) * 2));
}

// The function returns whether the rule holds and leaves its findings in the string, which is
// printed only for a failure.
struct Case {
  const char* rule;
  std::function<bool(win32::Win32Platform&, std::string*)> holds;
};

// The rows run in this order on one platform, and some lean on earlier ones: the second creates
// the test key that the query cases open, and the storage card case creates the folder whose free
// space is asked for next. Keep that in mind when moving or removing a row.
const Case kCases[] = {
    {"a bare name and a leading \\ resolve from the root; . and .. do not resolve",
     [](win32::Win32Platform&, std::string* why) {
       // The root itself maps to the folder without a trailing backslash. A path with a dot part
       // gives no result at all, so it cannot climb out of the root.
       bool ok = win32::WindowsPath(u"C:\\device", u"\\Storage Card\\x") ==
                     std::u16string(u"C:\\device\\Storage Card\\x") &&
                 win32::WindowsPath(u"C:\\device", u"Storage Card") ==
                     std::u16string(u"C:\\device\\Storage Card") &&
                 win32::WindowsPath(u"C:\\device", u"\\") == std::u16string(u"C:\\device") &&
                 !win32::WindowsPath(u"C:\\device", u"\\windows\\..\\x") &&
                 !win32::WindowsPath(u"C:\\device", u".\\x");
       if (!ok) *why = "a path mapped wrongly";
       return ok;
     }},
    {"a sub key may begin with \\ and access mask 0 opens for writing",
     [](win32::Win32Platform& p, std::string* why) {
       ::HKEY made;
       // The key is made with Win32 directly, so only the open and the write under test go through
       // the binding.
       std::u16string key(kTestKey);
       ::RegCreateKeyExW(win32::Win32Hive(HKEY_CURRENT_USER), win32::Wide(key), 0, nullptr, 0,
                         KEY_ALL_ACCESS, nullptr, &made, nullptr);
       ::RegCloseKey(made);
       HKEY k = 0;
       LONG open = p.RegOpenKeyExW(HKEY_CURRENT_USER, u"\\" + key, 0, 0, &k);
       DWORD v = 7;
       // Not tried when the open failed; -1 then stands in the report.
       LONG set = open == 0 ? p.RegSetValueExW(k, u"v", 0, REG_DWORD,
                                               reinterpret_cast<const BYTE*>(&v), 4)
                            : -1;
       if (open == 0) p.RegCloseKey(k);
       *why = "open " + std::to_string(open) + ", write " + std::to_string(set);
       return open == 0 && set == 0;
     }},
    {"a failed query leaves buffer, type and size alone",
     [](win32::Win32Platform& p, std::string* why) {
       HKEY k = 0;
       if (p.RegOpenKeyExW(HKEY_CURRENT_USER, kTestKey, 0, 0, &k) != 0) return false;
       std::u16string text = u"a long text";
       p.RegSetValueExW(k, u"t", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * 2));
       // The text has 11 characters and a terminator, 24 bytes in all, so 4 bytes are too few. The
       // query must report the size 24 and the type but leave these four marks as they are.
       BYTE buf[4] = {1, 2, 3, 4};
       DWORD type = 99, size = 4;
       LONG more = p.RegQueryValueExW(k, u"t", &type, buf, &size);
       bool moreOk = more == ERROR_MORE_DATA && size == 24 && type == REG_SZ && buf[0] == 1 &&
                     buf[3] == 4;
       // Set back to values the query would not produce, so that any write by the failing call
       // shows.
       type = 99;
       size = 4;
       LONG missing = p.RegQueryValueExW(k, u"nothing", &type, buf, &size);
       bool missingOk = missing == ERROR_FILE_NOT_FOUND && type == 99 && size == 4 && buf[0] == 1;
       // A size of 0 with a real buffer must fail in the same way and not pass for a query of the
       // size alone.
       size = 0;
       LONG empty = p.RegQueryValueExW(k, u"t", nullptr, buf, &size);
       moreOk = moreOk && empty == ERROR_MORE_DATA && size == 24 && buf[0] == 1;
       p.RegCloseKey(k);
       *why = "more data " + std::to_string(more) + ", missing " + std::to_string(missing);
       return moreOk && missingOk;
     }},
    {"a handle of a deleted key gives ERROR_KEY_DELETED, never the key made after it",
     [](win32::Win32Platform& p, std::string* why) {
       // L is made right after K is deleted, while h still refers to K. If the old handle came to
       // mean the new key, the write would land in L, so L is searched for the value too.
       std::u16string k = std::u16string(kTestKey) + u"\\K", l = std::u16string(kTestKey) + u"\\L";
       ::HKEY made;
       ::RegCreateKeyExW(win32::Win32Hive(HKEY_CURRENT_USER), win32::Wide(k), 0, nullptr, 0,
                         KEY_ALL_ACCESS, nullptr, &made, nullptr);
       ::RegCloseKey(made);
       HKEY h = 0;
       LONG open = p.RegOpenKeyExW(HKEY_CURRENT_USER, k, 0, 0, &h);
       ::RegDeleteTreeW(win32::Win32Hive(HKEY_CURRENT_USER), win32::Wide(k));
       ::RegCreateKeyExW(win32::Win32Hive(HKEY_CURRENT_USER), win32::Wide(l), 0, nullptr, 0,
                         KEY_ALL_ACCESS, nullptr, &made, nullptr);
       ::RegCloseKey(made);
       DWORD v = 7;
       LONG set = p.RegSetValueExW(h, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
       HKEY lh = 0;
       DWORD size = 4;
       LONG inL = p.RegOpenKeyExW(HKEY_CURRENT_USER, l, 0, 0, &lh) == 0
                      ? p.RegQueryValueExW(lh, u"v", nullptr, reinterpret_cast<BYTE*>(&v), &size)
                      : -1;
       p.RegCloseKey(lh);
       p.RegCloseKey(h);
       *why = "open " + std::to_string(open) + ", write " + std::to_string(set) + ", in L " +
              std::to_string(inL);
       // The last code means that L was opened and has no such value; -1 would mean that it could
       // not be opened.
       return open == 0 && set == ERROR_KEY_DELETED && inL == ERROR_FILE_NOT_FOUND;
     }},
    {"a query takes any declared size; a failed open gives NULL",
     [](win32::Win32Platform& p, std::string* why) {
       HKEY k = 0;
       if (p.RegOpenKeyExW(HKEY_CURRENT_USER, kTestKey, 0, 0, &k) != 0) return false;
       DWORD v = 0x01020304;
       p.RegSetValueExW(k, u"n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
       bool ok = true;
       // Both sizes far exceed the real buffer, and the second is -1 as a signed number. The call
       // must still succeed, store 4 bytes and set the size to 4.
       for (DWORD declared : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
         BYTE buf[8] = {};
         DWORD size = declared;
         LONG rc = p.RegQueryValueExW(k, u"n", nullptr, buf, &size);
         // The value 0x01020304 is stored lowest byte first, so buf[0] is 4 and buf[3] is 1. A
         // zero in buf[4] shows that nothing was written after them.
         ok = ok && rc == 0 && size == 4 && buf[0] == 4 && buf[3] == 1 && buf[4] == 0;
       }
       p.RegCloseKey(k);
       // Starts as something other than 0, so the NULL has to be written by the failed open.
       HKEY missing = 0x5A5A;
       LONG open = p.RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\ZrvNoSuchKey", 0, 0, &missing);
       *why = "open " + std::to_string(open) + ", handle " + std::to_string(missing);
       return ok && open == ERROR_FILE_NOT_FOUND && missing == 0;
     }},
    {"a storage card of the root is listed with 0x110, a plain folder with 0x10, no . or ..",
     [](win32::Win32Platform& p, std::string* why) {
       MakeFolder(g_root + u"\\Storage Card");
       MakeFolder(g_root + u"\\Plain");
       // Has the card's name but is not in the root, so it must be listed as a plain folder.
       MakeFolder(g_root + u"\\Plain\\Storage Card");
       SetCard(u"Storage Card", u"");
       DWORD card = AttributesListed(p, u"\\*", u"Storage Card");
       DWORD plain = AttributesListed(p, u"\\*", u"Plain");
       DWORD below = AttributesListed(p, u"\\Plain\\*", u"Storage Card");
       // Without a wildcard or leading backslash, the pattern must still find the card in the
       // root.
       DWORD bare = AttributesListed(p, u"Storage Card", u"Storage Card");
       *why = "card " + std::to_string(card) + ", plain " + std::to_string(plain) + ", below " +
              std::to_string(below) + ", bare " + std::to_string(bare);
       // 0x110 is the directory bit 0x10 together with 0x100. The masks leave out other bits that
       // Wine may set, such as the archive bit.
       return (card & 0x110) == 0x110 && (plain & 0x110) == 0x10 && (below & 0x110) == 0x10 &&
              (bare & 0x110) == 0x110 && !ListsDots(p);
     }},
    {"a card given a size answers the free space query with it",
     [](win32::Win32Platform& p, std::string* why) {
       SetCard(u"Storage Card", u"2147483648 1073741824");
       std::uint64_t c = 0, t = 0, f = 0;
       BOOL ok = p.GetDiskFreeSpaceExW(u"\\Storage Card", &c, &t, &f);
       // The size is taken away again before the result is judged, so a failure does not leave it
       // behind.
       SetCard(u"Storage Card", u"");
       *why = "total " + std::to_string(t) + ", free " + std::to_string(f);
       return ok && t == 2147483648ull && f == 1073741824ull && c == f;
     }},
    {"the process entry is the phone's 564 bytes; a shorter one is refused",
     [](win32::Win32Platform& p, std::string* why) {
       HANDLE snap = p.CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPNOHEAPS, 0);
       PROCESSENTRY32W e{};
       // The caller states the size of its entry first; 564 is accepted and must still stand there
       // after the call.
       e.dwSize = 564;
       BOOL first = p.Process32First(snap, &e);
       int count = first ? 1 : 0;
       bool named = first && e.szExeFile[0] != 0 && e.dwSize == 564;
       while (p.Process32Next(snap, &e)) ++count;
       PROCESSENTRY32W shorter{};
       // Eight bytes short, so the call must refuse it although the snapshot has entries.
       shorter.dwSize = 556;
       BOOL refused = !p.Process32First(snap, &shorter);
       p.CloseHandle(snap);
       *why = std::to_string(count) + " processes";
       return named && count > 1 && refused;
     }},
    {"SetForegroundWindow takes the handle with bit 0 set",
     [](win32::Win32Platform& p, std::string* why) {
       WNDCLASSW wc{};
       wc.lpfnWndProc = QuietProc;
       wc.lpszClassName = u"ZrvRulesWindow";
       HINSTANCE self = reinterpret_cast<HINSTANCE>(::GetModuleHandleW(nullptr));
       wc.hInstance = self;
       p.RegisterClassW(&wc);
       HWND h = p.CreateWindowExW(0, u"ZrvRulesWindow", u"rules", 0, 0, 0, 10, 10, 0, 0, self,
                                  nullptr);
       // A window handle is even, so h | 1 differs from h in bit 0 alone, and the call must treat
       // both as the same window.
       BOOL odd = h ? p.SetForegroundWindow(h | 1) : 0;
       // The search must give the handle as it was created, without bit 0.
       BOOL found = h && p.FindWindowW(u"ZrvRulesWindow", u"rules") == h;
       if (h) p.DestroyWindow(h);
       *why = "window " + std::to_string(h) + ", foreground " + std::to_string(odd);
       return h && odd && found;
     }},
    {"a dialog template in memory reaches its procedure in the platform's types",
     [](win32::Win32Platform& p, std::string* why) {
       // The cell tool's About dialog, compiled into this program too.
       HINSTANCE self = reinterpret_cast<HINSTANCE>(::GetModuleHandleW(nullptr));
       auto bytes = p.LoadResource(self, p.FindResourceW(self, names::res::kAboutDialog, RT_DIALOG));
       // The 42 must come back as lParam of WM_INITDIALOG. No owner window is needed.
       std::intptr_t result = p.DialogBoxIndirectParamW(self, bytes, 0, AboutLikeProc, 42);
       *why = std::to_string(bytes.size()) + " bytes, result " + std::to_string(result) +
              ", parameter " + std::to_string(g_dialogParam);
       return result == 7 && g_dialogParam == 42;
     }},
    {"the radio answers by ordinal from a thread of its own; an absent radio does not load",
     [](win32::Win32Platform& p, std::string* why) {
       // Kept so that the figure can be put back below; the default serves when none was set.
       auto before = win32::Figure(names::figure::kCell).value_or("262,101,999");
       SetFigure(u"cell", u"310,7,12345");
       HMODULE ril = p.LoadLibraryW(names::kRadioLibrary);
       auto init = reinterpret_cast<RilInitialize>(p.GetProcAddressW(ril, names::kRilInitializeOrdinal));
       auto query = reinterpret_cast<RilGetCellTowerInfo>(p.GetProcAddressW(ril, names::kRilCellTowerOrdinal));
       auto deinit = reinterpret_cast<RilDeinitialize>(p.GetProcAddressW(ril, names::kRilDeinitializeOrdinal));
       // A manual-reset event, not yet set. It has to exist before the query, as the answer may
       // come at any moment after it.
       g_answer.done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
       HRIL h = 0;
       bool answered = false;
       // All three functions must be found before the first is called; otherwise the radio could
       // be started but not stopped.
       if (init && query && deinit && init(1, OnAnswer, OnNotify, 0, 0, &h) == S_OK) {
         query(h);
         // Waits at most five seconds; 0 means that the event was set. The radio is shut down only
         // after this, so the answer is not cut off.
         answered = ::WaitForSingleObject(g_answer.done, 5000) == 0;
         deinit(h);
       }
       if (ril) p.FreeLibrary(ril);
       // Changed only after the library is freed, so the second load has to look at the figure
       // anew. Both figures are restored before the result is judged.
       SetFigure(u"radio", u"absent");
       HMODULE absent = p.LoadLibraryW(names::kRadioLibrary);
       SetFigure(u"radio", u"present");
       SetFigure(u"cell", FromUtf8(before));
       ::CloseHandle(g_answer.done);
       char text[96];
       std::snprintf(text, sizeof text, "answered %d: %lu,%lu,%lu%s", answered ? 1 : 0,
                     static_cast<unsigned long>(g_answer.mcc), static_cast<unsigned long>(g_answer.lac),
                     static_cast<unsigned long>(g_answer.cid),
                     absent ? ", the absent radio loaded" : "");
       *why = text;
       // The thread must differ from this one, and the numbers must be those of the figure set
       // above: 310, 7 and 12345.
       return answered && g_answer.thread != ::GetCurrentThreadId() && g_answer.code == 1 &&
              g_answer.mcc == 310 && g_answer.lac == 7 && g_answer.cid == 12345 && absent == 0;
     }},
    {"a figure read after the device key was deleted and made again is the new one",
     [](win32::Win32Platform&, std::string* why) {
       // The device key is put back as it was for the cases after this one.
       ::HKEY hive = win32::MachineHive(), user = win32::Win32Hive(HKEY_CURRENT_USER), device,
              saved;
       // The copy lies under the test key, so it is removed with it at the end.
       std::u16string path(w::kDeviceKey), keep = std::u16string(kTestKey) + u"\\Device";
       ::RegCreateKeyExW(user, win32::Wide(keep), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &saved,
                         nullptr);
       ::RegOpenKeyExW(hive, win32::Wide(path), 0, KEY_READ, &device);
       ::RegCopyTreeW(device, nullptr, saved);
       ::RegCloseKey(device);
       SetFigure(u"rules_figure", u"before");
       // This first reading matters: whatever the reader keeps open from it belongs to the key
       // that is deleted next.
       auto before = win32::Figure("rules_figure");
       ::RegDeleteTreeW(hive, win32::Wide(path));
       // Also makes the device key again, since RegSetKeyValueW creates a missing key.
       SetFigure(u"rules_figure", u"after");
       auto after = win32::Figure("rules_figure");
       ::RegDeleteTreeW(hive, win32::Wide(path));
       ::RegCreateKeyExW(hive, win32::Wide(path), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &device,
                         nullptr);
       ::RegCopyTreeW(saved, nullptr, device);
       ::RegCloseKey(device);
       ::RegCloseKey(saved);
       *why = "before " + before.value_or("none") + ", after " + after.value_or("none");
       // An absent figure compares unequal to any text, so a failed reading fails the case.
       return before == "before" && after == "after";
     }},
    {"a message box is journalled and answered OK at once",
     [](win32::Win32Platform& p, std::string* why) {
       // Returns without waiting for anyone, so the run does not stop here. In the journal the
       // flags come first, then the caption, then the text with its quotes escaped; MB_OK is 0,
       // which leaves 0x10000.
       int answer = p.MessageBoxW(0, u"the \"text\"", u"caption", MB_OK | MB_SETFOREGROUND);
       // Read straight after the call, so the newest entry is the message box's own.
       auto line = LastJournalLine();
       *why = line.value_or("no journal line");
       return answer == IDOK && line == "messagebox 0x10000 \"caption\" \"the \\\"text\\\"\"";
     }},
};

}  // namespace
}  // namespace zrv

using namespace zrv;

int wmain() {
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  g_root = reinterpret_cast<char16_t*>(temp);
  // The temporary path ends in a backslash, so the name can follow directly. The process id keeps
  // runs at the same time apart.
  g_root += u"zrv-rules-" + FromUtf8(std::to_string(::GetCurrentProcessId()));
  MakeFolder(g_root);
  win32::Win32Platform p(reinterpret_cast<zrv::HINSTANCE>(::GetModuleHandleW(nullptr)), g_root);
  g_platform = &p;
  int failures = 0;
  for (const Case& c : kCases) {
    // New for each case, so no finding is carried into the next report.
    std::string why;
    bool ok = c.holds(p, &why);
    std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", c.rule, ok ? "" : ": ", ok ? "" : why.c_str());
    failures += ok ? 0 : 1;
  }
  std::u16string key(kTestKey);
  ::RegDeleteTreeW(win32::Win32Hive(HKEY_CURRENT_USER), win32::Wide(key));
  // Innermost first, because RemoveDirectoryW removes only empty folders. The empty entry at the
  // end stands for the root itself.
  for (auto sub : {u"\\Plain\\Storage Card", u"\\Plain", u"\\Storage Card", u""})
    ::RemoveDirectoryW(win32::Wide(g_root + sub));
  return failures;
}
