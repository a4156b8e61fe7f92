// Handle numbers of the host device binding. Each kind of object draws its
// numbers from its own range, so a handle of one kind handed to a call of
// another kind is simply unknown there, never mistaken for a live object.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "shared/platform.h"

namespace zrv::host {

template <typename T>
class HandleMap {
 public:
  explicit HandleMap(std::uintptr_t base) : next_(base) {}

  std::uintptr_t Add(T value) {
    std::uintptr_t h = ++next_;
    items_.emplace(h, std::move(value));
    return h;
  }
  T* Get(std::uintptr_t h) {
    auto it = items_.find(h);
    return it == items_.end() ? nullptr : &it->second;
  }
  bool Remove(std::uintptr_t h) { return items_.erase(h) != 0; }
  std::map<std::uintptr_t, T>& items() { return items_; }

 private:
  std::uintptr_t next_;
  std::map<std::uintptr_t, T> items_;
};

// Bases of the ranges; far apart, and clear of the registry's hive constants.
inline constexpr std::uintptr_t kFileHandles = 0x10000000;
inline constexpr std::uintptr_t kFindHandles = 0x20000000;
inline constexpr std::uintptr_t kSnapshotHandles = 0x30000000;
inline constexpr std::uintptr_t kProcessHandles = 0x40000000;

}  // namespace zrv::host
