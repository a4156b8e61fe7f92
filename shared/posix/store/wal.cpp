// The store's WAL as SQLite's recovery would read it, read here first: SQLite
// stops at the first frame whose checksum fails and drops every commit after
// it without a word, and the next write overwrites them. Also the raw pages of
// a store (file and WAL), for a recovery that reads past damaged b-tree pages.
#include "shared/posix/store/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace zrv::host::store_detail {

namespace {

std::uint32_t Be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// SQLite's WAL checksum over n bytes (a multiple of 8), continuing s. Whole
// words loaded at once: a start checks every frame of the WAL it opens.
void Checksum(const unsigned char* p, std::size_t n, bool bigEndian, std::uint32_t s[2]) {
  const bool swap = bigEndian == (std::endian::native == std::endian::little);
  std::uint32_t a = s[0], b = s[1];
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint32_t x, y;
    std::memcpy(&x, p + i, 4);
    std::memcpy(&y, p + i + 4, 4);
    if (swap) {
      x = __builtin_bswap32(x);
      y = __builtin_bswap32(y);
    }
    a += x + b;
    b += y + a;
  }
  s[0] = a;
  s[1] = b;
}

// A file's bytes, not filled with zeros first: the WAL is read whole at every open.
struct Bytes {
  std::unique_ptr<char[]> p;
  std::size_t n = 0;
  std::size_t size() const { return n; }
  const char* data() const { return p.get(); }
  char operator[](std::size_t i) const { return p[i]; }
};

bool ReadWhole(const std::string& path, Bytes* out, bool* exists) {
  *exists = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT;
  *exists = true;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) {
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    out->p = std::make_unique_for_overwrite<char[]>(size);
    std::size_t got = 0;
    while (ok && got < size) {
      ssize_t n = ::pread(fd, out->p.get() + got, size - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // shorter than it was: what is there is the file
      got += static_cast<std::size_t>(n);
    }
    out->n = got;
  }
  ::close(fd);
  return ok;
}

// Files this process has open through SQLite. SQLite's locks are POSIX
// record locks, which any close of any descriptor of the file drops for the
// whole process: the files of such a store are not opened here again.
std::mutex openMutex;
std::multiset<std::pair<dev_t, ino_t>> openFiles;

}  // namespace

bool OpenInProcess(const std::string& db) {
  struct stat st;
  if (::stat(db.c_str(), &st) != 0) return false;
  std::lock_guard lock(openMutex);
  return openFiles.count({st.st_dev, st.st_ino}) > 0;
}

void NoteOpen(const std::string& db, bool open) {
  struct stat st;
  if (::stat(db.c_str(), &st) != 0) return;
  std::lock_guard lock(openMutex);
  if (open) {
    openFiles.insert({st.st_dev, st.st_ino});
  } else if (auto it = openFiles.find({st.st_dev, st.st_ino}); it != openFiles.end()) {
    openFiles.erase(it);
  }
}

