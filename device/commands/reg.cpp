// reg set | get | del | list | export | import: the registry as the home tab
// and the device's drivers write it, and as people keep it in registry files.
// Writes go through the same path as the tools' writes, so they fire
// notifications as those do.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include "device/formats/report.h"
#include "device/commands/commands.h"
#include "device/access/device_access.h"
#include "device/formats/regfile.h"
#include "shared/text.h"

namespace zrv::device {

namespace {

using Json = nlohmann::ordered_json;

// The arguments of all the reg subcommands in one record. Each subcommand fills only the fields it
// has options for, and import keeps its file name in value.
struct RegArgs {
  std::string key, name, type, value;
  std::vector<std::string> exportArgs;
  bool recursive = false, json = false, utf16 = false;
};

void PrintJson(const Json& j) {
  // The replace handler writes a replacement character for bytes that are not valid UTF-8. The
  // library's default handler would throw instead, and the whole listing would be lost to one odd
  // name.
  std::printf("%s\n", j.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

// Tabs, line breaks and other control characters made visible, so that a
// listing keeps one entry a line and its tabs between the fields.
std::string Visible(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass the test
    // for being below 0x20. As unsigned they stay above 0x7F and are copied unchanged.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      // Two hex digits after \x: an escape character (27) becomes \x1b, four characters and the
      // closing zero in a buffer of eight. A backslash in the text is not doubled, so the result
      // is for reading and cannot be turned back reliably.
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
  // A dword goes out as a JSON number, anything else as the text FormatValue made. The dereference
  // is unchecked: it relies on FormatValue answering "dword" only for data that DwordOf can read.
  if (type == "dword") j["value"] = *DwordOf(v.data);
  else j["value"] = text;
  return j;
}

// The exit code is stored in ctx as well as returned, because the subcommand callbacks drop the
// return value.
int MissingKey(Context& ctx, const std::string& arg) {
  PrintError("no such key " + arg);
  return ctx.exit = kExitMissing;
}

// Why a call failed: the device's own words, else its result code.
std::string Why(DeviceAccess& device, LONG rc) {
  std::string error = device.LastError();
  return error.empty() ? "error " + std::to_string(rc) : error;
}

// Every argument is parsed before the device is opened, so a bad key, name or value ends the
// command without touching the device.
int Set(Context& ctx, const RegArgs& a) {
  KeyArg key;
  std::string why;
  std::u16string name;
  if (!ParseKeyArg(a.key, &key, &why)) return ctx.Fail(why);
  if (!ArgText(a.name, &name)) return ctx.Fail("bad value name: not UTF-8");
  DWORD type;
  std::vector<BYTE> data;
  if (!ParseTypedValue(a.type, a.value, &type, &data, &why)) return ctx.Fail(why);
  DeviceAccess* device = ctx.OpenDevice();
  if (!device) return ctx.exit;
  if (LONG rc = device->SetValue(key.hive, key.path, name, type, data); rc != ERROR_SUCCESS)
    return ctx.Fail("cannot write " + a.key + " " + a.name + ": " + Why(*device, rc));
  // Allowed: the tools must cope with whatever the tab or a user writes.
  std::string warning = TypeWarning(key.hive, key.path, name, type);
  // The value is already written at this point; the warning does not change the result, which
  // stays 0.
  if (!warning.empty()) PrintWarning(warning);
  return 0;
}

int Get(Context& ctx, const RegArgs& a) {
  KeyArg key;
  std::string why;
  std::u16string name;
  if (!ArgText(a.name, &name)) return ctx.Fail("bad value name: not UTF-8");
  if (!ParseKeyArg(a.key, &key, &why)) return ctx.Fail(why);
  DeviceAccess* device = ctx.OpenDevice();
  if (!device) return ctx.exit;
  host::StoredValue v;
  LONG rc = device->GetValue(key.hive, key.path, name, &v);
  if (rc == ERROR_FILE_NOT_FOUND) {
    // The same result code stands for a missing value and a missing key. Listing the key's sub
    // keys tells them apart: a missing key gets an error message, while a missing value prints
    // nothing and only sets the exit code.
    std::vector<std::u16string> keys;
    if (device->ListKeys(key.hive, key.path, &keys) == ERROR_FILE_NOT_FOUND)
      return MissingKey(ctx, a.key);
    return ctx.exit = kExitMissing;
  }
  if (rc != ERROR_SUCCESS)
    return ctx.Fail("cannot read " + a.key + " " + a.name + ": " + Why(*device, rc));
  // The query answers under the name as asked; JSON names the value as stored.
  std::vector<host::StoredValue> all;
  // Names are compared folded, so asking for "volume" can find a value stored as "Volume", and
  // JSON then shows "Volume". If this listing fails, the value is still printed, under the name
  // the query gave.
  if (a.json && device->ListValues(key.hive, key.path, &all) == ERROR_SUCCESS)
    for (const host::StoredValue& stored : all)
      if (host::FoldName(stored.name) == host::FoldName(name)) v.name = stored.name;
  if (a.json) PrintJson(ValueJson(v));
  else std::printf("%s\n", FormatValue(v).c_str());
  return 0;
}

// hasName says whether NAME was on the command line, not whether it is empty. An empty NAME
// therefore addresses a value with an empty name, and is never mistaken for a request to delete
// the whole key.
int Del(Context& ctx, const RegArgs& a, bool hasName) {
  KeyArg key;
  std::string why;
  std::u16string name;
  if (!ParseKeyArg(a.key, &key, &why)) return ctx.Fail(why);
  if (hasName && !ArgText(a.name, &name)) return ctx.Fail("bad value name: not UTF-8");
  // Only the deletion of the hive itself is refused. With a NAME, an empty path is let through and
  // means a value directly in the hive.
  if (!hasName && key.path.empty()) return ctx.Fail("a hive cannot be deleted");
  DeviceAccess* device = ctx.OpenDevice();
  if (!device) return ctx.exit;
  LONG rc = hasName ? device->DeleteValue(key.hive, key.path, name)
                    : device->DeleteKey(key.hive, key.path);
  if (rc == ERROR_FILE_NOT_FOUND) {
    PrintError(std::string("no such ") + (hasName ? "value" : "key"));
    return ctx.exit = kExitMissing;
  }
  if (rc != ERROR_SUCCESS) return ctx.Fail("cannot delete: " + Why(*device, rc));
  return 0;
}

// Values, then sub keys (all below them with -r).
int List(Context& ctx, const RegArgs& a) {
  KeyArg key;
  std::string why;
  if (!ParseKeyArg(a.key, &key, &why)) return ctx.Fail(why);
  DeviceAccess* device = ctx.OpenDevice();
  if (!device) return ctx.exit;
  // The values lambda returns a list even when its call fails and leaves the result code here.
  // Both output forms must look at it after their last use of the lambda and before they print.
  LONG failed = ERROR_SUCCESS;
  auto values = [&](const std::u16string& path) {
    std::vector<host::StoredValue> out;
    if (LONG rc = device->ListValues(key.hive, path, &out); rc != ERROR_SUCCESS) failed = rc;
    return out;
  };
  // This call is made with -r too: it is what tells a missing key from other failures. Its names
  // are used only by the listing without -r.
  std::vector<std::u16string> top;
  if (LONG rc = device->ListKeys(key.hive, key.path, &top); rc == ERROR_FILE_NOT_FOUND)
    return MissingKey(ctx, a.key);
  else if (rc != ERROR_SUCCESS)
    return ctx.Fail("cannot list " + a.key + ": " + Why(*device, rc));
  // With -r the whole tree is read at once: a walk key by key finds each
  // key from its hive again, and costs the cube of the depth.
  std::vector<DeviceAccess::TreeKey> tree;
  if (a.recursive) {
    if (LONG rc = device->ListTree(key.hive, key.path, &tree); rc != ERROR_SUCCESS)
      return ctx.Fail("cannot list " + a.key + ": " + Why(*device, rc));
    // One key that cannot be read fails the whole recursive listing. Export is more lenient: Keys
    // warns about such a key and goes on.
    for (const auto& k : tree)
      if (k.error) return ctx.Fail("cannot list " + a.key + ": " + Why(*device, k.error));
  }
  // A key's path below the key listed.
  auto relative = [&](const DeviceAccess::TreeKey& k) {
    // The first tree entry is the listed key itself. With SOFTWARE\HTC listed (12 characters),
    // SOFTWARE\HTC\Manila is cut from position 13 and gives Manila. A listed hive has an empty
    // path, so there is no separator to skip.
    std::size_t listed = tree.front().path.size();
    return k.path.substr(listed == 0 ? 0 : listed + 1);
  };
  if (a.json) {
    auto node = [&](const std::u16string& name, const std::vector<host::StoredValue>& vs) {
      Json j;
      j["name"] = ToUtf8(name);
      j["values"] = Json::array();
      for (const auto& v : vs) j["values"].push_back(ValueJson(v));
      j["keys"] = Json::array();
      return j;
    };
    // The top node is built like the others, then its empty name is swapped for the key as the
    // user typed it.
    Json j = node(u"", a.recursive ? tree.front().values : values(key.path));
    j.erase("name");
    j["key"] = a.key;
    if (a.recursive) {
      // Parents come first: each key goes below the last key one level up.
      std::vector<Json*> chain{&j};
      for (std::size_t i = 1; i < tree.size(); ++i) {
        const auto& k = tree[i];
        // The chain holds the path of open nodes from the top down. For a key of depth 2 it is cut
        // to two entries, so its last one is the parent at depth 1. The cut also drops pointers to
        // earlier siblings, which the push_back below may move in memory; keeping one past this
        // line would leave it dangling.
        chain.resize(static_cast<std::size_t>(k.depth));
        std::u16string_view p = k.path;
        Json& keys = (*chain.back())["keys"];
        // The last part of the path is the name: SOFTWARE\HTC gives HTC. Without a backslash rfind
        // returns npos, and npos + 1 wraps to 0, so the whole path is kept.
        keys.push_back(node(std::u16string(p.substr(p.rfind(u'\\') + 1)), k.values));
        chain.push_back(&keys.back());
      }
    } else {
      for (const std::u16string& child : top) j["keys"].push_back({{"name", ToUtf8(child)}});
    }
    if (failed != ERROR_SUCCESS)
      return ctx.Fail("cannot list " + a.key + ": " + Why(*device, failed));
    PrintJson(j);
    return 0;
  }
  // The listing is collected here and printed at the end, so a failed read gives an error and no
  // partial output.
  std::string out;
  auto printValues = [&](const std::vector<host::StoredValue>& vs) {
    for (const auto& v : vs) {
      std::string type;
      std::string text = ListedValue(v, &type);
      out += Visible(ListedName(v.name)) + "\t" + type + "\t" + Visible(text) + "\n";
    }
  };
  if (a.recursive) {
    printValues(tree.front().values);
    for (std::size_t i = 1; i < tree.size(); ++i) {
      // The backslash at the end marks a line as a key. It is added after Visible, and the values
      // of that key follow until the next such line.
      out += Visible(ToUtf8(relative(tree[i]))) + "\\\n";
      printValues(tree[i].values);
    }
  } else {
    printValues(values(key.path));
    for (const std::u16string& child : top) out += Visible(ToUtf8(child)) + "\\\n";
  }
  if (failed != ERROR_SUCCESS) return ctx.Fail("cannot list " + a.key + ": " + Why(*device, failed));
  std::fputs(out.c_str(), stdout);
  return 0;
}

// Decides whether a lone export argument is a key or a file. HKCU\SOFTWARE counts as a key and
// phone.reg as a file. Only the first two letters count, so a misspelt hive still goes to
// ParseKeyArg rather than becoming a file name, and a file called hk.reg has to be given as
// ./hk.reg.
bool LooksLikeKey(const std::string& arg) {
  return arg.size() >= 2 && (arg[0] == 'H' || arg[0] == 'h') && (arg[1] == 'K' || arg[1] == 'k');
}

// Replaces FILE whole, or writes to stdout for "-". What is not a regular
// file (a pipe, a device, /dev/stdout) is written into as it is; a symbolic
// link to a regular file is refused rather than replaced by a file.
bool WriteWhole(const std::string& file, const std::string& bytes, std::string* why) {
  if (file == "-") {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    if (std::fflush(stdout) == 0) return true;
    *why = std::string("cannot write the standard output: ") + std::strerror(errno);
    return false;
  }
  struct stat link, target;
  // lstat looks at the name itself and stat at what it leads to; a difference between them reveals
  // a link. A name that does not exist fails lstat and goes on to the temporary file below.
  if (::lstat(file.c_str(), &link) == 0 && !S_ISREG(link.st_mode)) {
    if (::stat(file.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
      *why = file + " is a symbolic link; give the file it leads to (it is left as it is)";
      return false;
    }
    if (::stat(file.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      *why = file + " is a folder";
      return false;
    }
    // Without O_CREAT and O_TRUNC only something that exists is opened. A symbolic link that leads
    // nowhere fails here instead of creating its target.
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      *why = "cannot open " + file + ": " + std::strerror(errno);
      return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A pipe may take less than it is offered. If the first write of 10000 bytes takes 4096, the
      // next one starts at 4096 and offers the remaining 5904; a write interrupted by a signal is
      // simply repeated.
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno, so it is reported as a full device, and the loop ends
      // instead of spinning. The message is built before close, which could change errno.
      if (n <= 0) {
        *why = "cannot write " + file + ": " + std::strerror(n < 0 ? errno : ENOSPC);
        ::close(fd);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
      *why = "cannot write " + file + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // The new content is first written beside the target, in the same folder, so that the rename at
  // the end stays within one file system and replaces the old file in a single step.
  std::string tmp = file + ".new";
  {
    // The x mode refuses a name that already exists. A .new file left by an earlier run is removed
    // and the open tried once more; a second failure is reported.
    std::FILE* out = std::fopen(tmp.c_str(), "wbx");
    if (!out && errno == EEXIST) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      out = std::fopen(tmp.c_str(), "wbx");
    }
    if (!out) {
      *why = "cannot write " + tmp + ": " + std::strerror(errno);
      return false;
    }
    // The data is forced to disk before the rename. Otherwise a crash could leave the final name
    // on a file whose content was never stored.
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() &&
              std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
    int err = errno;
    // fclose stands first so that it runs even when an earlier step failed; the other order would
    // leak the stream. errno was saved above because fclose can change it.
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      *why = "cannot write " + file + ": " + std::strerror(err ? err : errno) +
             "; it is left as it was";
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

// The keys below hive\path in the order export writes them, parents first.
LONG Keys(DeviceAccess& device, HKEY hive, const std::u16string& path,
          std::vector<regfile::Key>* out) {
  std::vector<DeviceAccess::TreeKey> tree;
  if (LONG rc = device.ListTree(hive, path, &tree)) return rc;
  // The entries are taken by reference and not const, since paths and values are moved out of
  // them. A key with neither values nor sub keys is kept, or an import would not recreate it; an
  // empty hive root is not.
  for (DeviceAccess::TreeKey& k : tree) {
    // Wine keeps keys of its own that no program may open; they are left out, and said.
    if (k.error) {
      PrintWarning(std::string(regfile::HiveFullName(hive)) + "\\" + ToUtf8(k.path) +
                   " left out (error " + std::to_string(k.error) + ")");
      continue;
    }
    // A key that only holds sub keys is implied by them: importing a key makes
    // the keys above it.
    if (!k.values.empty() || (!k.path.empty() && !k.hasKeys))
      out->push_back({hive, std::move(k.path), std::move(k.values)});
  }
  return 0;
}

int Export(Context& ctx, const RegArgs& a) {
  // A copy, because the key is taken off the front below and whatever is left is the file. The
  // original is still needed for the message about a missing key.
  std::vector<std::string> args = a.exportArgs;
  std::string file = "-";
  std::vector<std::pair<HKEY, std::u16string>> roots;
  // Two arguments are always KEY and FILE. One argument is a key, written to stdout, if it looks
  // like one; otherwise it is the file for the whole registry.
  if (!args.empty() && (args.size() == 2 || LooksLikeKey(args[0]))) {
    KeyArg key;
    std::string why;
    if (!ParseKeyArg(args[0], &key, &why)) return ctx.Fail(why);
    // Named as asked, the keys below it as stored (as the registry editor writes them).
    roots.emplace_back(key.hive, key.path);
    args.erase(args.begin());
  } else {
    roots = {{HKEY_CURRENT_USER, u""}, {HKEY_LOCAL_MACHINE, u""}};
  }
  if (!args.empty()) file = args[0];
  DeviceAccess* device = ctx.OpenDevice();
  if (!device) return ctx.exit;
  std::vector<regfile::Key> keys;
  // All roots are read before WriteWhole is called, so a read that fails leaves an existing file
  // as it was.
  for (const auto& [hive, path] : roots) {
    LONG rc = Keys(*device, hive, path, &keys);
    if (rc == ERROR_FILE_NOT_FOUND) return MissingKey(ctx, a.exportArgs[0]);
    if (rc != 0) return ctx.Fail("cannot read the registry: " + Why(*device, rc));
  }
  std::string text = regfile::Format(keys);
  std::string why;
  if (!WriteWhole(file, a.utf16 ? regfile::ToUtf16File(text) : text, &why)) return ctx.Fail(why);
  return 0;
}

void WarnOfTypes(const std::string& file, const regfile::Parsed& parsed) {
  for (const regfile::Change& c : parsed.changes) {
    // Only a change that sets a value carries a type to check.
    if (c.kind != regfile::Change::Kind::kSetValue) continue;
    std::string warning = TypeWarning(c.hive, c.path, c.name, c.type);
    if (!warning.empty())
      PrintWarning(warning, file + ":" + std::to_string(c.line));
  }
}

int Import(Context& ctx, const RegArgs& a) {
  const std::string& file = a.value;
  std::string bytes, why;
  if (!ReadArgFile(file, regfile::kMaxFileBytes, &bytes, &why))
    return ctx.Fail(why + "; nothing imported");
  regfile::Parsed parsed = regfile::Parse(bytes);
  // Every wrong line is reported before the import is refused, so a user can correct them all in
  // one go. The device has not been opened yet.
  for (const regfile::Error& e : parsed.errors)
    PrintError(file + ":" + std::to_string(e.line) + ": " + e.message);
  if (!parsed.errors.empty()) return ctx.Fail("nothing imported from " + file);
  DeviceAccess* device = ctx.OpenDevice();
  if (!device) return ctx.exit;
  // One event: a device with transactions takes all of the file or nothing;
  // one without (Wine's registry) has had the file checked whole before its
  // first change, and a call that fails after that stops the import there.
  std::string failed;
  // Points into parsed.changes, which must not be altered before the comparison after the event.
  const regfile::Change* stopped = nullptr;
  bool done = device->Event([&] {
    for (const regfile::Change& c : parsed.changes) {
      using K = regfile::Change::Kind;
      LONG rc = ERROR_SUCCESS;
      switch (c.kind) {
        case K::kCreateKey: rc = device->CreateKey(c.hive, c.path); break;
        case K::kDeleteKey: rc = device->DeleteKey(c.hive, c.path); break;
        case K::kSetValue: rc = device->SetValue(c.hive, c.path, c.name, c.type, c.data); break;
        case K::kDeleteValue: rc = device->DeleteValue(c.hive, c.path, c.name); break;
      }
      // Deleting something that does not exist counts as done, so a file with deletions can be
      // imported twice.
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {  // gone either way
        failed = file + ":" + std::to_string(c.line) + ": " + Why(*device, rc);
        stopped = &c;
        return false;
      }
    }
    return true;
  });
  if (!done) {
    // The text is empty when no single change failed but the event as a whole did; the device then
    // has to give the reason.
    if (failed.empty()) failed = device->LastError();
    // Nothing was kept if events are atomic or if the very first change failed. If the third
    // change fails on a device without transactions, the first two remain, and the other message
    // says so.
    if (device->EventsAreAtomic() || stopped == &parsed.changes.front())
      return ctx.Fail("nothing imported from " + file + ": " + failed);
    return ctx.Fail(failed + "; the lines before it are imported");
  }
  // Reached only after a successful import, so the warnings speak of values that are now in the
  // registry.
  WarnOfTypes(file, parsed);
  return 0;
}

}  // namespace

void AddRegCommands(cli::App& app, Context& ctx) {
  cli::App* reg = app.add_subcommand("reg", "read and write the device's registry");
  reg->require_subcommand(1);
  // The callbacks run after this function has returned. Each holds a copy of the shared pointer,
  // which keeps the arguments alive, but ctx is held by reference and must outlive the app.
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
  // The option itself is kept so that the callback can count it: an empty NAME and no NAME leave
  // the same string in args.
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
  // Both arguments are optional and land in one list, because a lone one may be either; Export
  // sorts them out.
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
