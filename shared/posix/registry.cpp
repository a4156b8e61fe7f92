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
  // The hives always exist and are never deleted.
  hkcu_ = store_.FindKey(static_cast<DWORD>(HKEY_CURRENT_USER), u"").value_or(-1);
  hklm_ = store_.FindKey(static_cast<DWORD>(HKEY_LOCAL_MACHINE), u"").value_or(-1);
}

bool Registry::IsHive(HKEY hive) { return hive == HKEY_CURRENT_USER || hive == HKEY_LOCAL_MACHINE; }

template <typename Use>
bool Registry::WithKey(HKEY key, Use use) {
  if (IsHive(key)) {
    use(OpenKey{static_cast<DWORD>(key), u"", key == HKEY_CURRENT_USER ? hkcu_ : hklm_});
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

LONG Registry::RegOpenKeyExW(HKEY hive, std::u16string_view subKey, DWORD options, DWORD sam,
                             HKEY* out) {
  if (!out) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  if (!Lookup(hive, &base)) return ERROR_INVALID_HANDLE;
  std::u16string folded;
  if (!NormalizeKeyPath(subKey, &folded)) return ERROR_FILE_NOT_FOUND;
  std::u16string path = base.path;
  if (!path.empty() && !folded.empty()) path += u'\\';
  path += folded;
  std::optional<std::int64_t> id = store_.FindKey(base.hive, path);
  if (!id) return Fault(ERROR_FILE_NOT_FOUND);
  std::lock_guard lock(mutex_);
  HKEY handle = next_++;
  handles_[handle] = OpenKey{base.hive, std::move(path), *id};
  *out = handle;
  return ERROR_SUCCESS;
}

LONG Registry::RegQueryValueExW(HKEY key, std::u16string_view name, DWORD* type, BYTE* data,
                                DWORD* size) {
  std::int64_t id;
  if (!KeyId(key, &id)) return ERROR_INVALID_HANDLE;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  DWORD storedType;
  thread_local std::vector<BYTE> stored;  // its room kept from one query to the next
  if (!store_.ReadValue(id, name, &storedType, &stored))
    return Fault(store_.KeyExists(id) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED);
  const DWORD needed = static_cast<DWORD>(stored.size());
  if (type) *type = storedType;
  if (!size) return ERROR_SUCCESS;
  if (data && *size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (data && needed) std::memcpy(data, stored.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

LONG Registry::RegSetValueExW(HKEY key, std::u16string_view name, DWORD reserved, DWORD type,
                              const BYTE* data, DWORD size) {
  std::int64_t id;
  if (!KeyId(key, &id)) return ERROR_INVALID_HANDLE;
  if (!data && size) return ERROR_INVALID_PARAMETER;
  std::span<const BYTE> bytes(data, data ? size : 0);
  return ResultOf(store_.SetValue(id, name, type, bytes, now_));
}

LONG Registry::RegFlushKey(HKEY key) {
  OpenKey k;
  if (!Lookup(key, &k)) return ERROR_INVALID_HANDLE;
  return store_.Flush() ? ERROR_SUCCESS : Fault(ERROR_WRITE_FAULT);
}

LONG Registry::RegCloseKey(HKEY key) {
  if (IsHive(key)) return ERROR_SUCCESS;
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
  if (!id || !store_.DeleteValue(*id, name)) return Fault(ERROR_FILE_NOT_FOUND);
  return ERROR_SUCCESS;
}

LONG Registry::DeleteKey(HKEY hive, std::u16string_view path) {
  std::u16string folded;
  if (!IsHive(hive) || !NormalizeKeyPath(path, &folded) || folded.empty())
    return ERROR_INVALID_PARAMETER;
  if (store_.ReadOnly()) return ERROR_ACCESS_DENIED;
  return store_.DeleteKey(static_cast<DWORD>(hive), folded) ? ERROR_SUCCESS
                                                            : Fault(ERROR_FILE_NOT_FOUND);
}

LONG Registry::ListValues(HKEY hive, std::u16string_view path, std::vector<StoredValue>* out) {
  std::optional<std::int64_t> id = FindPath(store_, hive, path);
  if (!id) return Fault(ERROR_FILE_NOT_FOUND);
  *out = store_.ListValues(*id);
  return store_.Damaged() ? ERROR_BADDB : ERROR_SUCCESS;
}

}  // namespace zrv::host
