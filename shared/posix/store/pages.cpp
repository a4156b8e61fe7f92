// Rows read from a store's pages directly, for a recovery: SQLite stops a
// table's scan at the first page it cannot read, and every row after it is
// lost to it though its own page is sound. Here every page of the table's
// b-tree that can be reached and parsed gives its rows; a page that cannot
// is counted, and the walk goes on with the next.
#include "shared/posix/store/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <unordered_map>

namespace zrv::host::store_detail {

namespace {

// Reads n bytes, high byte first, as SQLite stores its fixed-width numbers: the bytes 0x10 0x00
// give 4096. The result holds 32 bits, so n is at most 4, and the caller has checked that the
// bytes are there.
std::uint32_t Be(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// A varint at p, no further than end; false when it runs past.
bool Varint(const unsigned char*& p, const unsigned char* end, std::uint64_t* out) {
  // Seven bits come from each of the first eight bytes, whose high bit says that another follows:
  // 0x81 0x00 gives (1 << 7) | 0 = 128. p moves past what was read, so the next field starts
  // there.
  std::uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (p >= end) return false;
    unsigned char c = *p++;
    // The ninth byte has no continuation bit and gives all its eight bits: 8 * 7 + 8 = 64.
    if (i == 8) {
      *out = (v << 8) | c;
      return true;
    }
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80)) {
      *out = v;
      return true;
    }
  }
  return false;
}

