// Under Wine: runs sequences of registry calls (tests/registry_calls/registry_calls.h) on the
// Windows binding, with Win32 itself as the other party, and prints each
// call's line. Arguments: a file of recipes, one a line; the output gives, for
// each, "= RECIPE" and then its lines.
#include <cstdio>
#include <fstream>
#include <string>

#include "shared/text.h"
#include "shared/win32/platform.h"
#include "shared/win32/windows_api.h"
#include "tests/registry_calls/registry_calls.h"

namespace zrv {
namespace {

class Win32Party : public calls::KeyParty {
 public:
  void Make(HKEY hive, std::u16string_view path) override {
    std::u16string p(path);
    ::HKEY made = nullptr;
    if (::RegCreateKeyExW(win32::Win32Hive(hive), win32::Wide(p), 0, nullptr, 0, KEY_ALL_ACCESS,
                          nullptr, &made, nullptr) == 0)
      ::RegCloseKey(made);
  }
  void Remove(HKEY hive, std::u16string_view path) override {
    std::u16string p(path);
    ::RegDeleteTreeW(win32::Win32Hive(hive), win32::Wide(p));
  }
};

::HKEY Root(HKEY hive) { return reinterpret_cast<::HKEY>(static_cast<::ULONG_PTR>(hive)); }

// Back to a registry without anything a sequence leaves.
void Reset() {
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
    for (const std::u16string& top : calls::TopKeys()) ::RegDeleteTreeW(Root(hive), win32::Wide(top));
  for (HKEY hive : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS})
    for (const std::u16string& name : calls::ValueNames())
      ::RegDeleteValueW(Root(hive), win32::Wide(name));
}

int Main(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zrv_registry_calls FILE-OF-RECIPES\n");
    return 2;
  }
  std::ifstream in(ToUtf8(reinterpret_cast<const char16_t*>(argv[1])));
  if (!in) {
    std::fprintf(stderr, "zrv_registry_calls: cannot read the recipes\n");
    return 2;
  }
  win32::Win32Platform p(reinterpret_cast<zrv::HINSTANCE>(::GetModuleHandleW(nullptr)), u"C:\\");
  // Win32 keeps a handle of each hive once used: made now, they take no
  // number a sequence's closed handle had.
  for (HKEY hive : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS}) {
    ::DWORD size = 0;
    ::RegQueryValueExW(Root(hive), L"zrv-warm", nullptr, nullptr, nullptr, &size);
  }
  Win32Party party;
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    calls::Recipe recipe;
    if (!calls::Parse(line, &recipe)) continue;
    Reset();
    HKEY left[calls::kSlots];
    std::vector<std::string> lines = calls::Run(p, party, calls::Calls(recipe), &left);
    for (int i = 0; i < calls::kSlots; ++i) {
      bool seen = false;
      for (int j = 0; j < i; ++j) seen = seen || left[j] == left[i];
      if (!seen && left[i] && left[i] < HKEY_CLASSES_ROOT && left[i] != calls::kUntouched)
        ::RegCloseKey(reinterpret_cast<::HKEY>(left[i]));
    }
    out += "= " + line + "\n";
    for (const std::string& l : lines) out += l + "\n";
  }
  Reset();
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace
}  // namespace zrv

int wmain(int argc, wchar_t** argv) { return zrv::Main(argc, argv); }
