#include "shared/posix/host_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "shared/posix/store.h"
#include "shared/text.h"

namespace zrv::host {

namespace {

std::optional<std::string> Canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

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
    if (c == 0) return std::nullopt;
    if (c == u'\\' || c == u'/') {
      if (!flush()) return std::nullopt;
    } else {
      cur.push_back(c);
    }
  }
  if (!flush()) return std::nullopt;
  return parts;
}

DeviceRoot::DeviceRoot(const std::string& hostRoot) {
  if (auto c = Canonical(hostRoot)) root_ = *c;
}

bool DeviceRoot::Inside(const std::string& canonical) const {
  if (root_.empty()) return false;
  if (canonical == root_) return true;
  if (root_ == "/") return !canonical.empty() && canonical[0] == '/';
  return canonical.size() > root_.size() && canonical.compare(0, root_.size(), root_) == 0 &&
         canonical[root_.size()] == '/';
}

std::vector<std::string> DeviceRoot::Relative(const std::string& canonical) const {
  std::vector<std::string> parts;
  if (!Inside(canonical) || canonical == root_) return parts;
  std::string rest = canonical.substr(root_ == "/" ? 1 : root_.size() + 1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    if (slash == std::string::npos) slash = rest.size();
    if (slash > start) parts.push_back(rest.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::optional<std::string> DeviceRoot::Lookup(const std::string& folder,
                                              std::u16string_view name,
                                              std::string* spelling) const {
  std::string exact = ToUtf8(name);
  if (exact.empty() || exact.find('/') != std::string::npos) return std::nullopt;
  std::string chosen;
  struct stat st;
  if (::lstat(Join(folder, exact).c_str(), &st) == 0) {
    chosen = exact;
  } else {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (SameName(FromUtf8(n), name) && (chosen.empty() || n < chosen)) chosen = n;
    }
    ::closedir(dir);
    if (chosen.empty()) return std::nullopt;
  }
  // Resolve symlinks; where they lead must stay inside the root.
  auto resolved = Canonical(Join(folder, chosen));
  if (!resolved || !Inside(*resolved)) return std::nullopt;
  if (spelling) *spelling = chosen;
  return resolved;
}

std::optional<std::string> DeviceRoot::Find(const std::vector<std::u16string>& parts) const {
  if (root_.empty()) return std::nullopt;
  std::string cur = root_;
  for (const auto& part : parts) {
    auto next = Lookup(cur, part);
    if (!next) return std::nullopt;
    cur = *next;
  }
  return cur;
}

std::optional<std::string> DeviceRoot::Find(std::u16string_view devicePath) const {
  auto parts = SplitDevicePath(devicePath);
  if (!parts) return std::nullopt;
  return Find(*parts);
}

std::optional<std::string> DeviceRoot::ForCreate(std::u16string_view devicePath) const {
  auto parts = SplitDevicePath(devicePath);
  if (!parts || parts->empty()) return std::nullopt;
  std::u16string last = parts->back();
  for (char16_t c : last)
    if (c < 0x20 || std::u16string_view(u":*?\"<>|").find(c) != std::u16string_view::npos)
      return std::nullopt;
  parts->pop_back();
  auto folder = Find(*parts);
  if (!folder) return std::nullopt;
  struct stat st;
  if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (auto existing = Lookup(*folder, last)) return existing;
  // A name that is there but does not resolve (a dangling or escaping symlink)
  // must not be written through.
  std::string name = ToUtf8(last);
  // Made meanwhile by another process (two starts' log of one millisecond):
  // looked up again as it now stands.
  if (::lstat(Join(*folder, name).c_str(), &st) == 0) return Lookup(*folder, last);
  return Join(*folder, name);
}

}  // namespace zrv::host
