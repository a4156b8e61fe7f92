// reg set | get | del | list: the registry as the home tab and the device's
// drivers write it. Writes go through the same path as the tools' writes, so
// they fire notifications as those do.
#include <cstdio>
#include <vector>

#include "device/commands.h"
#include "shared/text.h"

namespace zrv::device {

namespace {

// Larger values are refused rather than stored: no handset keeps such data.
constexpr std::size_t kMaxValueBytes = 1 << 20;

bool ParseHex(std::string_view text, std::vector<BYTE>* out) {
  if (text.size() % 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return true;
}

std::string Hex(const std::vector<BYTE>& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (BYTE b : data) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// dword N: unsigned, or negative as two's complement.
bool ParseDword(std::string_view text, DWORD* out) {
  std::uint64_t v;
  if (!text.empty() && text[0] == '-') {
    if (!ParseUnsigned(text.substr(1), 0x80000000u, &v)) return false;
    *out = static_cast<DWORD>(0x100000000ull - v);
    return true;
  }
  if (!ParseUnsigned(text, 0xFFFFFFFFu, &v)) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

// How a value shows: dword (4 bytes of REG_DWORD), sz, or binary for the rest.
void Show(const host::StoredValue& v, std::string* type, std::string* text) {
  if (v.type == REG_DWORD && v.data.size() == 4) {
    DWORD n = static_cast<DWORD>(v.data[0]) | static_cast<DWORD>(v.data[1]) << 8 |
              static_cast<DWORD>(v.data[2]) << 16 | static_cast<DWORD>(v.data[3]) << 24;
    *type = "dword";
    *text = std::to_string(n);
  } else if (v.type == REG_SZ) {
    std::u16string s;
    for (std::size_t i = 0; i + 1 < v.data.size(); i += 2)
      s.push_back(static_cast<char16_t>(v.data[i] | v.data[i + 1] << 8));
    *type = "sz";
    *text = ToUtf8(std::u16string_view(s).substr(0, TerminatedLength(s.data(), s.size())));
  } else {
    *type = "binary";
    *text = Hex(v.data);
  }
}

struct RegArgs {
  std::string key, name, type, value;
};

int Set(Context& ctx, const RegArgs& a) {
  KeyArg key;
  std::string why;
  std::u16string name;
  if (!ParseKeyArg(a.key, &key, &why)) return ctx.Fail(why);
  if (!ArgText(a.name, &name)) return ctx.Fail("bad value name: not UTF-8");
  DWORD type;
  std::vector<BYTE> data;
  if (a.type == "dword") {
    DWORD n;
    if (!ParseDword(a.value, &n))
      return ctx.Fail("bad dword '" + a.value + "' (-2147483648..4294967295)");
    type = REG_DWORD;
    data = {static_cast<BYTE>(n), static_cast<BYTE>(n >> 8), static_cast<BYTE>(n >> 16),
            static_cast<BYTE>(n >> 24)};
  } else if (a.type == "sz") {
    std::u16string text;
    if (!ArgText(a.value, &text)) return ctx.Fail("bad text: not UTF-8");
    type = REG_SZ;
    for (char16_t c : text) {
      data.push_back(static_cast<BYTE>(c));
      data.push_back(static_cast<BYTE>(c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
  } else if (a.type == "binary") {
    if (!ParseHex(a.value, &data))
      return ctx.Fail("bad hex '" + a.value + "' (pairs of hex digits)");
    type = REG_BINARY;
  } else {
    return ctx.Fail("bad type '" + a.type + "' (dword, sz or binary)");
  }
  if (data.size() > kMaxValueBytes) return ctx.Fail("value too large (at most 1 MiB)");
  host::Registry* reg = ctx.OpenRegistry();
  if (!reg) return ctx.exit;
  LONG rc = reg->SetValue(key.hive, key.path, name, type, data);
  if (rc != ERROR_SUCCESS)
    return ctx.Fail("cannot write " + a.key + " " + a.name + ": " + reg->store().LastError());
  return 0;
}

int Get(Context& ctx, const RegArgs& a) {
  KeyArg key;
  std::string why;
  std::u16string name;
  if (!ParseKeyArg(a.key, &key, &why)) return ctx.Fail(why);
  if (!ArgText(a.name, &name)) return ctx.Fail("bad value name: not UTF-8");
  host::Registry* reg = ctx.OpenRegistry();
  if (!reg) return ctx.exit;
  host::StoredValue v;
  if (reg->GetValue(key.hive, key.path, name, &v) != ERROR_SUCCESS) return ctx.exit = kExitMissing;
  std::string type, text;
  Show(v, &type, &text);
  std::printf("%s\n", text.c_str());
  return 0;
}

int Del(Context& ctx, const RegArgs& a, bool hasName) {
  KeyArg key;
  std::string why;
  std::u16string name;
  if (!ParseKeyArg(a.key, &key, &why)) return ctx.Fail(why);
  if (hasName && !ArgText(a.name, &name)) return ctx.Fail("bad value name: not UTF-8");
  if (!hasName && key.path.empty()) return ctx.Fail("a hive cannot be deleted");
  host::Registry* reg = ctx.OpenRegistry();
  if (!reg) return ctx.exit;
  LONG rc = hasName ? reg->DeleteValue(key.hive, key.path, name) : reg->DeleteKey(key.hive, key.path);
  if (rc == ERROR_FILE_NOT_FOUND) {
    std::fprintf(stderr, "zrvdevice: no such %s\n", hasName ? "value" : "key");
    return ctx.exit = kExitMissing;
  }
  if (rc != ERROR_SUCCESS) return ctx.Fail("cannot delete: " + reg->store().LastError());
  return 0;
}

int List(Context& ctx, const RegArgs& a) {
  KeyArg key;
  std::string why;
  if (!ParseKeyArg(a.key, &key, &why)) return ctx.Fail(why);
  host::Registry* reg = ctx.OpenRegistry();
  if (!reg) return ctx.exit;
  std::vector<host::StoredValue> values;
  if (reg->ListValues(key.hive, key.path, &values) != ERROR_SUCCESS) {
    std::fprintf(stderr, "zrvdevice: no such key\n");
    return ctx.exit = kExitMissing;
  }
  for (const auto& v : values) {
    std::string type, text;
    Show(v, &type, &text);
    std::printf("%s\t%s\t%s\n", ToUtf8(v.name).c_str(), type.c_str(), text.c_str());
  }
  return 0;
}

}  // namespace

void AddRegCommands(CLI::App& app, Context& ctx) {
  CLI::App* reg = app.add_subcommand("reg", "read and write the device's registry");
  reg->require_subcommand(1);
  auto args = std::make_shared<RegArgs>();
  const char* keyHelp = "key with its hive: HKCU\\SOFTWARE\\HTC\\Manila, HKLM\\System\\State\\Phone";

  CLI::App* set = reg->add_subcommand("set", "write a value, creating missing keys: "
                                             "KEY NAME dword N | sz TEXT | binary HEX");
  set->add_option("KEY", args->key, keyHelp)->required();
  set->add_option("NAME", args->name, "value name")->required();
  set->add_option("TYPE", args->type, "dword, sz or binary")->required();
  set->add_option("VALUE", args->value, "the number, text or hex bytes")->required();
  set->callback([&ctx, args] { Set(ctx, *args); });

  CLI::App* get = reg->add_subcommand(
      "get", "print a value: dword as unsigned decimal, sz as text, binary as lowercase hex; "
             "a missing value prints nothing and exits 1");
  get->add_option("KEY", args->key, keyHelp)->required();
  get->add_option("NAME", args->name, "value name")->required();
  get->callback([&ctx, args] { Get(ctx, *args); });

  CLI::App* del = reg->add_subcommand("del", "delete a value, or a key with all below it");
  del->add_option("KEY", args->key, keyHelp)->required();
  CLI::Option* delName = del->add_option("NAME", args->name, "value name (none: the key)");
  del->callback([&ctx, args, delName] { Del(ctx, *args, delName->count() > 0); });

  CLI::App* list = reg->add_subcommand("list", "list a key's values: NAME<TAB>TYPE<TAB>VALUE");
  list->add_option("KEY", args->key, keyHelp)->required();
  list->callback([&ctx, args] { List(ctx, *args); });
}

}  // namespace zrv::device
