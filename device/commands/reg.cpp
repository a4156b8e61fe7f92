// reg set | get | del | list | export | import: the registry as the home tab
// and the device's drivers write it, and as people keep it in registry files.
// Writes go through the same path as the tools' writes, so they fire
// notifications as those do.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "device/cli/cli.h"
#include "device/commands/commands.h"
#include "device/wine/wine_device.h"
#include "device/formats/regfile.h"
#include "shared/text.h"

namespace zrv::device {

namespace {

using Json = nlohmann::ordered_json;

struct RegArgs {
  std::string key, name, type, value;
  std::vector<std::string> exportArgs;
  bool recursive = false, json = false, utf16 = false;
};

void PrintJson(const Json& j) {
  std::printf("%s\n", j.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

// The keys of a hive as the store holds them: folded path to stored spelling.
class KeyIndex {
 public:
  KeyIndex(host::Store& store, HKEY hive) {
    for (host::KeyName& k : store.Keys(static_cast<DWORD>(hive)))
      names_.emplace(std::move(k.folded), std::move(k.name));
  }
  bool Exists(const std::u16string& folded) const { return folded.empty() || names_.count(folded); }
  // The path below the hive in its stored spelling.
  std::u16string Spelled(const std::u16string& folded) const {
    std::u16string out;
    for (std::size_t end = folded.find(u'\\');; end = folded.find(u'\\', end + 1)) {
      auto it = names_.find(folded.substr(0, end));
      if (!out.empty()) out += u'\\';
      out += it == names_.end() ? u"?" : it->second;
      if (end == std::u16string::npos) return out;
    }
  }
  // The direct sub keys, by name (folded paths).
  std::vector<std::u16string> Children(const std::u16string& folded) const {
    std::u16string prefix = folded.empty() ? folded : folded + u'\\';
    std::vector<std::u16string> out;
    for (auto it = names_.lower_bound(prefix); it != names_.end() && it->first.starts_with(prefix); ++it)
      if (it->first.find(u'\\', prefix.size()) == std::u16string::npos) out.push_back(it->first);
    return out;
  }
  // The key and every key below it, parents before children.
  void Walk(const std::u16string& folded, const std::function<void(const std::u16string&)>& visit) const {
    visit(folded);
    for (const std::u16string& child : Children(folded)) Walk(child, visit);
  }

 private:
  std::map<std::u16string, std::u16string> names_;
};

// Tabs, line breaks and other control characters made visible, so that a
// listing keeps one entry a line and its tabs between the fields.
std::string Visible(const std::string& text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else out += c;
  }
  return out;
}

Json ValueJson(const host::StoredValue& v) {
  std::string type;
  std::string text = FormatValue(v, &type);
  Json j = {{"name", ToUtf8(v.name)}, {"type", type}};
  if (type == "dword") j["value"] = *DwordOf(v.data);
  else j["value"] = text;
  return j;
}

// --- A Wine device: the same commands through its agent ---

int WineMissingKey(Context& ctx, const std::string& arg) {
  std::fprintf(stderr, "zrvdevice: no such key %s\n", arg.c_str());
  return ctx.exit = kExitMissing;
}

int WineSet(Context& ctx, const RegArgs& a, const KeyArg& key, const std::u16string& name,
            DWORD type, const std::vector<BYTE>& data) {
  wine::Agent* agent = ctx.OpenAgent();
  if (!agent) return ctx.exit;
  long rc = agent->Set(key.hive, key.path, name, type, data);
  if (rc != 0)
    return ctx.Fail("cannot write " + a.key + " " + a.name + ": " +
                    (agent->error().empty() ? "error " + std::to_string(rc) : agent->error()));
  return 0;
}

int WineGet(Context& ctx, const RegArgs& a, const KeyArg& key, const std::u16string& name) {
  wine::Agent* agent = ctx.OpenAgent();
  if (!agent) return ctx.exit;
  host::StoredValue v;
  long rc = agent->Get(key.hive, key.path, name, &v);
  if (rc == ERROR_FILE_NOT_FOUND) {
    std::vector<std::u16string> keys;
    if (agent->ListKeys(key.hive, key.path, &keys) == ERROR_FILE_NOT_FOUND)
      return WineMissingKey(ctx, a.key);
    return ctx.exit = kExitMissing;
  }
  if (rc != 0) return ctx.Fail("cannot read " + a.key + " " + a.name + ": " + agent->error());
  // The query answers under the name as asked; JSON names the value as stored.
  std::vector<host::StoredValue> all;
  if (a.json && agent->ListValues(key.hive, key.path, &all) == 0)
    for (const host::StoredValue& stored : all)
      if (host::FoldName(stored.name) == host::FoldName(name)) v.name = stored.name;
  if (a.json) PrintJson(ValueJson(v));
  else std::printf("%s\n", FormatValue(v).c_str());
  return 0;
}

int WineDel(Context& ctx, const KeyArg& key, const std::u16string* name) {
  wine::Agent* agent = ctx.OpenAgent();
  if (!agent) return ctx.exit;
  long rc = name ? agent->DeleteValue(key.hive, key.path, *name)
                 : agent->DeleteKey(key.hive, key.path);
  if (rc == ERROR_FILE_NOT_FOUND) {
    std::fprintf(stderr, "zrvdevice: no such %s\n", name ? "value" : "key");
    return ctx.exit = kExitMissing;
  }
  if (rc != 0) return ctx.Fail("cannot delete: error " + std::to_string(rc) + " " + agent->error());
  return 0;
}

// Values, then sub keys (all below them with -r), as the host device lists them.
int WineList(Context& ctx, const RegArgs& a, const KeyArg& key) {
  wine::Agent* agent = ctx.OpenAgent();
  if (!agent) return ctx.exit;
  bool failed = false;
  auto values = [&](const std::u16string& path) {
    std::vector<host::StoredValue> out;
    if (agent->ListValues(key.hive, path, &out) != 0) failed = true;
    return out;
  };
  auto children = [&](const std::u16string& path) {
    std::vector<std::u16string> out;
    if (agent->ListKeys(key.hive, path, &out) != 0) failed = true;
    return out;
  };
  auto below = [&](const std::u16string& path, const std::u16string& child) {
    return path.empty() ? child : path + u'\\' + child;
  };
  std::vector<std::u16string> top;
  if (agent->ListKeys(key.hive, key.path, &top) == ERROR_FILE_NOT_FOUND)
    return WineMissingKey(ctx, a.key);
  if (a.json) {
    std::function<Json(const std::u16string&, const std::u16string&, bool)> node =
        [&](const std::u16string& path, const std::u16string& relative, bool topLevel) {
          Json j;
          if (topLevel) j["key"] = a.key;
          else j["name"] = ToUtf8(relative.substr(relative.rfind(u'\\') + 1));
          j["values"] = Json::array();
          for (const auto& v : values(path)) j["values"].push_back(ValueJson(v));
          j["keys"] = Json::array();
          for (const std::u16string& child : children(path)) {
            std::u16string rel = relative.empty() ? child : relative + u'\\' + child;
            if (a.recursive) j["keys"].push_back(node(below(path, child), rel, false));
            else j["keys"].push_back({{"name", ToUtf8(rel)}});
          }
          return j;
        };
    Json j = node(key.path, u"", true);
    if (failed) return ctx.Fail("cannot list " + a.key + ": " + agent->error());
    PrintJson(j);
    return 0;
  }
  std::string out;
  auto printValues = [&](const std::u16string& path) {
    for (const auto& v : values(path)) {
      std::string type;
      std::string text = FormatValue(v, &type);
      out += Visible(ToUtf8(v.name)) + "\t" + type + "\t" + Visible(text) + "\n";
    }
  };
  std::function<void(const std::u16string&, const std::u16string&)> walk =
      [&](const std::u16string& path, const std::u16string& relative) {
        out += Visible(ToUtf8(relative)) + "\\\n";
        printValues(path);
        for (const std::u16string& child : children(path))
          walk(below(path, child), relative + u'\\' + child);
      };
  printValues(key.path);
  for (const std::u16string& child : top) {
    if (a.recursive) walk(below(key.path, child), child);
    else out += Visible(ToUtf8(child)) + "\\\n";
  }
  if (failed) return ctx.Fail("cannot list " + a.key + ": " + agent->error());
  std::fputs(out.c_str(), stdout);
  return 0;
}

// The key named by the argument, checked to exist; false after reporting.
bool FindKey(Context& ctx, const std::string& arg, KeyArg* key, std::u16string* folded) {
  std::string why;
  if (!ParseKeyArg(arg, key, &why)) {
    ctx.Fail(why);
    return false;
  }
  host::NormalizeKeyPath(key->path, folded);
  host::Store* store = ctx.OpenStore();
  if (!store) return false;
  if (!store->FindKey(static_cast<DWORD>(key->hive), *folded)) {
    std::fprintf(stderr, "zrvdevice: no such key %s\n", arg.c_str());
    ctx.exit = kExitMissing;
    return false;
  }
  return true;
}

int Set(Context& ctx, const RegArgs& a) {
  KeyArg key;
  std::string why;
  std::u16string name;
  if (!ParseKeyArg(a.key, &key, &why)) return ctx.Fail(why);
  if (!ArgText(a.name, &name)) return ctx.Fail("bad value name: not UTF-8");
  DWORD type;
  std::vector<BYTE> data;
  if (!ParseTypedValue(a.type, a.value, &type, &data, &why)) return ctx.Fail(why);
  if (ctx.IsWine()) {
    if (WineSet(ctx, a, key, name, type, data) != 0) return ctx.exit;
  } else {
    host::Registry* reg = ctx.OpenRegistry();
    if (!reg) return ctx.exit;
    LONG rc = reg->SetValue(key.hive, key.path, name, type, data);
    if (rc != ERROR_SUCCESS)
      return ctx.Fail("cannot write " + a.key + " " + a.name + ": " + reg->store().LastError());
  }
  // Allowed: the tools must cope with whatever the tab or a user writes.
  std::string warning = TypeWarning(key.hive, key.path, name, type);
  if (!warning.empty()) std::fprintf(stderr, "zrvdevice: warning: %s\n", warning.c_str());
  return 0;
}

int Get(Context& ctx, const RegArgs& a) {
  KeyArg key;
  std::u16string folded, name;
  if (!ArgText(a.name, &name)) return ctx.Fail("bad value name: not UTF-8");
  if (ctx.IsWine()) {
    std::string why;
    if (!ParseKeyArg(a.key, &key, &why)) return ctx.Fail(why);
    return WineGet(ctx, a, key, name);
  }
  if (!FindKey(ctx, a.key, &key, &folded)) return ctx.exit;
  host::StoredValue v;
  if (ctx.OpenRegistry()->GetValue(key.hive, key.path, name, &v) != ERROR_SUCCESS)
    return ctx.exit = kExitMissing;
  if (a.json) PrintJson(ValueJson(v));
  else std::printf("%s\n", FormatValue(v).c_str());
  return 0;
}

int Del(Context& ctx, const RegArgs& a, bool hasName) {
  KeyArg key;
  std::string why;
  std::u16string name;
  if (!ParseKeyArg(a.key, &key, &why)) return ctx.Fail(why);
  if (hasName && !ArgText(a.name, &name)) return ctx.Fail("bad value name: not UTF-8");
  if (!hasName && key.path.empty()) return ctx.Fail("a hive cannot be deleted");
  if (ctx.IsWine()) return WineDel(ctx, key, hasName ? &name : nullptr);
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
  std::u16string folded;
  if (ctx.IsWine()) {
    std::string why;
    if (!ParseKeyArg(a.key, &key, &why)) return ctx.Fail(why);
    return WineList(ctx, a, key);
  }
  if (!FindKey(ctx, a.key, &key, &folded)) return ctx.exit;
  host::Store& store = *ctx.OpenStore();
  KeyIndex index(store, key.hive);
  auto values = [&](const std::u16string& f) {
    std::optional<std::int64_t> id = store.FindKey(static_cast<DWORD>(key.hive), f);
    return id ? store.ListValues(*id) : std::vector<host::StoredValue>();
  };
  // Below the listed key, in stored spelling.
  auto relative = [&](const std::u16string& f) {
    std::u16string spelled = index.Spelled(f);
    return ToUtf8(folded.empty() ? spelled : spelled.substr(index.Spelled(folded).size() + 1));
  };
  if (a.json) {
    std::function<Json(const std::u16string&, bool)> node = [&](const std::u16string& f, bool top) {
      Json j;
      if (top) j["key"] = a.key;
      else j["name"] = ToUtf8(index.Spelled(f).substr(index.Spelled(f).rfind(u'\\') + 1));
      j["values"] = Json::array();
      for (const auto& v : values(f)) j["values"].push_back(ValueJson(v));
      j["keys"] = Json::array();
      for (const std::u16string& child : index.Children(f)) {
        if (a.recursive) j["keys"].push_back(node(child, false));
        else j["keys"].push_back({{"name", relative(child)}});
      }
      return j;
    };
    PrintJson(node(folded, true));
    return 0;
  }
  auto printValues = [&](const std::u16string& f) {
    for (const auto& v : values(f)) {
      std::string type;
      std::string text = FormatValue(v, &type);
      std::printf("%s\t%s\t%s\n", Visible(ToUtf8(v.name)).c_str(), type.c_str(),
                  Visible(text).c_str());
    }
  };
  printValues(folded);
  if (!a.recursive) {
    for (const std::u16string& child : index.Children(folded))
      std::printf("%s\\\n", Visible(relative(child)).c_str());
    return 0;
  }
  for (const std::u16string& child : index.Children(folded)) {
    index.Walk(child, [&](const std::u16string& f) {
      std::printf("%s\\\n", Visible(relative(f)).c_str());
      printValues(f);
    });
  }
  return 0;
}

bool LooksLikeKey(const std::string& arg) {
  return arg.size() >= 2 && (arg[0] == 'H' || arg[0] == 'h') && (arg[1] == 'K' || arg[1] == 'k');
}

// Replaces FILE whole, or writes to stdout for "-".
bool WriteWhole(const std::string& file, const std::string& bytes, std::string* why) {
  if (file == "-") {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return std::fflush(stdout) == 0;
  }
  std::string tmp = file + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      *why = "cannot write " + file;
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    *why = "cannot write " + file + ": " + ec.message();
    return false;
  }
  return true;
}

// A Wine device's keys below hive\path, as the host device's export walks them.
long WineKeys(wine::Agent& agent, HKEY hive, const std::u16string& path,
              std::vector<regfile::Key>* out) {
  std::vector<host::StoredValue> values;
  std::vector<std::u16string> children;
  if (long rc = agent.ListValues(hive, path, &values)) return rc;
  if (long rc = agent.ListKeys(hive, path, &children)) return rc;
  if (!values.empty() || (!path.empty() && children.empty()))
    out->push_back({hive, path, std::move(values)});
  for (const std::u16string& c : children) {
    std::u16string below = path.empty() ? c : path + u'\\' + c;
    // Wine keeps keys of its own that no program may open; they are left out, and said.
    if (long rc = WineKeys(agent, hive, below, out); rc != 0 && agent.error().empty())
      std::fprintf(stderr, "zrvdevice: warning: %s\\%s left out (error %ld)\n",
                   std::string(regfile::HiveFullName(hive)).c_str(), ToUtf8(below).c_str(), rc);
    else if (rc != 0)
      return rc;
  }
  return 0;
}

int Export(Context& ctx, const RegArgs& a) {
  std::vector<std::string> args = a.exportArgs;
  std::string file = "-";
  std::vector<std::pair<HKEY, std::u16string>> roots;  // hive, folded path
  if (!args.empty() && (args.size() == 2 || LooksLikeKey(args[0]))) {
    KeyArg key;
    std::u16string folded;
    std::string why;
    if (ctx.IsWine() && !ParseKeyArg(args[0], &key, &why)) return ctx.Fail(why);
    if (!ctx.IsWine() && !FindKey(ctx, args[0], &key, &folded)) return ctx.exit;
    roots.emplace_back(key.hive, ctx.IsWine() ? key.path : folded);
    args.erase(args.begin());
  } else {
    roots = {{HKEY_CURRENT_USER, u""}, {HKEY_LOCAL_MACHINE, u""}};
  }
  if (!args.empty()) file = args[0];
  host::Store* store = ctx.OpenStore();
  if (!store) return ctx.exit;
  std::vector<regfile::Key> keys;
  if (ctx.IsWine()) {
    wine::Agent* agent = ctx.OpenAgent();
    if (!agent) return ctx.exit;
    for (const auto& [hive, path] : roots) {
      long rc = WineKeys(*agent, hive, path, &keys);
      if (rc == ERROR_FILE_NOT_FOUND) return WineMissingKey(ctx, a.exportArgs[0]);
      if (rc != 0) return ctx.Fail("cannot read the registry: " + agent->error());
    }
    roots.clear();
  }
  for (const auto& root : roots) {
    HKEY hive = root.first;  // not a structured binding: the lambda below captures it
    const std::u16string& folded = root.second;
    KeyIndex index(*store, hive);
    index.Walk(folded, [&](const std::u16string& f) {
      regfile::Key k{hive, f.empty() ? f : index.Spelled(f), {}};
      if (auto id = store->FindKey(static_cast<DWORD>(hive), f)) k.values = store->ListValues(*id);
      // A key that only holds sub keys is implied by them: importing a key
      // makes the keys above it.
      if (!k.values.empty() || (!f.empty() && index.Children(f).empty()))
        keys.push_back(std::move(k));
    });
  }
  std::string text = regfile::Format(keys);
  std::string why;
  if (!WriteWhole(file, a.utf16 ? regfile::ToUtf16File(text) : text, &why)) return ctx.Fail(why);
  return 0;
}

void WarnOfTypes(const std::string& file, const regfile::Parsed& parsed) {
  for (const regfile::Change& c : parsed.changes) {
    if (c.kind != regfile::Change::Kind::kSetValue) continue;
    std::string warning = TypeWarning(c.hive, c.path, c.name, c.type);
    if (!warning.empty())
      std::fprintf(stderr, "%s:%d: warning: %s\n", file.c_str(), c.line, warning.c_str());
  }
}

// A whole file's changes through the agent, in the file's order. Wine's
// registry has no transaction: a file is checked whole before its first
// change, and a call that fails after that stops the import and says how far
// it got.
bool WineImport(Context& ctx, const std::string& file, const regfile::Parsed& parsed) {
  if (!ctx.OpenStore()) return false;
  wine::Agent* agent = ctx.OpenAgent();
  if (!agent) return false;
  for (const regfile::Change& c : parsed.changes) {
    using K = regfile::Change::Kind;
    long rc = 0;
    switch (c.kind) {
      case K::kCreateKey: rc = agent->CreateKey(c.hive, c.path); break;
      case K::kDeleteKey: rc = agent->DeleteKey(c.hive, c.path); break;
      case K::kSetValue: rc = agent->Set(c.hive, c.path, c.name, c.type, c.data); break;
      case K::kDeleteValue: rc = agent->DeleteValue(c.hive, c.path, c.name); break;
    }
    if (rc == 0 || rc == ERROR_FILE_NOT_FOUND) continue;  // gone either way
    std::string why = agent->error().empty() ? "error " + std::to_string(rc) : agent->error();
    ctx.Fail(file + ":" + std::to_string(c.line) + ": " + why +
             (&c == &parsed.changes.front() ? "; nothing imported"
                                            : "; the lines before it are imported"));
    return false;
  }
  return true;
}

int Import(Context& ctx, const RegArgs& a) {
  const std::string& file = a.value;
  std::string bytes;
  if (file == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) return ctx.Fail("cannot read " + file);
    std::ostringstream all;
    all << in.rdbuf();
    bytes = all.str();
  }
  regfile::Parsed parsed = regfile::Parse(bytes);
  for (const regfile::Error& e : parsed.errors)
    std::fprintf(stderr, "%s:%d: %s\n", file.c_str(), e.line, e.message.c_str());
  if (!parsed.errors.empty()) return ctx.Fail("nothing imported from " + file);
  if (ctx.IsWine()) {
    if (!WineImport(ctx, file, parsed)) return ctx.exit;
    WarnOfTypes(file, parsed);
    return 0;
  }
  host::Registry* reg = ctx.OpenRegistry();
  if (!reg) return ctx.exit;
  std::string failed;
  bool done = reg->store().Batch([&] {
    for (const regfile::Change& c : parsed.changes) {
      using K = regfile::Change::Kind;
      LONG rc = ERROR_SUCCESS;
      switch (c.kind) {
        case K::kCreateKey: rc = reg->CreateKey(c.hive, c.path); break;
        case K::kDeleteKey: rc = reg->DeleteKey(c.hive, c.path); break;
        case K::kSetValue: rc = reg->SetValue(c.hive, c.path, c.name, c.type, c.data); break;
        case K::kDeleteValue: rc = reg->DeleteValue(c.hive, c.path, c.name); break;
      }
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {  // gone either way
        failed = file + ":" + std::to_string(c.line) + ": " + reg->store().LastError();
        return false;
      }
    }
    return true;
  });
  if (!done)
    return ctx.Fail("nothing imported from " + file + ": " +
                    (failed.empty() ? reg->store().LastError() : failed));
  WarnOfTypes(file, parsed);
  return 0;
}

}  // namespace

