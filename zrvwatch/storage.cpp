// Storage: free and total space of the root and of the memory card, which is
// found among the root's folders when the home tab has not named it.
#include <cstdint>
#include <optional>
#include <string>

#include "shared/names.h"
#include "shared/registry_io.h"
#include "shared/text.h"
#include "zrvwatch/snapshot.h"

namespace zrv::watch {

namespace n = names;

namespace {

constexpr DWORD kCardNameBytes = 520;  // 259 characters and the terminator
constexpr DWORD kMountedStorage = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY;

// Whole megabytes: the 64-bit count is divided before it is cut to 32 bits.
DWORD Megabytes(std::uint64_t bytes) {
  return static_cast<DWORD>(static_cast<std::int64_t>(bytes) / 1048576);
}

// A query that fails publishes 0 rather than whatever the outputs held.
void PublishSpace(Platform& p, SnapshotState& r, std::u16string_view path,
                  std::u16string_view freeName, std::u16string_view totalName) {
  std::uint64_t toCaller = 0, total = 0, totalFree = 0;
  if (!p.GetDiskFreeSpaceExW(path, &toCaller, &total, &totalFree)) total = totalFree = 0;
  WriteNumber(p, r.Key, freeName, Megabytes(totalFree));
  WriteNumber(p, r.Key, totalName, Megabytes(total));
}

bool Exists(Platform& p, std::u16string_view name) {
  WIN32_FIND_DATAW probe{};
  HANDLE h = p.FindFirstFileW(name, &probe);
  if (h == INVALID_HANDLE_VALUE) return false;
  p.FindClose(h);
  return true;
}

// The first mounted storage folder of the root that can be found by its bare
// name; a Bluetooth folder carries the same mark and is passed over.
std::optional<std::u16string> DiscoverCard(Platform& p) {
  WIN32_FIND_DATAW entry{};
  HANDLE search = p.FindFirstFileW(n::kRootPattern, &entry);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::u16string> found;
  do {
    std::u16string name(FieldText(entry.cFileName));
    if ((entry.dwFileAttributes & kMountedStorage) == kMountedStorage &&
        !Contains(name, n::kBluetoothMarker) && Exists(p, name))
      found = std::move(name);
  } while (!found && p.FindNextFileW(search, &entry));
  p.FindClose(search);
  return found;
}

}  // namespace

void Storage(Platform& p, RunState& s, SnapshotState& r) {
  if (!r.HomeTabFigures) return;
  PublishSpace(p, r, n::kRootPath, n::kFreeMainStorage, n::kTotalMainStorage);

  std::optional<std::u16string> card = ReadText(p, r.Key, n::kSDCardName, kCardNameBytes);
  bool discovered = false;
  if (!card) {
    card = DiscoverCard(p);
    discovered = card.has_value();
  }
  if (!card) {
    WriteNumber(p, r.Key, n::kFreeSDStorage, 0);
    WriteNumber(p, r.Key, n::kTotalSDStorage, 0);
    return;
  }
  PublishSpace(p, r, *card, n::kFreeSDStorage, n::kTotalSDStorage);
  if (discovered) WriteText(p, r.Key, n::kSDCardName, *card);
}

}  // namespace zrv::watch
