// The store's WAL as SQLite's recovery would read it, read here first: SQLite
// stops at the first frame whose checksum fails and drops every commit after
// it without a word, and the next write overwrites them. Also the raw pages of
// a store (file and WAL), for a recovery that reads past damaged b-tree pages.
#include "shared/posix/store/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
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

// A file read in pieces, one piece at a time in a buffer of its own: the
// WAL's live frames are often a small part of a file kept at up to 256 KiB,
// and opening reads only as far as it must.
class Pieces {
 public:
  Pieces(int fd, std::size_t unit, std::size_t units) : fd_(fd), unit_(unit), units_(units) {
    buf_ = std::make_unique_for_overwrite<unsigned char[]>(unit * units);
  }
  // Unit i (from 0) of the file from `base` on; nullptr past what can be read.
  const unsigned char* At(off_t base, std::uint64_t i) {
    if (i < first_ || i >= first_ + count_) {
      first_ = i;
      count_ = 0;
      const std::size_t want = unit_ * units_;
      const off_t at = base + static_cast<off_t>(i * unit_);
      std::size_t got = 0;
      while (got < want) {
        ssize_t n = ::pread(fd_, buf_.get() + got, want - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // shorter than it was: what is there is the file
        got += static_cast<std::size_t>(n);
      }
      count_ = got / unit_;
      if (count_ == 0) return nullptr;
    }
    return buf_.get() + (i - first_) * unit_;
  }

 private:
  int fd_;
  std::size_t unit_, units_;
  std::unique_ptr<unsigned char[]> buf_;
  std::uint64_t first_ = 0, count_ = 0;
};

constexpr std::size_t kPieceBytes = 32 * 1024;

// Files this process has open through SQLite. SQLite's locks are POSIX
// record locks, which any close of any descriptor of the file drops for the
// whole process: the files of such a store are not opened here again.
std::mutex openMutex;
std::multiset<std::pair<std::uint64_t, std::uint64_t>> openFiles;

}  // namespace

bool OpenInProcess(std::uint64_t dev, std::uint64_t ino) {
  std::lock_guard lock(openMutex);
  return openFiles.count({dev, ino}) > 0;
}

void NoteOpen(std::uint64_t dev, std::uint64_t ino, bool open) {
  std::lock_guard lock(openMutex);
  if (open) {
    openFiles.insert({dev, ino});
  } else if (auto it = openFiles.find({dev, ino}); it != openFiles.end()) {
    openFiles.erase(it);
  }
}

WalScan ScanWal(const std::string& db, int* walFd) {
  WalScan w;
  if (walFd) *walFd = -1;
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

  int fd = ::open((db + "-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    w.unreadable = errno != ENOENT;
    return w;
  }
  w.exists = true;
  struct Closer {
    int fd;
    int* keep;
    ~Closer() {
      if (keep) *keep = fd;
      else ::close(fd);
    }
  } closer{fd, walFd};
  struct stat st;
  unsigned char p[32];
  if (::fstat(fd, &st) != 0) {
    w.unreadable = true;
    return w;
  }
  if (st.st_size < 32 || ::pread(fd, p, sizeof p, 0) != static_cast<ssize_t>(sizeof p)) return w;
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
    Pieces bytes(fd, 1, kPieceBytes);
    bool any = false;
    for (std::uint64_t i = 0; !any; ++i) {
      const unsigned char* b = bytes.At(32, i);
      if (!b) break;
      any = *b != 0;
    }
    if (any) {
      w.damaged = true;
      w.why = "its header is damaged, so SQLite would drop every commit in it";
    }
    return w;
  }
  w.pageSize = pageSize;
  const unsigned char* salt = p + 16;
  std::size_t frameSize = 24 + std::size_t{pageSize};
  std::uint32_t frames = static_cast<std::uint32_t>((static_cast<std::uint64_t>(st.st_size) - 32) /
                                                    frameSize);
  w.frames = frames;
  Pieces pieces(fd, frameSize, std::max<std::size_t>(1, kPieceBytes / frameSize));
  // Frame i (from 1); nullptr past the frames the file holds.
  auto frame = [&](std::uint32_t i) -> const unsigned char* {
    return i <= frames ? pieces.At(32, i - 1) : nullptr;
  };
  // Frames up to the first bad one: SQLite keeps those up to the last commit.
  std::uint32_t firstBad = 0;
  std::vector<std::uint32_t> pages;
  for (std::uint32_t i = 1; i <= frames; ++i) {
    const unsigned char* f = frame(i);
    if (!f) break;
    Checksum(f, 8, big, s);
    Checksum(f + 24, pageSize, big, s);
    if (std::memcmp(f + 8, salt, 8) == 0 && Be32(f) != 0 && s[0] == Be32(f + 16) &&
        s[1] == Be32(f + 20)) {
      pages.push_back(Be32(f));
      if (Be32(f + 4) != 0) {
        w.goodFrame = i;  // a commit: SQLite keeps every frame up to here
        ++w.goodCommits;
      }
      continue;
    }
    firstBad = i;
    break;
  }
  w.firstBad = firstBad;
  for (std::uint32_t i = 1; i <= w.goodFrame; ++i) w.pageAt[pages[i - 1]] = 32 + (i - 1) * frameSize + 24;
  if (!firstBad) return w;
  // The index keeps the WAL header's salts as they are in the file.
  bool indexMatches = w.indexKnown && std::memcmp(w.indexSalt, salt, 8) == 0;
  std::uint32_t lostCommits = 0, lastLost = 0;
  if (indexMatches) {
    // The index the last connections shared says which commits they saw:
    // frames past the first bad one that no one saw committed are only the
    // leftovers of a writer that was killed or rolled back. Nothing past
    // its last frame need be read.
    if (w.indexFrame <= w.goodFrame) return w;
    for (std::uint32_t i = w.goodFrame + 1; i <= std::min(w.indexFrame, frames); ++i) {
      const unsigned char* f = frame(i);
      if (!f) break;
      if (Be32(f + 4) != 0) ++lostCommits;
    }
    lastLost = w.indexFrame;
    if (lostCommits == 0) lostCommits = 1;
  } else {
    // No index to say what was seen: commits of this WAL's generation past
    // the first bad frame are what SQLite would drop.
    for (std::uint32_t i = firstBad; i <= frames; ++i) {
      const unsigned char* f = frame(i);
      if (!f) break;
      if (std::memcmp(f + 8, salt, 8) == 0 && Be32(f) != 0 && Be32(f + 4) != 0) {
        ++lostCommits;
        lastLost = i;
      }
    }
    if (lostCommits == 0) return w;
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
