// Device paths on the host device: "\"-separated, from the device's root, which
// is a host folder. Names match without regard to case, as on the phone.
//
// A path with a "." or ".." component, or one whose entries (symlinks
// included) lead outside the root, resolves to nothing, exactly like a path
// that does not exist; callers report it as a missing file.
//
// Every entry is reached by opening each component relative to the folder
// opened before it, links never followed by the kernel but read and walked
// here, so a folder swapped for a link while a path is in use cannot lead a
// call outside the root: what a call acts on is the descriptor it was given.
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

// An owned file descriptor (-1 for none).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An entry of the root, held open (O_PATH: it names the entry, reads nothing).
struct HeldEntry {
  Fd fd;
  std::string path;  // canonical host path, for messages and mount lookups only
};

// Where an entry is about to be made: its folder held open, and the name in it.
struct CreateSlot {
  Fd folder;
  std::string name;
  std::string path;  // canonical host path of the entry to be
};

class DeviceRoot {
 public:
  // hostRoot: the device's root folder (D/root); it need not exist yet.
  explicit DeviceRoot(const std::string& hostRoot);

  bool ok() const { return !root_.empty(); }
  const std::string& root() const { return root_; }  // canonical, no trailing "/"

  // An existing entry, held open; no parts is the root.
  std::optional<HeldEntry> Open(const std::vector<std::u16string>& parts) const;
  std::optional<HeldEntry> Open(std::u16string_view devicePath) const;
  // For an entry about to be made: the parent must exist as a folder inside the
  // root; the last component is the existing entry matching it (links walked),
  // else the name as given. A name the phone's file system cannot hold, or one
  // that is there but leads nowhere inside the root, gives nothing.
  std::optional<CreateSlot> OpenForCreate(std::u16string_view devicePath) const;

  // The canonical host path of an existing entry (for a caller that must hand
  // a path on, such as a program to start).
  std::optional<std::string> Find(std::u16string_view devicePath) const;
  std::optional<std::string> Find(const std::vector<std::u16string>& parts) const;
  // The canonical host path OpenForCreate would make.
  std::optional<std::string> ForCreate(std::u16string_view devicePath) const;

  // Whether a canonical host path is the root or lies below it.
  bool Inside(const std::string& canonical) const;
  // The path of a canonical host path below the root as components ("" for the root).
  std::vector<std::string> Relative(const std::string& canonical) const;

  // The existing entry of an open folder matching `name`: the exact name, else
  // the first case-insensitive match in byte order; links walked inside the
  // root. `spelling` gets the entry's own name in the folder.
  std::optional<HeldEntry> Lookup(const HeldEntry& folder, std::u16string_view name,
                                  std::string* spelling = nullptr) const;

 private:
  struct Level {
    Fd fd;
    std::string name;
    bool root;  // the walk began at the root (not at a folder held)
  };
  using Walk = std::vector<Level>;
  std::optional<Walk> Start() const;
  bool Step(Walk& walk, const std::string& name, int* links) const;
  enum class Found { kYes, kMissing, kBad };
  Found LookupStep(Walk& walk, std::u16string_view name, std::string* spelling) const;
  std::optional<Walk> WalkOf(const std::vector<std::u16string>& parts) const;
  std::optional<Walk> WalkOf(const HeldEntry& entry) const;
  static std::string PathOf(const Walk& walk, std::size_t levels, std::string base);

  std::string root_;
};

}  // namespace zrv::host
