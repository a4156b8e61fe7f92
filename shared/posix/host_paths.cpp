/*
 * Turns device paths into open descriptors below one root folder. A Walk is a stack of opened
 * folders starting at the root or at a held folder: LookupStep finds the host spelling of a device
 * name, and Step opens it and follows links by pushing and popping levels. Open, Lookup and
 * OpenForCreate take their descriptor from the top of the walk and rebuild the path text from its
 * level names. The only lasting state is root_, set once by the constructor.
 */
#include "shared/posix/host_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "shared/posix/store.h"
#include "shared/text.h"

namespace zrv::host {

namespace {

// As the kernel's own limit on links in one path.
constexpr int kMaxLinks = 40;

std::optional<std::string> Canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// The root "/" already ends in a slash, so adding another would give "//name".
std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// O_PATH together with O_NOFOLLOW opens a link itself instead of failing, so Step can test and
// read it through one descriptor.
Fd OpenAt(int dir, const std::string& name) {
  return Fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

bool IsLink(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
}

// Empty pieces are dropped but "." and ".." are kept for Step to interpret: "/a//b/" gives "a" and
// "b".
std::vector<std::string> SplitHost(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test, moving an Fd onto itself would close the descriptor and keep its dead
  // number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && FoldName(a) == FoldName(b);
}

std::optional<std::vector<std::u16string>> SplitDevicePath(std::u16string_view path) {
  std::vector<std::u16string> parts;
  std::u16string cur;
  auto flush = [&]() -> bool {
    if (cur == u"." || cur == u"..") return false;
    if (!cur.empty()) parts.push_back(cur);
    cur.clear();
    return true;
  };
  for (char16_t c : path) {
    // Host calls take the name as a C string, which would end at the NUL and name another entry.
    if (c == 0) return std::nullopt;
    if (c == u'\\' || c == u'/') {
      if (!flush()) return std::nullopt;
    } else {
      cur.push_back(c);
    }
  }
  // The last component has no separator after it to flush it. An empty path or "\" ends with no
  // parts, which stands for the root.
  if (!flush()) return std::nullopt;
  return parts;
}

// When the folder cannot be resolved, root_ stays empty; ok() is then false and lookups find
// nothing.
DeviceRoot::DeviceRoot(const std::string& hostRoot) {
  if (auto c = Canonical(hostRoot)) root_ = *c;
}

// A comparison of text alone. The slash after the prefix matters: with root "/d/root", "/d/root/a"
// is inside but "/d/rooted" is not.
bool DeviceRoot::Inside(const std::string& canonical) const {
  if (root_.empty()) return false;
  if (canonical == root_) return true;
  if (root_ == "/") return !canonical.empty() && canonical[0] == '/';
  return canonical.size() > root_.size() && canonical.compare(0, root_.size(), root_) == 0 &&
         canonical[root_.size()] == '/';
}

std::vector<std::string> DeviceRoot::Relative(const std::string& canonical) const {
  // The root and a path outside both give an empty list, so a caller that must tell them apart
  // asks Inside first.
  if (!Inside(canonical) || canonical == root_) return {};
  return SplitHost(canonical.substr(root_ == "/" ? 1 : root_.size() + 1));
}

std::optional<DeviceRoot::Walk> DeviceRoot::Start() const {
  if (root_.empty()) return std::nullopt;
  Fd fd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  Walk walk;
  // Level 0 has no name: it stands for the base path that PathOf is given.
  walk.push_back({std::move(fd), "", true});
  return walk;
}

// The host path of a walk that started at `base` (the root, or a folder held).
std::string DeviceRoot::PathOf(const Walk& walk, std::size_t levels, std::string base) {
  for (std::size_t i = 1; i < levels && i < walk.size(); ++i) base = Join(base, walk[i].name);
  return base;
}

// One host name from the folder the walk stands in. A link is read and its
// target walked from there: ".." climbs the walk, never above the root; an
// absolute target counts only when it names a place inside the root.
bool DeviceRoot::Step(Walk& walk, const std::string& name, int* links) const {
  if (name.empty() || name == ".") return true;
  if (name == "..") {
    // In a walk from a held folder this also stops links that climb above that folder; Lookup then
    // retries from the root.
    if (walk.size() <= 1) return false;
    walk.pop_back();
    return true;
  }
  Fd fd = OpenAt(walk.back().fd.get(), name);
  if (!fd) return false;
  if (!IsLink(fd.get())) {
    walk.push_back({std::move(fd), name, false});
    return true;
  }
  // The count is shared by the nested calls, so links that point at each other end here instead of
  // recursing without limit.
  if (++*links > kMaxLinks) return false;
  char buf[PATH_MAX];
  // The empty name reads the link behind the descriptor itself, so a swap of the entry since
  // OpenAt has no effect.
  ssize_t n = ::readlinkat(fd.get(), "", buf, sizeof buf);
  // A completely filled buffer may hold a cut-off target, so it is refused.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return false;
  std::string target(buf, static_cast<std::size_t>(n));
  if (target[0] == '/') {
    // Level 0 is a held folder here, so a path from the root cannot be replayed on this walk.
    if (!walk[0].root) return false;
    // One trailing slash is taken off so that "/d/root/" compares equal to the root "/d/root".
    if (!Inside(target.size() > 1 && target.back() == '/' ? target.substr(0, target.size() - 1)
                                                          : target))
      return false;
    // Back to the root, closing the levels above it. For root "/d/root", the target
    // "/d/root/a/../b" leaves "/a/../b", whose ".." is then checked by the walk.
    walk.resize(1);
    target = target.substr(root_ == "/" ? 1 : root_.size());
  }
  for (const std::string& part : SplitHost(target))
    if (!Step(walk, part, links)) return false;
  return true;
}

// One device name (matched without regard to case) from the folder the walk
// stands in. kMissing leaves the walk as it was; kBad leaves it unusable.
DeviceRoot::Found DeviceRoot::LookupStep(Walk& walk, std::u16string_view name,
                                         std::string* spelling) const {
  std::string exact = ToUtf8(name);
  if (exact.empty() || exact.find('/') != std::string::npos || exact == "." || exact == "..")
    return Found::kMissing;
  std::string chosen;
  struct stat st;
  int dir = walk.back().fd.get();
  // The exact name wins and spares reading the folder.
  if (::fstatat(dir, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    chosen = exact;
  } else {
    // An O_PATH descriptor cannot be listed, so the folder is opened again for reading. After
    // fdopendir succeeds, closedir closes this descriptor too.
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Found::kMissing;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return Found::kMissing;
    }
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      // The listing has no fixed order, so the smallest match in bytes is kept: with "A.txt" and
      // "a.txt" present, "A.TXT" finds "A.txt".
      if (SameName(FromUtf8(n), name) && (chosen.empty() || n < chosen)) chosen = n;
    }
    ::closedir(d);
    if (chosen.empty()) return Found::kMissing;
  }
  int links = 0;
  // Step may fail halfway through a link's target with levels already pushed or popped, hence kBad
  // and not kMissing.
  if (!Step(walk, chosen, &links)) return Found::kBad;
  if (spelling) *spelling = chosen;
  return Found::kYes;
}

std::optional<DeviceRoot::Walk> DeviceRoot::WalkOf(const std::vector<std::u16string>& parts) const {
  auto walk = Start();
  if (!walk) return std::nullopt;
  for (const auto& part : parts)
    if (LookupStep(*walk, part, nullptr) != Found::kYes) return std::nullopt;
  return walk;
}

// The walk to an entry met before, again from the root by its own names.
std::optional<DeviceRoot::Walk> DeviceRoot::WalkOf(const HeldEntry& entry) const {
  // Relative would give no parts for a path outside, and the walk would wrongly end at the root.
  if (!Inside(entry.path)) return std::nullopt;
  auto walk = Start();
  if (!walk) return std::nullopt;
  int links = 0;
  for (const std::string& part : Relative(entry.path))
    if (!Step(*walk, part, &links)) return std::nullopt;
  return walk;
}

std::optional<HeldEntry> DeviceRoot::Open(const std::vector<std::u16string>& parts) const {
  auto walk = WalkOf(parts);
  if (!walk) return std::nullopt;
  std::string path = PathOf(*walk, walk->size(), root_);
  return HeldEntry{std::move(walk->back().fd), std::move(path)};
}

std::optional<HeldEntry> DeviceRoot::Open(std::u16string_view devicePath) const {
  auto parts = SplitDevicePath(devicePath);
  if (!parts) return std::nullopt;
  return Open(*parts);
}

std::optional<HeldEntry> DeviceRoot::Lookup(const HeldEntry& folder, std::u16string_view name,
                                            std::string* spelling) const {
  // Most entries are reached in one step from the folder held; a link whose
  // target climbs above it needs the whole walk from the root.
  Walk one;
  // A duplicate, so the caller's folder keeps its own descriptor. The false marks a walk that does
  // not start at the root.
  one.push_back({Fd(::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0)), "", false});
  if (!one.back().fd) return std::nullopt;
  switch (LookupStep(one, name, spelling)) {
    case Found::kYes:
      return HeldEntry{std::move(one.back().fd), PathOf(one, one.size(), folder.path)};
    case Found::kMissing:
      return std::nullopt;
    case Found::kBad:
      break;
  }
  // For a link "x" to "../b/f" in folder "a", the first try fails at ".."; from the root the walk
  // goes through "a", back up, then to "b" and "f".
  auto full = WalkOf(folder);
  if (!full || LookupStep(*full, name, spelling) != Found::kYes) return std::nullopt;
  std::string path = PathOf(*full, full->size(), root_);
  return HeldEntry{std::move(full->back().fd), std::move(path)};
}

// The descriptor closes on return, so the path is a snapshot: whoever uses it resolves the names
// anew.
std::optional<std::string> DeviceRoot::Find(const std::vector<std::u16string>& parts) const {
  auto e = Open(parts);
  if (!e) return std::nullopt;
  return e->path;
}

std::optional<std::string> DeviceRoot::Find(std::u16string_view devicePath) const {
  auto e = Open(devicePath);
  if (!e) return std::nullopt;
  return e->path;
}

std::optional<CreateSlot> DeviceRoot::OpenForCreate(std::u16string_view devicePath) const {
  auto parts = SplitDevicePath(devicePath);
  // The root itself has no last component and so cannot be created.
  if (!parts || parts->empty()) return std::nullopt;
  std::u16string last = parts->back();
  for (char16_t c : last)
    if (c < 0x20 || std::u16string_view(u":*?\"<>|").find(c) != std::u16string_view::npos)
      return std::nullopt;
  parts->pop_back();
  auto walk = WalkOf(*parts);
  if (!walk) return std::nullopt;
  struct stat st;
  // O_PATH opens plain files as well, so the parent is checked to be a folder.
  if (::fstat(walk->back().fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::string name = ToUtf8(last);
  // Takes the top level as the entry and the one below as its real folder: for a link "log" to
  // "data/x", the slot is "x" in "data". A link to the root has no level below and gives nothing.
  auto slotOf = [&](Walk& w) -> std::optional<CreateSlot> {
    // The existing entry, wherever inside the root its links lead.
    if (w.size() < 2) return std::nullopt;
    Level entry = std::move(w.back());
    w.pop_back();
    std::string path = Join(PathOf(w, w.size(), root_), entry.name);
    return CreateSlot{std::move(w.back().fd), entry.name, std::move(path)};
  };
  switch (LookupStep(*walk, last, nullptr)) {
    case Found::kYes:
      return slotOf(*walk);
    case Found::kBad:  // there, but leads nowhere inside the root: never written through
      return std::nullopt;
    case Found::kMissing:
      // kMissing has left the walk at the parent folder, which the steps below rely on.
      break;
  }
  if (::fstatat(walk->back().fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Made meanwhile by another process (two starts' log of one millisecond):
    // looked up again as it now stands.
    if (LookupStep(*walk, last, nullptr) != Found::kYes) return std::nullopt;
    return slotOf(*walk);
  }
  // Nothing is created here; the slot carries the name as the caller spelled it.
  std::string path = Join(PathOf(*walk, walk->size(), root_), name);
  return CreateSlot{std::move(walk->back().fd), name, std::move(path)};
}

std::optional<std::string> DeviceRoot::ForCreate(std::u16string_view devicePath) const {
  auto slot = OpenForCreate(devicePath);
  if (!slot) return std::nullopt;
  return slot->path;
}

}  // namespace zrv::host
