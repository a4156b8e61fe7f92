// Writes a host device as a registry file for a Wine device: the device's
// registry (both hives, every key and value in its own spelling), its figures
// under the device key, and its storage cards under the device key's Cards.
// Run on the build machine:
//   zrv_wine_registry DEVICE FILE.reg
// then import FILE.reg into the prefix (tools/make-prefix.sh does).
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "shared/names.h"
#include "shared/posix/device_dir.h"
#include "shared/posix/store.h"
#include "shared/text.h"

namespace {

using namespace zrv;

std::u16string Utf16Blob(const void* p, int n) {  // the store keeps names big-endian
  std::u16string out;
  const auto* b = static_cast<const unsigned char*>(p);
  for (int i = 0; i + 1 < n; i += 2) out.push_back(static_cast<char16_t>((b[i] << 8) | b[i + 1]));
  return out;
}

std::u16string Quoted(std::u16string_view s) {
  std::u16string out = u"\"";
  for (char16_t c : s) {
    if (c == u'"' || c == u'\\') out += u'\\';
    out += c;
  }
  return out + u"\"";
}

std::u16string Hex(std::span<const unsigned char> data) {
  std::u16string out;
  char buf[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    if (i) out += u',';
    out += FromUtf8(buf);
  }
  return out;
}

std::u16string ValueLine(std::u16string_view name, DWORD type, std::span<const unsigned char> data) {
  std::u16string line = Quoted(name) + u"=";
  if (type == REG_DWORD && data.size() == 4) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x",
                  data[0] | data[1] << 8 | data[2] << 16 | static_cast<unsigned>(data[3]) << 24);
    return line + FromUtf8(buf);
  }
  if (type == REG_SZ && data.size() % 2 == 0) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
      text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    text.resize(TerminatedLength(text.data(), text.size()));
    return line + Quoted(text);
  }
  if (type == REG_BINARY) return line + u"hex:" + Hex(data);
  char buf[16];
  std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(type));
  return line + FromUtf8(buf) + Hex(data);
}

struct Key {
  std::u16string path;  // own spelling
  std::vector<std::u16string> lines;
};

// Every key of the registry with its values, keyed by hive and folded path.
bool ReadRegistry(const std::string& db, std::map<std::pair<int, std::u16string>, Key>* keys) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return false;
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(h, sqlite3_close);
  sqlite3_stmt* s = nullptr;
  std::map<std::int64_t, std::pair<int, std::u16string>> byId;
  std::map<std::pair<int, std::u16string>, std::u16string> spelling;  // last component
  if (sqlite3_prepare_v2(h, "SELECT id, hive, path, name FROM keys ORDER BY hive, path", -1, &s,
                         nullptr) != SQLITE_OK)
    return false;
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::pair<int, std::u16string> k{sqlite3_column_int(s, 1),
                                     Utf16Blob(sqlite3_column_blob(s, 2), sqlite3_column_bytes(s, 2))};
    spelling[k] = Utf16Blob(sqlite3_column_blob(s, 3), sqlite3_column_bytes(s, 3));
    byId[sqlite3_column_int64(s, 0)] = k;
  }
  sqlite3_finalize(s);
  for (const auto& [k, name] : spelling) {
    if (k.second.empty()) continue;  // the hive itself
    // Each key above it holds the spelling of one component.
    std::u16string path;
    for (std::size_t end = k.second.find(u'\\');; end = k.second.find(u'\\', end + 1)) {
      if (!path.empty()) path += u'\\';
      path += spelling[{k.first, k.second.substr(0, end)}];
      if (end == std::u16string::npos) break;
    }
    (*keys)[k].path = path;
  }
  if (sqlite3_prepare_v2(h, "SELECT key, name, type, data FROM reg_values ORDER BY key, folded", -1,
                         &s, nullptr) != SQLITE_OK)
    return false;
  while (sqlite3_step(s) == SQLITE_ROW) {
    auto it = byId.find(sqlite3_column_int64(s, 0));
    if (it == byId.end() || it->second.second.empty()) continue;
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(s, 3));
    (*keys)[it->second].lines.push_back(
        ValueLine(Utf16Blob(sqlite3_column_blob(s, 1), sqlite3_column_bytes(s, 1)),
                  static_cast<DWORD>(sqlite3_column_int64(s, 2)),
                  {data, static_cast<std::size_t>(sqlite3_column_bytes(s, 3))}));
  }
  sqlite3_finalize(s);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DEVICE FILE.reg\n", argv[0]);
    return 2;
  }
  std::string device = argv[1], why;
  std::unique_ptr<host::Store> store = host::Store::Open(host::DatabasePath(device), &why);
  std::map<std::pair<int, std::u16string>, Key> keys;
  if (!store || !ReadRegistry(host::DatabasePath(device), &keys)) {
    std::fprintf(stderr, "%s: cannot read the device %s %s\n", argv[0], device.c_str(), why.c_str());
    return 1;
  }
  std::u16string out = u"\xFEFFWindows Registry Editor Version 5.00\r\n";
  for (const auto& [k, key] : keys) {
    out += u"\r\n[";
    out += k.first == static_cast<int>(HKEY_CURRENT_USER) ? u"HKEY_CURRENT_USER\\" : u"HKEY_LOCAL_MACHINE\\";
    out += key.path + u"]\r\n";
    for (const auto& line : key.lines) out += line + u"\r\n";
  }
  std::u16string device16 = u"HKEY_LOCAL_MACHINE\\" + std::u16string(names::wine::kDeviceKey);
  out += u"\r\n[" + device16 + u"]\r\n";
  for (const auto& f : host::Figures()) {
    std::string value;
    // The clock, the tick count and memory are Wine's own.
    if (f.name == names::figure::kClock || f.name == names::figure::kTick ||
        f.name.rfind("memory_", 0) == 0)
      continue;
    if (host::GetFigure(*store, f.name, &value))
      out += Quoted(FromUtf8(f.name)) + u"=" + Quoted(FromUtf8(value)) + u"\r\n";
  }
  out += u"\r\n[" + device16 + u"\\" + std::u16string(names::wine::kCards) + u"]\r\n";
  for (const auto& card : store->MountedFolders()) {
    std::string size;
    if (card.totalBytes && card.freeBytes)
      size = std::to_string(*card.totalBytes) + " " + std::to_string(*card.freeBytes);
    out += Quoted(FromUtf8(card.name)) + u"=" + Quoted(FromUtf8(size)) + u"\r\n";
  }
  std::ofstream file(argv[2], std::ios::binary);
  for (char16_t c : out) file.put(static_cast<char>(c & 0xFF)).put(static_cast<char>(c >> 8));
  if (!file) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  return 0;
}
