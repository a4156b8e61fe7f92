// The file calls of the host device: folders, the log file, folder searches
// and free space, over a DeviceRoot.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform.h"
#include "shared/posix/host_handles.h"
#include "shared/posix/host_paths.h"
#include "shared/posix/store.h"

namespace zrv::host {

// The root folders marked as mounted storage (Store::MountedFolders).
using MountedFolders = std::function<std::vector<MountedFolder>()>;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

class DeviceFiles {
 public:
  DeviceFiles(const DeviceRoot& root, MountedFolders mounted);
  ~DeviceFiles();
  DeviceFiles(const DeviceFiles&) = delete;
  DeviceFiles& operator=(const DeviceFiles&) = delete;

  // Fails for an existing entry, as the platform does.
  BOOL CreateDirectoryW(std::u16string_view path);
  // Modes "w" (truncates) and "a", optionally with "t" or "b"; text goes out as UTF-8.
  FileHandle Open(std::u16string_view path, std::u16string_view mode);
  int PutText(std::u16string_view text, FileHandle file);  // 0, or -1
  int Close(FileHandle file);                              // 0, or -1
  BOOL GetDiskFreeSpaceExW(std::u16string_view path, std::uint64_t* freeToCaller,
                           std::uint64_t* total, std::uint64_t* totalFree);
  // "\folder\*" (also "*.*", "?" and "*" within a name) lists a folder; a
  // pattern without a wildcard finds that one entry. Entries come in name order
  // (case-insensitive), without "." and "..".
  HANDLE FindFirstFileW(std::u16string_view pattern, WIN32_FIND_DATAW* out);
  BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* out);
  BOOL FindClose(HANDLE search);

 private:
  struct Search {
    std::vector<WIN32_FIND_DATAW> entries;
    std::size_t next = 0;
  };
  std::optional<MountedFolder> MountOf(const std::string& canonical) const;
  bool Entry(const HeldEntry& entry, const std::string& name, WIN32_FIND_DATAW* out) const;

  const DeviceRoot& root_;
  MountedFolders mounted_;
  HandleMap<std::FILE*> files_{kFileHandles};
  HandleMap<Search> searches_{kFindHandles};
};

// Wildcard match of a name against a pattern ("*", "?"), without regard to case.
bool MatchName(std::u16string_view pattern, std::u16string_view name);

}  // namespace zrv::host
