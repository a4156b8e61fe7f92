#include "shared/posix/registry.h"

#include <cstring>

#include "shared/text.h"

namespace zrv::host {

// A damaged store is never taken for a missing key or value.
LONG Registry::Fault(LONG code) const {
  if (store_.Damaged()) return ERROR_BADDB;
  if (code == ERROR_WRITE_FAULT && store_.ReadOnly()) return ERROR_ACCESS_DENIED;
  return code;
}

// To the caller, writing the same type and bytes again is a write like any other.
LONG Registry::ResultOf(WriteResult r) const {
  switch (r) {
    case WriteResult::kChanged:
    case WriteResult::kUnchanged: return ERROR_SUCCESS;
    case WriteResult::kNoKey: return Fault(ERROR_KEY_DELETED);
    case WriteResult::kFailed: break;
  }
  return Fault(ERROR_WRITE_FAULT);
}

Registry::Registry(Store& store, Clock now) : store_(store), now_(std::move(now)) {
  // The hives are never deleted; a store made before it had HKEY_CLASSES_ROOT
  // and HKEY_USERS gets them at their first write.
  for (HKEY hive : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS})
    hives_[hive - HKEY_CLASSES_ROOT] = store_.FindKey(static_cast<DWORD>(hive), u"").value_or(-1);
}

bool Registry::IsHive(HKEY hive) { return hive == HKEY_CURRENT_USER || hive == HKEY_LOCAL_MACHINE; }

namespace {

bool IsRoot(HKEY key) { return key >= HKEY_CLASSES_ROOT && key <= HKEY_USERS; }

bool IsString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A name ends at its first NUL, as the platform's zero-terminated names do.
std::u16string_view UpToNul(std::u16string_view s) {
  std::size_t nul = s.find(u'\0');
  return nul == std::u16string_view::npos ? s : s.substr(0, nul);
}

constexpr std::size_t kMaxValueName = 16383;

// A sub key as Win32 walks it, appended to `path` (folded): one separator or
// more between components, any number at the end; none at the start.
LONG AppendSubKey(std::u16string_view subKey, std::u16string* path) {
  if (subKey.empty()) return ERROR_SUCCESS;
  if (subKey[0] == u'\\') return ERROR_BAD_PATHNAME;
  std::u16string folded = FoldName(subKey);  // folding keeps every "\"
  std::size_t w = 1;
  for (std::size_t r = 1; r < folded.size(); ++r)
    if (folded[r] != u'\\' || folded[w - 1] != u'\\') folded[w++] = folded[r];
  if (folded[w - 1] == u'\\') --w;
  folded.resize(w);
  if (path->empty()) {
    *path = std::move(folded);
  } else {
    *path += u'\\';
    *path += folded;
  }
  return ERROR_SUCCESS;
}

}  // namespace

template <typename Use>
bool Registry::WithKey(HKEY key, Use use) {
  if (IsRoot(key)) {
    std::atomic<std::int64_t>& id = hives_[key - HKEY_CLASSES_ROOT];
    if (id < 0) id = store_.FindKey(static_cast<DWORD>(key), u"").value_or(-1);
    use(OpenKey{static_cast<DWORD>(key), u"", id.load()});
    return true;
  }
  std::lock_guard lock(mutex_);
  auto it = handles_.find(key);
  if (it == handles_.end()) return false;
  use(it->second);
  return true;
}

bool Registry::Lookup(HKEY key, OpenKey* out) {
  return WithKey(key, [out](const OpenKey& k) { *out = k; });
}

bool Registry::KeyId(HKEY key, std::int64_t* id) {
  return WithKey(key, [id](const OpenKey& k) { *id = k.id; });
}

// A key's id that is not in the store: the key was deleted under its handle
// (ids are never used again), or a hive has never been written.
LONG Registry::Missing(HKEY key, std::int64_t id, LONG otherwise) {
  if (!IsRoot(key) && !store_.KeyExists(id)) return Fault(ERROR_KEY_DELETED);
  return Fault(otherwise);
}

LONG Registry::RegOpenKeyExW(HKEY hive, std::u16string_view subKey, DWORD options, DWORD sam,
                             HKEY* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  subKey = UpToNul(subKey);
  if (!subKey.empty() && subKey[0] == u'\\') subKey.remove_prefix(1);  // the phone's own rule
  if (subKey.empty() && IsRoot(hive)) {
    *out = hive;
    return ERROR_SUCCESS;
  }
  *out = 0;
  OpenKey base;
  if (!Lookup(hive, &base)) return ERROR_INVALID_HANDLE;
  std::u16string path = std::move(base.path);
  if (LONG rc = AppendSubKey(subKey, &path)) return rc;
  std::optional<std::int64_t> id = store_.FindKey(base.hive, path);
  // Below a deleted key nothing opens, not even a key of the same path made since.
  if (!IsRoot(hive) && !store_.KeyExists(base.id)) return Fault(ERROR_KEY_DELETED);
  if (!id) return Fault(ERROR_FILE_NOT_FOUND);
  std::lock_guard lock(mutex_);
  HKEY handle = next_++;
  handles_[handle] = OpenKey{base.hive, std::move(path), *id};
  *out = handle;
  return ERROR_SUCCESS;
}

