// The registry and the registration services over a Store, as the phone's
// system has them. The host platform and the test device both forward their
// registry calls here, so both devices share one set of semantics: Win32's,
// call by call, but where the phone differs on purpose (docs/registry.md):
//
// - key and value names match as Win32 matches them (see FoldName); a sub key
//   may begin with "\"; an empty sub key of a hive gives the hive itself;
//   opening never creates; a failed open gives NULL;
// - a query whose buffer is too small fails with ERROR_MORE_DATA and reports
//   the size needed and the type; a missing value fails with
//   ERROR_FILE_NOT_FOUND and leaves *type and *size as they were; a failed
//   query never touches the buffer; a null buffer with a size asks for the size;
// - key handles are numbers this object hands out; the hive constants are
//   handles too; a closed or unknown handle fails with ERROR_INVALID_HANDLE, a
//   handle of a deleted key with ERROR_KEY_DELETED (key ids are never reused);
// - a write that changes a watched value queues its notification's start in
//   the same transaction; writing the same type and bytes again is no change;
// - a damaged store answers ERROR_BADDB, never "not found"; a write to a store
//   the user may only read fails with ERROR_ACCESS_DENIED.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform.h"
#include "shared/posix/store.h"

namespace zrv::host {

class Registry {
 public:
  // `now` gives the device's local time, used to stamp queued starts; without
  // one, the store's device clock stamps them inside the write.
  using Clock = std::function<LocalMs()>;
  explicit Registry(Store& store, Clock now = {});

  // --- The platform's calls ---
  LONG RegOpenKeyExW(HKEY hive, std::u16string_view subKey, DWORD options, DWORD sam, HKEY* out);
  LONG RegQueryValueExW(HKEY key, std::u16string_view name, DWORD* type, BYTE* data, DWORD* size);
  LONG RegSetValueExW(HKEY key, std::u16string_view name, DWORD reserved, DWORD type,
                      const BYTE* data, DWORD size);
  // Durable through a synced commit (see Store::Flush).
  LONG RegFlushKey(HKEY key);
  LONG RegCloseKey(HKEY key);

  HRESULT RegistryNotifyApp(HKEY hive, std::u16string_view subKey, std::u16string_view valueName,
                            std::u16string_view name, std::u16string_view app,
                            std::u16string_view windowClass, std::u16string_view windowName,
                            UINT msg, DWORD flags, const void* condition);
  HRESULT RegistryStopNotification(std::u16string_view name);

  BOOL CeRunAppAtTime(std::u16string_view app, const SYSTEMTIME* time);
  BOOL CeRunAppAtEvent(std::u16string_view app, LONG event);

  // --- The device's side (zrvdevice, the home tab, the system service) ---
  // hive is HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE; paths as for RegOpenKeyExW.
  static bool IsHive(HKEY hive);
  // Creates the key and the keys above it.
  LONG CreateKey(HKEY hive, std::u16string_view path);
  // Creates missing keys, then writes as RegSetValueExW does (notifications too).
  LONG SetValue(HKEY hive, std::u16string_view path, std::u16string_view name, DWORD type,
                std::span<const BYTE> data);
  // ERROR_FILE_NOT_FOUND when the key or the value is missing.
  LONG GetValue(HKEY hive, std::u16string_view path, std::u16string_view name, StoredValue* out);
  LONG DeleteValue(HKEY hive, std::u16string_view path, std::u16string_view name);
  // The key with all below it; a hive itself cannot be deleted (ERROR_INVALID_PARAMETER).
  LONG DeleteKey(HKEY hive, std::u16string_view path);
  LONG ListValues(HKEY hive, std::u16string_view path, std::vector<StoredValue>* out);

  Store& store() { return store_; }

 private:
  struct OpenKey {
    DWORD hive;
    std::u16string path;  // folded
    std::int64_t id;
  };
  // The open key behind a handle (hives included), handed to `use` while the
  // handles cannot change; false for an unknown handle.
  template <typename Use>
  bool WithKey(HKEY key, Use use);
  bool Lookup(HKEY key, OpenKey* out);
  // `code`, or what the store's state says instead (damaged, read-only).
  LONG Fault(LONG code) const;
  LONG ResultOf(WriteResult r) const;
  // The same, the key's id only (no copy of its path) for the hot calls.
  bool KeyId(HKEY key, std::int64_t* id);
  LONG Missing(HKEY key, std::int64_t id, LONG otherwise);

  Store& store_;
  Clock now_;
  std::mutex mutex_;
  std::map<HKEY, OpenKey> handles_;
  HKEY next_ = 0x1000;
  std::atomic<std::int64_t> hives_[4] = {-1, -1, -1, -1};  // HKEY_CLASSES_ROOT .. HKEY_USERS
};

}  // namespace zrv::host
