// Under Wine: the resources compiled into zrvwatch.exe and zrvcell.exe, as
// Win32 serves them, against the bytes the host device serves from the same
// resources.cpp. Prints each difference; exits with their number.
//   zrv_resources_check DIR   (the folder holding both programs)
#include <cstdio>
#include <string>
#include <vector>

#include "shared/text.h"
#include "shared/win32/platform.h"
#include "zrvcell/resources.h"
#include "zrvwatch/resources.h"
#include "shared/win32/windows_api.h"

namespace zrv {
namespace {

// Collects the languages of one resource; its address travels through the enumeration's LONG_PTR
// parameter.
struct Languages {
  std::string what;
  std::vector<WORD> found;
};

BOOL CALLBACK AddLanguage(::HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
  reinterpret_cast<Languages*>(param)->found.push_back(language);
  // TRUE keeps the enumeration going, so that a second language is found too.
  return TRUE;
}

// Compares one program file with the resource tables in three passes: contents, languages, then
// Win32's own loaders. Returns the number of differences; a file that does not load counts as one
// and ends the check. The file is loaded as data, so none of its code runs.
int Check(win32::Win32Platform& p, const std::u16string& file, const ModuleResources& res) {
  int failures = 0;
  auto fail = [&](const std::string& what) {
    std::printf("FAIL %s: %s\n", ToUtf8(file).c_str(), what.c_str());
    ++failures;
  };
  ::HMODULE m = ::LoadLibraryExW(win32::Wide(file), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!m) {
    fail("does not load");
    return failures;
  }
  auto instance = reinterpret_cast<HINSTANCE>(m);
  for (const auto& s : res.strings) {
    char16_t buf[256] = {};
    int n = p.LoadStringW(instance, s.id, buf, 256);
    // A failed load counts as empty text, and a negative result never becomes a length.
    if (std::u16string_view(buf, n > 0 ? n : 0) != s.text)
      fail("string " + std::to_string(s.id) + " is \"" + ToUtf8(buf) + "\"");
  }
  for (const auto& d : res.data) {
    std::span<const BYTE> got;
    std::string what;
    // An empty type means that the resource goes by numbers; otherwise both its name and its type
    // are strings.
    if (d.type.empty()) {
      what = "resource " + std::to_string(d.id) + " of type " + std::to_string(d.typeId);
      got = p.LoadResource(instance, p.FindResourceW(instance, d.id, d.typeId));
    } else {
      std::u16string name(d.name), type(d.type);
      what = "resource " + ToUtf8(name) + " of type " + ToUtf8(type);
      ::HRSRC r = ::FindResourceW(m, win32::Wide(name), win32::Wide(type));
      got = p.LoadResource(instance, reinterpret_cast<HRSRC>(r));
    }
    // The sizes are compared first, since std::equal would otherwise read past the end of the
    // shorter d.data.
    if (got.size() != d.data.size() || !std::equal(got.begin(), got.end(), d.data.begin()))
      fail(what + ": " + std::to_string(got.size()) + " bytes differ from the host device's " +
           std::to_string(d.data.size()));
  }
  // Every resource in the tools' language alone.
  auto languagesOf = [&](const wchar_t* type, const wchar_t* name, const std::string& what) {
    Languages l{what, {}};
    ::EnumResourceLanguagesW(
        m, type, name,
        AddLanguage, reinterpret_cast<LONG_PTR>(&l));
    // Exactly one entry is accepted: a missing resource, a wrong language and an additional
    // language all fail.
    if (l.found != std::vector<WORD>{kResourceLanguage}) {
      std::string got;
      for (WORD w : l.found) got += " " + std::to_string(w);
      fail(l.what + " has the language(s)" + (got.empty() ? " (none)" : got) + ", not " +
           std::to_string(kResourceLanguage));
    }
  };
  // Win32 stores strings in blocks of 16 under type 6, and only a block has a language. Id 1 lies
  // in block 1 and id 17 in block 2, so a bad block is reported once for each of its strings.
  for (const auto& s : res.strings)
    languagesOf(MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(s.id / 16 + 1),
                "string " + std::to_string(s.id));
  for (const auto& d : res.data) {
    std::u16string name(d.name), type(d.type);
    languagesOf(d.type.empty() ? MAKEINTRESOURCEW(d.typeId) : win32::Wide(type),
                d.name.empty() ? MAKEINTRESOURCEW(d.id) : win32::Wide(name),
                "resource " + (d.name.empty() ? std::to_string(d.id) : ToUtf8(name)));
  }

  // And what Win32's own loaders make of them.
  for (const auto& d : res.data) {
    // Bytes can match and still be refused by a loader, so icons and accelerator tables are really
    // loaded.
    if (d.type.empty() && d.typeId == RT_ICON && p.LoadIconW(instance, d.id) == 0)
      fail("LoadIconW " + std::to_string(d.id));
    if (d.type.empty() && d.typeId == RT_ACCELERATOR && p.LoadAcceleratorsW(instance, d.id) == 0)
      fail("LoadAcceleratorsW " + std::to_string(d.id));
  }
  ::FreeLibrary(m);
  return failures;
}

}  // namespace
}  // namespace zrv

using namespace zrv;

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::printf("usage: zrv_resources_check DIR\n");
    // Set apart from 0, which means that both programs match.
    return 100;
  }
  std::u16string dir(reinterpret_cast<const char16_t*>(argv[1]));
  zrv::win32::Win32Platform p(0, dir);
  // The two counts are added, and the sum becomes the exit code.
  int failures = Check(p, dir + u"\\zrvwatch.exe", watch::Resources()) +
                 Check(p, dir + u"\\zrvcell.exe", cell::Resources());
  std::printf("%d difference(s)\n", failures);
  return failures;
}