LONG Registry::RegQueryValueExW(HKEY key, std::u16string_view name, DWORD* type, BYTE* data,
                                DWORD* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  // A name Win32 cannot hold is found nowhere, whatever the handle but NULL.
  name = UpToNul(name);
  if (name.size() > kMaxValueName) return key ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_HANDLE;
  std::int64_t id;
  if (!KeyId(key, &id)) return ERROR_INVALID_HANDLE;
  const DWORD given = size ? *size : 0;  // read first: type and size may share a DWORD
  DWORD storedType;
  thread_local std::vector<BYTE> stored;  // its room kept from one query to the next
  if (!store_.ReadValue(id, name, &storedType, &stored)) return Missing(key, id, ERROR_FILE_NOT_FOUND);
  const DWORD needed = static_cast<DWORD>(stored.size());
  if (type) *type = storedType;
  if (!size) return ERROR_SUCCESS;
  *size = needed;
  if (!data) return ERROR_SUCCESS;
  if (given < needed) return ERROR_MORE_DATA;
  if (needed) std::memcpy(data, stored.data(), needed);
  // A text stored without its terminator gets one after it where the buffer
  // has room (not counted in the size), as Win32 does.
  if (IsString(storedType) && needed >= 2 && given - needed >= 2 &&
      (data[needed - 2] || data[needed - 1]))
    data[needed] = data[needed + 1] = 0;
  return ERROR_SUCCESS;
}

LONG Registry::RegSetValueExW(HKEY key, std::u16string_view name, DWORD reserved, DWORD type,
                              const BYTE* data, DWORD size) {
  // Win32's own test, before the handle's: nothing in the lowest 64 KiB is data.
  if ((data && (reinterpret_cast<std::uintptr_t>(data) >> 16) == 0) || (!data && size))
    return ERROR_NOACCESS;
  // Win32 also looks at the two bytes past the size for a forgotten
  // terminator; the caller's buffer may end at the size, so nothing past it
  // is read here.
  name = UpToNul(name);
  if (name.size() > kMaxValueName) return key ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE;
  std::int64_t id;
  if (!KeyId(key, &id)) return ERROR_INVALID_HANDLE;
  if (id < 0) {  // a hive the store was made without
    std::optional<std::int64_t> made = store_.CreateKey(static_cast<DWORD>(key), u"");
    if (!made) return Fault(ERROR_WRITE_FAULT);
    id = *made;
  }
  std::span<const BYTE> bytes(data, data ? size : 0);
  WriteResult r = store_.SetValue(id, name, type, bytes, now_);
  return r == WriteResult::kNoKey ? Missing(key, id, ERROR_KEY_DELETED) : ResultOf(r);
}

LONG Registry::RegFlushKey(HKEY key) {
  std::int64_t id;
  if (!KeyId(key, &id)) return ERROR_INVALID_HANDLE;
  if (!IsRoot(key) && !store_.KeyExists(id)) return Fault(ERROR_KEY_DELETED);
  return store_.Flush() ? ERROR_SUCCESS : Fault(ERROR_WRITE_FAULT);
}

