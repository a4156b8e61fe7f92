// reg set | get | del | list: the registry as the home tab and the device's
// drivers write it. Writes go through the same path as the tools' writes, so
// they fire notifications as those do.
#include <cstdio>
#include <vector>

#include <CLI/CLI.hpp>

#include "device/commands.h"
#include "shared/text.h"

namespace zrv::device {

namespace {

// Carries the four registry commands from their command-line words to the device's registry and
// back to printed text. The parser fills one shared set of arguments, and the chosen callback
// passes it to its handler. A handler checks the key and other words first and opens the registry
// only when they are good, so a mistyped command does not touch the device. Results reach the
// caller through the context's exit code, since the callbacks drop the handlers' return values.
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
  if (!ParseTypedValue(a.type, a.value, &type, &data, &why)) return ctx.Fail(why);
  host::Registry* reg = ctx.OpenRegistry();
  // The context already holds the exit code when the registry could not be opened, so no second
  // message is given here.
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
  // Any failure to read counts as a missing value and prints nothing. The code is stored in
  // ctx.exit as well as returned, because the callback ignores the return value.
  if (reg->GetValue(key.hive, key.path, name, &v) != ERROR_SUCCESS) return ctx.exit = kExitMissing;
  std::printf("%s\n", FormatValue(v).c_str());
  return 0;
}

int Del(Context& ctx, const RegArgs& a, bool hasName) {
  KeyArg key;
  std::string why;
  std::u16string name;
  if (!ParseKeyArg(a.key, &key, &why)) return ctx.Fail(why);
  if (hasName && !ArgText(a.name, &name)) return ctx.Fail("bad value name: not UTF-8");
  // An empty path is the hive itself. Deleting a key takes everything below it along, so this must
  // be refused before the registry is opened.
  if (!hasName && key.path.empty()) return ctx.Fail("a hive cannot be deleted");
  host::Registry* reg = ctx.OpenRegistry();
  if (!reg) return ctx.exit;
  LONG rc = hasName ? reg->DeleteValue(key.hive, key.path, name) : reg->DeleteKey(key.hive, key.path);
  // Something that was not there gets its own exit code, so scripts can tell it from a deletion
  // that failed.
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
  // A key without values prints nothing and succeeds; only a failed listing reports a missing key.
  for (const auto& v : values) {
    std::string type;
    std::string text = FormatValue(v, &type);
    std::printf("%s\t%s\t%s\n", ToUtf8(v.name).c_str(), type.c_str(), text.c_str());
  }
  return 0;
}

}  // namespace

void AddRegCommands(CLI::App& app, Context& ctx) {
  CLI::App* reg = app.add_subcommand("reg", "read and write the device's registry");
  // Exactly one of the subcommands must be given, which is also why they can share one RegArgs.
  reg->require_subcommand(1);
  // The callbacks run after this function has returned, so each holds a copy of the shared pointer
  // to keep the arguments alive.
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
  // Whether NAME was given is asked of the option, not of the text: an empty name stands for the
  // default value, and taking it for no name would delete the whole key.
  del->callback([&ctx, args, delName] { Del(ctx, *args, delName->count() > 0); });

  CLI::App* list = reg->add_subcommand("list", "list a key's values: NAME<TAB>TYPE<TAB>VALUE");
  list->add_option("KEY", args->key, keyHelp)->required();
  list->callback([&ctx, args] { List(ctx, *args); });
}

}  // namespace zrv::device
