// Device paths on the host device: "\"-separated, from the device's root, which
// is a host folder. Names match without regard to case, as on the phone.
//
// A path with a "." or ".." component, or one whose entries (symlinks
// included) lead outside the root, resolves to nothing, exactly like a path
// that does not exist; callers report it as a missing file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zrv::host {

// Names compared as the device's store folds them (FoldName of store.h).
bool SameName(std::u16string_view a, std::u16string_view b);

// The components of a device path; "\" and "/" separate, empty components are
// skipped (a leading "\" is optional: a bare name resolves from the root).
// Nothing for a "." or ".." component or a NUL character.
std::optional<std::vector<std::u16string>> SplitDevicePath(std::u16string_view path);

class DeviceRoot {
 public:
  // hostRoot: the device's root folder (D/root); it need not exist yet.
  explicit DeviceRoot(const std::string& hostRoot);

  bool ok() const { return !root_.empty(); }
  const std::string& root() const { return root_; }  // canonical, no trailing "/"

  // The canonical host path of an existing entry.
  std::optional<std::string> Find(std::u16string_view devicePath) const;
  // The same for a path already split (SplitDevicePath); no parts is the root.
  std::optional<std::string> Find(const std::vector<std::u16string>& parts) const;
  // For an entry about to be made: the parent must exist as a folder inside the
  // root; the last component is the existing entry matching it, else the name as
  // given. A name the phone's file system cannot hold gives nothing.
  std::optional<std::string> ForCreate(std::u16string_view devicePath) const;

  // Whether a canonical host path is the root or lies below it.
  bool Inside(const std::string& canonical) const;
  // The path of a canonical host path below the root as components ("" for the root).
  std::vector<std::string> Relative(const std::string& canonical) const;

  // The existing entry of `folder` (canonical) matching `name`: the exact name,
  // else the first case-insensitive match in byte order; resolved and checked.
  // `spelling` gets the entry's own name in the folder.
  std::optional<std::string> Lookup(const std::string& folder, std::u16string_view name,
                                    std::string* spelling = nullptr) const;

 private:
  std::string root_;
};

}  // namespace zrv::host