LONG Registry::RegCloseKey(HKEY key) {
  if (key >= HKEY_CLASSES_ROOT) return ERROR_SUCCESS;  // Win32's predefined handles
  std::lock_guard lock(mutex_);
  return handles_.erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

HRESULT Registry::RegistryNotifyApp(HKEY hive, std::u16string_view subKey,
                                    std::u16string_view valueName, std::u16string_view name,
                                    std::u16string_view app, std::u16string_view windowClass,
                                    std::u16string_view windowName, UINT msg, DWORD flags,
                                    const void* condition) {
  std::u16string folded;
  if (name.empty() || app.empty() || !IsHive(hive) || !NormalizeKeyPath(subKey, &folded))
    return E_INVALIDARG;
  Notification n{ToUtf8(name), static_cast<DWORD>(hive), std::u16string(subKey),
                 std::u16string(valueName), ToUtf8(app)};
  auto exists = [&] { return store_.HasNotification(n.name); };
  if (exists()) return E_ALREADY_EXISTS;
  if (store_.AddNotification(n)) return S_OK;
  return exists() ? E_ALREADY_EXISTS : E_FAIL;  // another process may have won the race
}

HRESULT Registry::RegistryStopNotification(std::u16string_view name) {
  store_.RemoveNotification(ToUtf8(name));
  return S_OK;
}

BOOL Registry::CeRunAppAtTime(std::u16string_view app, const SYSTEMTIME* time) {
  if (app.empty()) return 0;
  if (!time) {
    store_.RemoveTimedStart(ToUtf8(app));
    return 1;
  }
  LocalMs at;
  if (!FromSystemTime(*time, &at)) return 0;
  return store_.SetTimedStart({ToUtf8(app), at}) ? 1 : 0;
}

BOOL Registry::CeRunAppAtEvent(std::u16string_view app, LONG event) {
  if (app.empty() || event < 0) return 0;
  if (event == NOTIFICATION_EVENT_NONE) {
    store_.RemoveEventStarts(ToUtf8(app));
    return 1;
  }
  return store_.AddEventStart({ToUtf8(app), event}) ? 1 : 0;
}

// --- The device's side ---

LONG Registry::CreateKey(HKEY hive, std::u16string_view path) {
  std::u16string folded;
  if (!IsHive(hive) || !NormalizeKeyPath(path, &folded)) return ERROR_INVALID_PARAMETER;
  return store_.CreateKey(static_cast<DWORD>(hive), path) ? ERROR_SUCCESS : Fault(ERROR_WRITE_FAULT);
}

LONG Registry::SetValue(HKEY hive, std::u16string_view path, std::u16string_view name, DWORD type,
                        std::span<const BYTE> data) {
  std::u16string folded;
  if (!IsHive(hive) || !NormalizeKeyPath(path, &folded)) return ERROR_INVALID_PARAMETER;
  std::optional<std::int64_t> id = store_.CreateKey(static_cast<DWORD>(hive), path);
  if (!id) return Fault(ERROR_WRITE_FAULT);
  return ResultOf(store_.SetValue(*id, name, type, data, now_));
}

namespace {
// The key's id, or nothing when the path is bad or the key missing.
std::optional<std::int64_t> FindPath(Store& store, HKEY hive, std::u16string_view path) {
  std::u16string folded;
  if (!Registry::IsHive(hive) || !NormalizeKeyPath(path, &folded)) return std::nullopt;
  return store.FindKey(static_cast<DWORD>(hive), folded);
}
}  // namespace

LONG Registry::GetValue(HKEY hive, std::u16string_view path, std::u16string_view name,
                        StoredValue* out) {
  std::optional<std::int64_t> id = FindPath(store_, hive, path);
  if (!id) return Fault(ERROR_FILE_NOT_FOUND);
  std::optional<StoredValue> v = store_.GetValue(*id, name);
  if (!v) return Fault(ERROR_FILE_NOT_FOUND);
  *out = std::move(*v);
  return ERROR_SUCCESS;
}

LONG Registry::DeleteValue(HKEY hive, std::u16string_view path, std::u16string_view name) {
  std::optional<std::int64_t> id = FindPath(store_, hive, path);
  if (store_.ReadOnly()) return ERROR_ACCESS_DENIED;
  if (!id) return Fault(ERROR_FILE_NOT_FOUND);
  if (store_.DeleteValue(*id, name)) return ERROR_SUCCESS;
  return Fault(store_.GetValue(*id, name) ? ERROR_WRITE_FAULT : ERROR_FILE_NOT_FOUND);
}

LONG Registry::DeleteKey(HKEY hive, std::u16string_view path) {
  std::u16string folded;
  if (!IsHive(hive) || !NormalizeKeyPath(path, &folded) || folded.empty())
    return ERROR_INVALID_PARAMETER;
  if (store_.ReadOnly()) return ERROR_ACCESS_DENIED;
  if (store_.DeleteKey(static_cast<DWORD>(hive), folded)) return ERROR_SUCCESS;
  // A key still there was not deleted: a write that failed, never "not found".
  return Fault(store_.FindKey(static_cast<DWORD>(hive), folded) ? ERROR_WRITE_FAULT
                                                                : ERROR_FILE_NOT_FOUND);
}

LONG Registry::ListValues(HKEY hive, std::u16string_view path, std::vector<StoredValue>* out) {
  std::optional<std::int64_t> id = FindPath(store_, hive, path);
  if (!id) return Fault(ERROR_FILE_NOT_FOUND);
  *out = store_.ListValues(*id);
  return store_.Damaged() ? ERROR_BADDB : ERROR_SUCCESS;
}

}  // namespace zrv::host
