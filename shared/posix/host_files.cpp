/*
 * Serves the device's file calls from a host folder. Device paths are resolved by root_, which
 * hands back held descriptors, and the system calls then work relative to those rather than
 * resolving a host path again. Open files and searches live in two handle tables, where an entry
 * stays until Close or FindClose. A search gathers its records at the start, so later steps only
 * walk a list.
 */
#include "shared/posix/host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "shared/text.h"

namespace zrv::host {

namespace {

FILETIME ToFileTimeUtc(const timespec& t) {
  // 100 ns units since 1601-01-01.
  constexpr std::int64_t kEpochDiff = 11644473600LL;
  // The Unix epoch itself gives 11644473600 s, or 116444736000000000 units. A time before 1601
  // would wrap when made unsigned, so it becomes zero.
  std::int64_t secs = static_cast<std::int64_t>(t.tv_sec) + kEpochDiff;
  if (secs < 0) return FILETIME{0, 0};
  return ToFileTime(static_cast<std::uint64_t>(secs) * 10000000u +
                    static_cast<std::uint64_t>(t.tv_nsec) / 100);
}

bool HasWildcard(std::u16string_view s) {
  return s.find_first_of(u"*?") != std::u16string_view::npos;
}

}  // namespace

bool MatchName(std::u16string_view pattern, std::u16string_view name) {
  // Taken literally, "*.*" would demand a dot; as "*" it also matches names without one.
  if (pattern == u"*.*") pattern = u"*";
  // Iterative glob with one backtrack point.
  std::size_t p = 0, n = 0, star = std::u16string_view::npos, mark = 0;
  // On a mismatch the latest star takes one more character and matching resumes after it. With
  // "a*c" and "abcc", the star first takes nothing, then "b"; "c" matches but a character is left
  // over, so the star takes "bc" and the last "c" ends the match.
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() &&
               (pattern[p] == u'?' || SameName(pattern.substr(p, 1), name.substr(n, 1)))) {
      ++p;
      ++n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  // The name is used up, so only stars may be left: "ab*" matches "ab", "ab?" does not.
  return p == pattern.size();
}

DeviceFiles::DeviceFiles(const DeviceRoot& root, MountedFolders mounted)
    : root_(root), mounted_(std::move(mounted)) {}

DeviceFiles::~DeviceFiles() {
  // Files the caller never closed are closed here, which also writes out their buffered text.
  for (auto& [h, f] : files_.items()) std::fclose(f);
}

BOOL DeviceFiles::CreateDirectoryW(std::u16string_view path) {
  auto slot = root_.OpenForCreate(path);
  if (!slot) return 0;
  return ::mkdirat(slot->folder.get(), slot->name.c_str(), 0777) == 0 ? 1 : 0;
}

FileHandle DeviceFiles::Open(std::u16string_view path, std::u16string_view mode) {
  std::u16string m;
  // "t" and "b" are dropped, so "wt" equals "w". What remains must be exactly "w" or "a"; "r" or
  // "w+" fails before the path is looked at.
  for (char16_t c : mode)
    if (c != u't' && c != u'b') m.push_back(c);
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (m == u"w") flags |= O_TRUNC;
  else if (m == u"a") flags |= O_APPEND;
  else return 0;
  auto slot = root_.OpenForCreate(path);
  if (!slot) return 0;
  // Made in the folder held: a link swapped in meanwhile is never followed.
  int fd = ::openat(slot->folder.get(), slot->name.c_str(), flags, 0666);
  if (fd < 0) return 0;
  std::FILE* f = ::fdopen(fd, m == u"w" ? "w" : "a");
  if (!f) {
    ::close(fd);
    return 0;
  }
  return files_.Add(f);
}

int DeviceFiles::PutText(std::u16string_view text, FileHandle file) {
  std::FILE** f = files_.Get(file);
  if (!f) return -1;
  std::string bytes = ToUtf8(text);
  // Success means stdio took all the bytes, perhaps only into its buffer; a later write error can
  // first show in Close's result.
  return std::fwrite(bytes.data(), 1, bytes.size(), *f) == bytes.size() ? 0 : -1;
}

int DeviceFiles::Close(FileHandle file) {
  std::FILE** f = files_.Get(file);
  if (!f) return -1;
  int rc = std::fclose(*f);
  // Removed even when fclose fails, because the stream is gone either way and the destructor would
  // close it a second time.
  files_.Remove(file);
  return rc == 0 ? 0 : -1;
}

std::optional<MountedFolder> DeviceFiles::MountOf(const std::string& canonical) const {
  auto rel = root_.Relative(canonical);
  if (rel.empty() || !mounted_) return std::nullopt;
  // Only the first component decides, so any path below a mounted folder also yields that mount.
  std::u16string top = FromUtf8(rel[0]);
  for (auto& m : mounted_())
    if (SameName(FromUtf8(m.name), top)) return m;
  return std::nullopt;
}

BOOL DeviceFiles::GetDiskFreeSpaceExW(std::u16string_view path, std::uint64_t* freeToCaller,
                                      std::uint64_t* total, std::uint64_t* totalFree) {
  auto host = root_.Open(path);
  if (!host) return 0;
  struct stat st;
  if (::fstat(host->fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  std::uint64_t t, f, fc;
  auto mount = MountOf(host->path);
  // Recorded sizes count only when both are present, with free space capped: total 100 and free
  // 150 report 100 free. Otherwise the host's file system answers.
  if (mount && mount->totalBytes && mount->freeBytes) {
    t = *mount->totalBytes;
    f = fc = std::min(*mount->freeBytes, t);
  } else {
    struct statvfs vs;
    if (::fstatvfs(host->fd.get(), &vs) != 0) return 0;
    t = static_cast<std::uint64_t>(vs.f_blocks) * vs.f_frsize;
    f = static_cast<std::uint64_t>(vs.f_bfree) * vs.f_frsize;
    // f_bavail leaves out blocks reserved for privileged users, so the caller's share can be
    // smaller than the total free space.
    fc = static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize;
  }
  if (freeToCaller) *freeToCaller = fc;
  if (total) *total = t;
  if (totalFree) *totalFree = f;
  return 1;
}

bool DeviceFiles::Entry(const HeldEntry& entry, const std::string& name,
                        WIN32_FIND_DATAW* out) const {
  std::u16string wide = FromUtf8(name);
  // At most 259 units fit, as the zeroed record must keep one for the terminator. A longer name is
  // left out of the search.
  if (wide.size() >= std::size(out->cFileName)) return false;
  struct stat st;
  if (::fstat(entry.fd.get(), &st) != 0) return false;
  const std::string& canonical = entry.path;
  WIN32_FIND_DATAW d{};
  if (S_ISDIR(st.st_mode)) {
    d.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    // Mounted storage is a folder of the root itself.
    auto mount = MountOf(canonical);
    if (mount && root_.Relative(canonical).size() == 1)
      d.dwFileAttributes |= FILE_ATTRIBUTE_TEMPORARY;
  } else {
    d.dwFileAttributes = (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    auto size = static_cast<std::uint64_t>(st.st_size);
    // A file of 5368709120 bytes is stored as high 1 and low 1073741824.
    d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    d.nFileSizeLow = static_cast<DWORD>(size);
  }
  // The modification time stands in for the creation time, which stat does not portably give.
  d.ftCreationTime = ToFileTimeUtc(st.st_mtim);
  d.ftLastWriteTime = ToFileTimeUtc(st.st_mtim);
  d.ftLastAccessTime = ToFileTimeUtc(st.st_atim);
  std::copy(wide.begin(), wide.end(), d.cFileName);
  *out = d;
  return true;
}

HANDLE DeviceFiles::FindFirstFileW(std::u16string_view pattern, WIN32_FIND_DATAW* out) {
  if (!out) return INVALID_HANDLE_VALUE;
  auto parts = SplitDevicePath(pattern);
  if (!parts || parts->empty()) return INVALID_HANDLE_VALUE;
  // Wildcards are honoured in the last component only; the ones before it must open as a folder.
  std::u16string last = std::move(parts->back());
  parts->pop_back();
  auto folder = root_.Open(*parts);
  if (!folder) return INVALID_HANDLE_VALUE;
  Search search;
  if (HasWildcard(last)) {
    std::vector<std::string> names;
    // A second descriptor is opened because closedir closes the one it was given, while the
    // folder's own is still needed for the lookups below.
    int fd = ::openat(folder->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd)) {
      while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && MatchName(last, FromUtf8(n))) names.push_back(n);
      }
      ::closedir(dir);
    } else if (fd >= 0) {
      ::close(fd);
    }
    // readdir promises no order. Sorting by folded name, with ties broken by the raw bytes, makes
    // the result repeatable.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      auto fa = FoldName(FromUtf8(a)), fb = FoldName(FromUtf8(b));
      return fa != fb ? fa < fb : a < b;
    });
    for (auto& n : names) {
      // An entry that leads outside the root is not there for the device.
      auto resolved = root_.Lookup(*folder, FromUtf8(n));
      WIN32_FIND_DATAW d;
      if (resolved && Entry(*resolved, n, &d)) search.entries.push_back(d);
    }
  } else {
    std::string spelling;
    auto host = root_.Lookup(*folder, last, &spelling);
    WIN32_FIND_DATAW d;
    if (host && Entry(*host, spelling, &d)) search.entries.push_back(d);
  }
  if (search.entries.empty()) return INVALID_HANDLE_VALUE;
  *out = search.entries[0];
  // The first record has already been handed out, so FindNextFileW continues at index 1.
  search.next = 1;
  return searches_.Add(std::move(search));
}

BOOL DeviceFiles::FindNextFileW(HANDLE h, WIN32_FIND_DATAW* out) {
  Search* s = searches_.Get(h);
  // The end of the list and an unknown handle both give 0; reaching the end does not release the
  // search.
  if (!s || !out || s->next >= s->entries.size()) return 0;
  *out = s->entries[s->next++];
  return 1;
}

BOOL DeviceFiles::FindClose(HANDLE h) { return searches_.Remove(h) ? 1 : 0; }

}  // namespace zrv::host