WalScan ScanWal(const std::string& db) {
  WalScan w;
  std::string shmPath = db + "-shm";
  // Another connection holds the shared-memory index's "open" lock (byte
  // 128, which every connection holds shared): its index, not this file's
  // checksums, says what is committed, and no recovery will read the file.
  int shm = ::open(shmPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  w.shmExists = shm >= 0 || errno != ENOENT;
  if (shm >= 0) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 128;
    fl.l_len = 1;
    if (::fcntl(shm, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) w.live = true;
    unsigned char hdr[96];
    if (!w.live && ::pread(shm, hdr, sizeof hdr, 0) == static_cast<ssize_t>(sizeof hdr) &&
        std::memcmp(hdr, hdr + 48, 48) == 0 && hdr[12] == 1) {
      // The index header as the last connection left it: its last frame and salts.
      std::uint32_t s[2] = {0, 0};
      std::uint32_t word[12];
      std::memcpy(word, hdr, sizeof word);
      Checksum(hdr, 40, false, s);
      if (s[0] == word[10] && s[1] == word[11] && word[0] == 3007000) {
        w.indexFrame = word[4];
        std::memcpy(w.indexSalt, hdr + 32, 8);
        w.indexKnown = true;
      }
    }
    ::close(shm);
  }
  if (w.live) return w;

  Bytes wal;
  bool exists = false;
  if (!ReadWhole(db + "-wal", &wal, &exists)) {
    w.unreadable = true;
    return w;
  }
  w.exists = exists;
  if (wal.size() < 32) return w;
  const auto* p = reinterpret_cast<const unsigned char*>(wal.data());
  std::uint32_t magic = Be32(p);
  bool big = magic == 0x377f0683;
  std::uint32_t pageSize = Be32(p + 8);
  std::uint32_t s[2] = {0, 0};
  Checksum(p, 24, big, s);
  bool headerOk = (magic == 0x377f0682 || magic == 0x377f0683) && Be32(p + 4) == 3007000 &&
                  pageSize >= 512 && pageSize <= 65536 && (pageSize & (pageSize - 1)) == 0 &&
                  s[0] == Be32(p + 24) && s[1] == Be32(p + 28);
  if (!headerOk) {
    // SQLite takes such a file for an empty WAL. It is harmless only when
    // there is nothing in it to lose.
    bool any = false;
    for (std::size_t i = 32; i < wal.size() && !any; ++i) any = wal[i] != 0;
    if (any) {
      w.damaged = true;
      w.why = "its header is damaged, so SQLite would drop every commit in it";
    }
    return w;
  }
  w.pageSize = pageSize;
  const unsigned char* salt = p + 16;
  std::size_t frameSize = 24 + std::size_t{pageSize};
  std::uint32_t frames = static_cast<std::uint32_t>((wal.size() - 32) / frameSize);
  w.frames = frames;
  std::uint32_t firstBad = 0;
  std::uint32_t lostCommits = 0, lastLost = 0;
  for (std::uint32_t i = 1; i <= frames; ++i) {
    const unsigned char* f = p + 32 + (i - 1) * frameSize;
    bool ours = std::memcmp(f + 8, salt, 8) == 0;
    if (!firstBad) {
      Checksum(f, 8, big, s);
      Checksum(f + 24, pageSize, big, s);
      if (ours && Be32(f) != 0 && s[0] == Be32(f + 16) && s[1] == Be32(f + 20)) {
        if (Be32(f + 4) != 0) {
          w.goodFrame = i;  // a commit: SQLite keeps every frame up to here
          ++w.goodCommits;
        }
        continue;
      }
      firstBad = i;
    }
    // Past the first bad frame: commits of this WAL's generation that SQLite
    // would drop.
    if (ours && Be32(f) != 0 && Be32(f + 4) != 0) {
      ++lostCommits;
      lastLost = i;
    }
  }
  w.firstBad = firstBad;
  for (std::uint32_t i = 1; i <= w.goodFrame; ++i)
    w.pageAt[Be32(p + 32 + (i - 1) * frameSize)] = 32 + (i - 1) * frameSize + 24;
  // The index keeps the WAL header's salts as they are in the file.
  bool indexMatches = w.indexKnown && std::memcmp(w.indexSalt, salt, 8) == 0;
  if (!firstBad) return w;
  if (indexMatches) {
    // The index the last connections shared says which commits they saw:
    // frames past the first bad one that no one saw committed are only the
    // leftovers of a writer that was killed or rolled back.
    if (w.indexFrame <= w.goodFrame) return w;
    lostCommits = 0;
    for (std::uint32_t i = w.goodFrame + 1; i <= std::min(w.indexFrame, frames); ++i) {
      const unsigned char* f = p + 32 + (i - 1) * frameSize;
      if (Be32(f + 4) != 0) ++lostCommits;
    }
    lastLost = w.indexFrame;
    if (lostCommits == 0) lostCommits = 1;
  } else if (lostCommits == 0) {
    return w;
  }
  w.damaged = true;
  w.lostCommits = lostCommits;
  w.why = "its frame " + std::to_string(firstBad) + " of " + std::to_string(frames) +
          " fails its checksum, so SQLite would drop " + std::to_string(lostCommits) +
          " committed write(s) in frames " + std::to_string(firstBad) + " to " +
          std::to_string(lastLost);
  return w;
}

std::string WalScan::Describe(const std::string& db) const {
  return "damaged: its WAL " + db + "-wal is damaged (" + why + ")";
}

}  // namespace zrv::host::store_detail
