// zrvdevice reg import: a registry file of any bytes is read, and when it is
// whole, imported into a store as the command does it (all in one batch).
// Then the store is exported and the export imported into a second store:
// both must hold the very same keys and values, byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "device/formats/regfile.h"
#include "shared/posix/registry.h"
#include "shared/posix/store.h"

namespace zrv {
namespace {

using device::regfile::Change;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Import(host::Store& store, const std::vector<Change>& changes) {
  host::Registry reg(store);
  bool done = store.Batch([&] {
    for (const Change& c : changes) {
      LONG rc = ERROR_SUCCESS;
      switch (c.kind) {
        case Change::Kind::kCreateKey: rc = reg.CreateKey(c.hive, c.path); break;
        case Change::Kind::kDeleteKey: rc = reg.DeleteKey(c.hive, c.path); break;
        case Change::Kind::kSetValue: rc = reg.SetValue(c.hive, c.path, c.name, c.type, c.data); break;
        case Change::Kind::kDeleteValue: rc = reg.DeleteValue(c.hive, c.path, c.name); break;
      }
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return false;
    }
    return true;
  });
  (void)done;  // a refused import changes nothing; the round trip below holds either way
}

const HKEY kHives[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};

// Every key of the store with its values, the hives' own included.
std::vector<device::regfile::Key> Contents(host::Store& store) {
  std::vector<device::regfile::Key> keys;
  for (HKEY hive : kHives) {
    std::vector<std::u16string> paths{u""};
    for (const host::KeyName& k : store.Keys(static_cast<DWORD>(hive))) paths.push_back(k.folded);
    for (const std::u16string& path : paths) {
      auto id = store.FindKey(static_cast<DWORD>(hive), path);
      Check(id.has_value() || path.empty());
      device::regfile::Key key{hive, path, {}};
      if (id) key.values = store.ListValues(*id);
      if (!path.empty() || !key.values.empty()) keys.push_back(std::move(key));
    }
  }
  return keys;
}

bool Same(host::Store& a, host::Store& b) {
  for (const device::regfile::Key& k : Contents(a)) {
    auto id = b.FindKey(static_cast<DWORD>(k.hive), k.path);
    if (!id) return false;
    std::vector<host::StoredValue> theirs = b.ListValues(*id);
    if (theirs.size() != k.values.size()) return false;
    for (const host::StoredValue& v : k.values) {
      auto w = b.GetValue(*id, v.name);
      if (!w || w->name != v.name || w->type != v.type || w->data != v.data) return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace zrv

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zrv;
  namespace regfile = device::regfile;
  regfile::Parsed parsed =
      regfile::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.errors.empty()) return 0;
  auto first = host::Store::OpenMemory();
  Import(*first, parsed.changes);

  for (bool utf16 : {false, true}) {
    std::string text = regfile::Format(Contents(*first));
    regfile::Parsed again = regfile::Parse(utf16 ? regfile::ToUtf16File(text) : text);
    Check(again.errors.empty());
    auto second = host::Store::OpenMemory();
    Import(*second, again.changes);
    Check(Same(*first, *second) && Same(*second, *first));
  }
  return 0;
}