void AddRegCommands(cli::App& app, Context& ctx) {
  cli::App* reg = app.add_subcommand("reg", "read and write the device's registry");
  reg->require_subcommand(1);
  auto args = std::make_shared<RegArgs>();
  const char* keyHelp = "key with its hive: HKCU\\SOFTWARE\\HTC\\Manila, HKLM\\System\\State\\Phone";

  cli::App* set = reg->add_subcommand(
      "set", "write a value, creating missing keys: KEY NAME dword N | sz TEXT | binary HEX");
  set->add_option("KEY", args->key, keyHelp)->required();
  set->add_option("NAME", args->name, "value name")->required();
  set->add_option("TYPE", args->type, "dword, sz or binary (or REG_DWORD, REG_SZ, REG_BINARY)")
      ->required();
  set->add_option("VALUE", args->value, "the number (0x for hex), text or hex bytes")->required();
  set->callback([&ctx, args] { Set(ctx, *args); });

  cli::App* get = reg->add_subcommand(
      "get", "print a value: dword as unsigned decimal, sz as text, binary as lowercase hex; "
             "a missing value prints nothing and exits 1");
  get->add_option("KEY", args->key, keyHelp)->required();
  get->add_option("NAME", args->name, "value name")->required();
  get->add_flag("--json", args->json, "as a JSON object: name, type, value");
  get->callback([&ctx, args] { Get(ctx, *args); });

  cli::App* del = reg->add_subcommand("del", "delete a value, or a key with all below it");
  del->add_option("KEY", args->key, keyHelp)->required();
  cli::Option* delName = del->add_option("NAME", args->name, "value name (none: the key)");
  del->callback([&ctx, args, delName] { Del(ctx, *args, delName->count() > 0); });

  cli::App* list = reg->add_subcommand(
      "list", "list a key: its values as NAME<TAB>TYPE<TAB>VALUE, then its sub keys as NAME\\");
  list->add_option("KEY", args->key, keyHelp)->required();
  list->add_flag("-r,--recursive", args->recursive,
                 "the whole tree: each key below as PATH\\, followed by its values");
  list->add_flag("--json", args->json, "as a JSON object: key, values, keys");
  list->callback([&ctx, args] { List(ctx, *args); });

  cli::App* exp = reg->add_subcommand(
      "export", "write a key with all below it (no KEY: the whole registry) as a registry "
                "file (\"Windows Registry Editor Version 5.00\") to FILE, or to stdout");
  exp->add_option("ARGS", args->exportArgs, "[KEY] [FILE]")->expected(0, 2);
  exp->add_flag("--utf16", args->utf16,
                "UTF-16LE with a byte order mark and CRLF, as the registry editor writes");
  exp->callback([&ctx, args] { Export(ctx, *args); });

  cli::App* imp = reg->add_subcommand(
      "import", "apply a registry file (version 5.00 or REGEDIT4, UTF-8 or UTF-16): all of it, "
                "or, when a line is wrong, nothing (each wrong line reported as FILE:LINE)");
  imp->add_option("FILE", args->value, "the file; - for stdin")->required();
  imp->callback([&ctx, args] { Import(ctx, *args); });
}

}  // namespace zrv::device