// The store's pages, read as they are asked for: from the WAL's newest kept
// frame of the page, else from the file.
class Pages {
 public:
  // `scan` must outlive it.
  Pages(const std::string& db, const WalScan& scan) : pageAt_(scan.pageAt), ownFiles_(true) {
    file_ = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
    unsigned char h[100];
    // A file that cannot be opened, or is shorter than its header, leaves pageSize_ at 0, and Page
    // then answers null for every number.
    if (file_ < 0 || ::pread(file_, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return;
    if (Sizes(h, scan)) wal_ = ::open((db + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
  }
  // Through descriptors the caller keeps open.
  Pages(int dbFd, int walFd, const unsigned char (&h)[100], const WalScan& scan)
      : file_(dbFd), pageAt_(scan.pageAt), ownFiles_(false) {
    if (Sizes(h, scan)) wal_ = walFd;
  }
  ~Pages() {
    if (!ownFiles_) return;
    if (file_ >= 0) ::close(file_);
    if (wal_ >= 0) ::close(wal_);
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  std::uint32_t usable() const { return usable_; }
  // The returned bytes stay valid as long as this object: a map's element does not move when
  // others are added. Visit relies on this, as it holds a parent's page while its children are
  // read.
  const unsigned char* Page(std::uint32_t n) const {
    if (pageSize_ == 0 || n == 0) return nullptr;
    if (auto it = read_.find(n); it != read_.end())
      return it->second.empty() ? nullptr : reinterpret_cast<const unsigned char*>(it->second.data());
    // The entry is made before the read, and a failed read leaves it empty, so a page that cannot
    // be read is tried once and answers null from then on.
    std::string& page = read_[n];
    page.resize(pageSize_);
    auto frame = useWal_ ? pageAt_.find(n) : pageAt_.end();
    // Frame offsets are used as they come from the scan; in the file, pages count from 1, so page
    // 3 of 4096 bytes starts at 8192. pread leaves the position of a caller's descriptor alone.
    int fd = frame != pageAt_.end() ? wal_ : file_;
    off_t at = frame != pageAt_.end() ? static_cast<off_t>(frame->second)
                                      : static_cast<off_t>(std::size_t{n - 1} * pageSize_);
    if (fd < 0 || ::pread(fd, page.data(), pageSize_, at) != static_cast<ssize_t>(pageSize_)) {
      page.clear();
      return nullptr;
    }
    return reinterpret_cast<const unsigned char*>(page.data());
  }

 private:
  // The page size from the header; whether the WAL's frames serve pages.
  bool Sizes(const unsigned char (&h)[100], const WalScan& scan) {
    pageSize_ = Be(h + 16, 2);
    // Two bytes cannot hold 65536, so the header writes 1 for it.
    if (pageSize_ == 1) pageSize_ = 65536;
    if (pageSize_ < 512 || pageSize_ > 65536 || (pageSize_ & (pageSize_ - 1))) {
      pageSize_ = 0;
      return false;
    }
    // Byte 20 is the count of bytes reserved at the end of every page; cells and overflow data
    // stop before them.
    usable_ = pageSize_ - h[20];
    // Frames of another page size would put the wrong bytes under a page number, so the WAL is
    // then left out and the file alone serves.
    useWal_ = scan.goodFrame != 0 && scan.pageSize == pageSize_;
    return useWal_;
  }
  int file_ = -1, wal_ = -1;
  const std::unordered_map<std::uint32_t, std::uint64_t>& pageAt_;
  bool ownFiles_;
  bool useWal_ = false;
  std::uint32_t pageSize_ = 0, usable_ = 0;
  mutable std::unordered_map<std::uint32_t, std::string> read_;
};

class Walker {
 public:
  Walker(const Pages& pages, const std::function<void(std::int64_t, const std::string&)>& row)
      : pages_(pages), row_(row) {}
  // For one call per Walker: seen_ and the counts carry over, so a second walk would skip the
  // pages of the first.
  PageRead Walk(std::uint32_t root) {
    Visit(root, 0);
    return read_;
  }

 private:
  void Visit(std::uint32_t n, int depth) {
    // Damaged pointers can form a loop or lead two parents to one page. A page already visited, or
    // one too deep, is passed over without being counted, so no page gives its rows twice.
    if (depth > 40 || !seen_.insert(n).second) return;
    const unsigned char* page = pages_.Page(n);
    std::uint32_t u = pages_.usable();
    // On page 1 the b-tree header follows the 100-byte file header, yet cell offsets still count
    // from the start of the page, hence page + at below.
    const unsigned char* h = page ? page + (n == 1 ? 100 : 0) : nullptr;
    int type = h ? h[0] : 0;
    // 0x0D and 0x05 are a table's leaf and inner pages, 0x0A and 0x02 an index's. An unread page
    // has type 0 and is counted as lost with the unknown types.
    bool leaf = type == 0x0D || type == 0x0A, index = type == 0x02 || type == 0x0A;
    if (type != 0x02 && type != 0x05 && type != 0x0A && type != 0x0D) {
      ++read_.lostPages;
      return;
    }
    std::uint32_t cells = Be(h + 3, 2);
    // An inner page's header is four bytes longer, for its rightmost child.
    const unsigned char* pointers = h + (leaf ? 8 : 12);
    if (pointers + 2 * cells > page + u) {
      ++read_.lostPages;
      return;
    }
    for (std::uint32_t i = 0; i < cells; ++i) {
      std::uint32_t at = Be(pointers + 2 * i, 2);
      // A bad offset costs this one cell; the others on the page are still read.
      if (at < 8 || at >= u) {
        ++read_.dropped;
        continue;
      }
      const unsigned char* p = page + at;
      const unsigned char* end = page + u;
      if (!leaf) {
        if (p + 4 > end) {
          ++read_.dropped;
          continue;
        }
        // The left child comes before the cell's own row, which keeps key order in an index.
        Visit(Be(p, 4), depth + 1);
        p += 4;
        if (!index) continue;  // a table's inner cell holds only a row id
      }
      std::uint64_t size = 0, rowid = 0;
      // An index cell has no row id, so the callback gets 0 for it.
      if (!Varint(p, end, &size) || (!index && !Varint(p, end, &rowid))) {
        ++read_.dropped;
        continue;
      }
      std::string payload;
      if (!Payload(p, end, size, index, &payload)) {
        ++read_.dropped;
        continue;
      }
      row_(static_cast<std::int64_t>(rowid), payload);
    }
    // The rightmost child has no cell of its own; its number is in the page header.
    if (!leaf) Visit(Be(h + 8, 4), depth + 1);
  }

  // The cell's payload, its overflow pages followed.
  bool Payload(const unsigned char* p, const unsigned char* end, std::uint64_t size, bool index,
               std::string* out) {
    std::uint64_t u = pages_.usable();
    if (size > (1u << 30)) return false;
    // SQLite's rule for how much of a payload stays in the cell. With u = 4096 a table cell holds
    // up to 4061 bytes. For size 5000, m is 489 and k = 489 + 4511 % 4092 = 908, so 908 bytes stay
    // and 4092 fill one overflow page. For 4100, k is 4100, over the limit, so 489 stay.
    std::uint64_t x = index ? ((u - 12) * 64 / 255) - 23 : u - 35;
    std::uint64_t local = size;
    if (size > x) {
      std::uint64_t m = ((u - 12) * 32 / 255) - 23;
      std::uint64_t k = m + ((size - m) % (u - 4));
      local = k <= x ? k : m;
    }
    if (p + local > end) return false;
    out->assign(reinterpret_cast<const char*>(p), local);
    if (local == size) return true;
    if (p + local + 4 > end) return false;
    std::uint32_t next = Be(p + local, 4);
    std::set<std::uint32_t> chain;
    while (out->size() < size) {
      // Page number 0 ends a chain; reaching it early, or meeting a page twice, fails the payload
      // instead of giving a short one or looping.
      const unsigned char* o = next && chain.insert(next).second ? pages_.Page(next) : nullptr;
      if (!o) return false;
      std::size_t take = std::min<std::uint64_t>(u - 4, size - out->size());
      out->append(reinterpret_cast<const char*>(o + 4), take);
      next = Be(o, 4);
    }
    return true;
  }

  const Pages& pages_;
  const std::function<void(std::int64_t, const std::string&)>& row_;
  std::set<std::uint32_t> seen_;
  PageRead read_;
};

}  // namespace

// The record is a header (its own size, then one type per column) and the values in the same
// order. 03 01 13 05 61 62 63 has a 3-byte header, a one-byte integer 5, and type 19, a text of
// (19 - 12) / 2 = 3 bytes, "abc". After false, out may hold the columns decoded so far.
bool DecodeRecord(const std::string& payload, std::vector<RecordValue>* out) {
  out->clear();
  const auto* b = reinterpret_cast<const unsigned char*>(payload.data());
  const unsigned char* end = b + payload.size();
  const unsigned char* p = b;
  std::uint64_t headerSize = 0;
  if (!Varint(p, end, &headerSize) || headerSize > payload.size()) return false;
  const unsigned char* body = b + headerSize;
  while (p < b + headerSize) {
    std::uint64_t t = 0;
    if (!Varint(p, b + headerSize, &t)) return false;
    RecordValue v;
    static const int kIntBytes[] = {0, 1, 2, 3, 4, 6, 8};
    if (t == 0) {
      v.kind = RecordValue::kNull;
    } else if (t <= 6 || t == 8 || t == 9) {
      v.kind = RecordValue::kInt;
      if (t >= 8) {
        // Types 8 and 9 are the constants 0 and 1 and take no bytes of the body.
        v.i = t == 9;
      } else {
        int n = kIntBytes[t];
        if (body + n > end) return false;
        std::uint64_t x = 0;
        for (int i = 0; i < n; ++i) x = (x << 8) | body[i];
        // Short integers are signed: the one byte 0xFE becomes -2. Eight bytes need no extension,
        // and a shift by 64 would be undefined.
        if (n < 8 && (body[0] & 0x80)) x |= ~std::uint64_t{0} << (8 * n);
        v.i = static_cast<std::int64_t>(x);
        body += n;
      }
    } else if (t == 7) {
      if (body + 8 > end) return false;
      std::uint64_t x = 0;
      for (int i = 0; i < 8; ++i) x = (x << 8) | body[i];
      std::memcpy(&v.f, &x, 8);
      v.kind = RecordValue::kFloat;
      body += 8;
    } else if (t >= 12) {
      std::uint64_t n = (t - 12) / 2;
      // The length is compared with what is left, not added to body first, as a damaged type can
      // give a huge n.
      if (n > static_cast<std::uint64_t>(end - body)) return false;
      v.kind = t % 2 ? RecordValue::kText : RecordValue::kBlob;
      v.bytes.assign(reinterpret_cast<const char*>(body), n);
      body += n;
    } else {
      return false;  // 10 and 11 are reserved
    }
    out->push_back(std::move(v));
  }
  // Bytes left over mean the header does not describe this body.
  return body == end;
}

// The callback runs during the call, once for each row recovered; the counts returned tell what
// was lost. The scan is declared before the pages because they refer to it.
PageRead ReadTablePages(const std::string& db, std::uint32_t root,
                        const std::function<void(std::int64_t, const std::string&)>& row) {
  const WalScan scan = ScanWal(db);
  Pages pages(db, scan);
  Walker walker(pages, row);
  return walker.Walk(root);
}

SchemaPages ReadSchemaPages(int dbFd, int walFd, const unsigned char (&header)[100],
                            const WalScan& scan) {
  SchemaPages out;
  Pages pages(dbFd, walFd, header, scan);
  const unsigned char* first = pages.Page(1);
  // Sixteen bytes take in the string's closing zero, which is part of the file's magic.
  if (!first || std::memcmp(first, "SQLite format 3", 16) != 0) return out;
  // Taken from page 1 as Page gives it, not from the header argument, so a newer frame in the WAL
  // counts.
  out.version = static_cast<std::int32_t>(Be(first + 60, 4));
  out.applicationId = static_cast<std::int32_t>(Be(first + 68, 4));
  bool clean = true;
  std::vector<RecordValue> values;
  // The walker keeps a reference to it.
  const std::function<void(std::int64_t, const std::string&)> row = [&](std::int64_t,
                                                                         const std::string& payload) {
    // type, name, tbl_name, rootpage, sql
    if (!DecodeRecord(payload, &values) || values.size() != 5) {
      clean = false;
      return;
    }
    if (values[0].kind == RecordValue::kText && values[0].bytes == "table" &&
        values[1].kind == RecordValue::kText)
      out.tables.push_back(values[1].bytes);
  };
  Walker walker(pages, row);
  PageRead read = walker.Walk(1);
  // Tables found before or after a damaged spot are still listed, so the list is complete only
  // when sound is true.
  out.sound = clean && read.dropped == 0 && read.lostPages == 0;
  return out;
}

}  // namespace zrv::host::store_detail
