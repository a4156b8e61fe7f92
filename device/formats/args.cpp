#include "device/formats/args.h"

#include "shared/posix/registry.h"
#include "shared/text.h"

namespace zrv::device {

namespace {
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}
}  // namespace

bool ParseKeyArg(std::string_view text, KeyArg* out, std::string* why) {
  std::size_t sep = text.find('\\');
  std::string_view hive = text.substr(0, sep);
  std::string_view rest = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 1);
  if (EqualNoCase(hive, "HKCU") || EqualNoCase(hive, "HKEY_CURRENT_USER")) {
    out->hive = HKEY_CURRENT_USER;
  } else if (EqualNoCase(hive, "HKLM") || EqualNoCase(hive, "HKEY_LOCAL_MACHINE")) {
    out->hive = HKEY_LOCAL_MACHINE;
  } else {
    *why = "bad key '" + std::string(text) + "': it begins with HKCU\\ or HKLM\\";
    return false;
  }
  std::u16string folded;
  if (!ArgText(rest, &out->path) || !host::NormalizeKeyPath(out->path, &folded) ||
      (!rest.empty() && rest[0] == '\\')) {
    *why = "bad key '" + std::string(text) + "'";
    return false;
  }
  return true;
}

std::string_view HiveName(HKEY hive) {
  return hive == HKEY_CURRENT_USER ? "HKCU" : hive == HKEY_LOCAL_MACHINE ? "HKLM" : "?";
}

bool ArgText(std::string_view text, std::u16string* out) {
  *out = FromUtf8(text);
  return ToUtf8(*out) == text;
}

bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace zrv::device
