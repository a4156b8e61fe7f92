// What the parts of the store share: its cached statements, its write
// transaction, and how names are folded and kept.
#pragma once

#include "shared/posix/store.h"

#include <sqlite3.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zrv::host::store_detail {

char16_t FoldWide(char16_t c);

// Names match as Win32 matches them: equal when their upper cases are. The
// folded form is the upper case, except that A-Z and the Latin-1 capitals are
// kept in lower case, as stores made before wider folding have them.
inline char16_t FoldChar(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? c + 0x20 : c;
  return FoldWide(c);
}

// Names and key paths are kept as UTF-16 big-endian blobs (Statement::Name): no
// spelling is lost, and byte order equals code-unit order, which the key range
// query relies on.
// A name as Statement::Name binds it, made once for a call that binds it
// often; short ones (nearly all) need no allocation.
class Blob16 {
 public:
  Blob16(std::u16string_view v, bool fold) : size_(v.size() * 2) {
    char* out = small_;
    if (size_ > sizeof small_) {
      large_.resize(size_);
      out = large_.data();
    }
    for (std::size_t k = 0; k < v.size(); ++k) {
      char16_t c = fold ? FoldChar(v[k]) : v[k];
      out[2 * k] = static_cast<char>(c >> 8);
      out[2 * k + 1] = static_cast<char>(c & 0xFF);
    }
  }
  Blob16(const Blob16&) = delete;
  Blob16& operator=(const Blob16&) = delete;
  const char* data() const { return size_ > sizeof small_ ? large_.data() : small_; }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  char small_[128];
  std::string large_;
};

inline std::u16string FromBlob16(const void* p, int n) {
  std::u16string out;
  const auto* b = static_cast<const unsigned char*>(p);
  for (int i = 0; i + 1 < n; i += 2) out.push_back(static_cast<char16_t>((b[i] << 8) | b[i + 1]));
  return out;
}

template <typename N>
bool ParseNumber(std::string_view s, N* out) {
  if (s.empty() || s[0] == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Starts the system service has taken off the queue and not yet journalled
// as ended; pid is NULL until the start's process is made.
inline constexpr const char* kClaimsTable =
    "CREATE TABLE IF NOT EXISTS claims(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " app TEXT NOT NULL, command_line TEXT NOT NULL, queued_ms INTEGER NOT NULL, pid INTEGER)";

// A write transaction that takes the write lock at once and rolls back unless
// committed. Inside a Store::Batch it is a savepoint of the batch's transaction.
class Txn {
 public:
  Txn(std::function<bool(const char*)> exec, bool nested)
      : exec_(std::move(exec)), nested_(nested) {
    open_ = exec_(nested_ ? "SAVEPOINT txn" : "BEGIN IMMEDIATE");
  }
  ~Txn() {
    if (!open_) return;
    if (!nested_) {
      exec_("ROLLBACK");
      return;
    }
    exec_("ROLLBACK TO txn");
    exec_("RELEASE txn");
  }
  bool ok() const { return open_; }
  bool Commit() {
    if (!open_) return false;
    if (!exec_(nested_ ? "RELEASE txn" : "COMMIT")) return false;  // stays open: rolled back
    open_ = false;
    return true;
  }

 private:
  std::function<bool(const char*)> exec_;
  bool nested_;
  bool open_;
};

}  // namespace zrv::host::store_detail

#define ZRV_TXN(name) \
  ::zrv::host::store_detail::Txn name([this](const char* sql) { \
    return std::string_view(sql).starts_with("ROLLBACK") ? Undo(sql) : Exec(sql); \
  }, (EndHeld(), !sqlite3_get_autocommit(db_)))

namespace zrv::host {

// A cached statement for one use: bound, stepped, reset when it goes.
struct Store::Statement {
  Store* owner;
  sqlite3_stmt* s;
  explicit Statement(Prepared p) : owner(p.owner), s(p.stmt) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    if (s) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  }
  Statement& Int(int i, std::int64_t v) {
    if (s) sqlite3_bind_int64(s, i, v);
    return *this;
  }
  Statement& Null(int i) {
    if (s) sqlite3_bind_null(s, i);
    return *this;
  }
  Statement& Text(int i, std::string_view v) {
    if (s) sqlite3_bind_text(s, i, v.data() ? v.data() : "", static_cast<int>(v.size()),
                             SQLITE_TRANSIENT);
    return *this;
  }
  // Zero-length blobs are bound from a real pointer: a null one would bind NULL.
  Statement& Blob(int i, const void* p, std::size_t n) {
    static const char kEmpty = 0;
    if (s) sqlite3_bind_blob(s, i, n ? p : &kEmpty, static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  // Names go in as big-endian UTF-16; `fold` folds them on the way. The
  // first few short ones are kept here until the statement is reset, so
  // SQLite need not copy them.
  Statement& Name(int i, std::u16string_view v, bool fold = false) {
    std::string large;
    char* out;
    bool kept = names_ < std::size(kept_) && v.size() * 2 <= sizeof kept_[0];
    if (kept) {
      out = kept_[names_++];
    } else {
      large.resize(v.size() * 2);
      out = large.data();
    }
    for (std::size_t k = 0; k < v.size(); ++k) {
      char16_t c = fold ? store_detail::FoldChar(v[k]) : v[k];
      out[2 * k] = static_cast<char>(c >> 8);
      out[2 * k + 1] = static_cast<char>(c & 0xFF);
    }
    if (kept && s) {
      static const char kEmpty = 0;
      sqlite3_bind_blob(s, i, v.empty() ? &kEmpty : out, static_cast<int>(v.size() * 2),
                        SQLITE_STATIC);
      return *this;
    }
    return Blob(i, out, v.size() * 2);
  }
  // Bytes the caller keeps until this statement is reset (SQLite copies none).
  Statement& Kept(int i, const void* p, std::size_t n) {
    static const char kEmpty = 0;
    if (s) sqlite3_bind_blob(s, i, n ? p : &kEmpty, static_cast<int>(n), SQLITE_STATIC);
    return *this;
  }
  int Step() {
    if (!s) return SQLITE_ERROR;
    // A damaged store is only ever read: a write could build on the damage.
    if (owner->fault_ && !sqlite3_stmt_readonly(s)) return SQLITE_CORRUPT;
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) owner->NoteFailure(rc);
    return rc;
  }
  bool Done() { return Step() == SQLITE_DONE; }
  bool Row() { return Step() == SQLITE_ROW; }
  std::int64_t ColInt(int i) { return sqlite3_column_int64(s, i); }
  bool ColNull(int i) { return sqlite3_column_type(s, i) == SQLITE_NULL; }
  std::string ColText(int i) {
    const auto* p = sqlite3_column_text(s, i);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s, i))
             : std::string();
  }
  std::u16string ColName(int i) {
    const void* p = sqlite3_column_blob(s, i);
    return store_detail::FromBlob16(p, sqlite3_column_bytes(s, i));
  }
  std::vector<BYTE> ColBytes(int i) {
    const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(s, i));
    int n = sqlite3_column_bytes(s, i);
    return p ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
  }

 private:
  char kept_[2][256];
  std::size_t names_ = 0;
};

}  // namespace zrv::host

namespace zrv::host::store_detail {

// What a store's WAL holds, as SQLite's recovery would read it.
struct WalScan {
  bool live = false;       // another connection has the store open: its index holds
  bool shmExists = false;  // the shared-memory index file is there
  bool exists = false;     // the WAL file is there
  bool unreadable = false;
  bool damaged = false;    // committed writes past a bad frame would be dropped
  std::uint32_t pageSize = 0, frames = 0;
  std::uint32_t goodFrame = 0;    // the last commit frame SQLite would keep
  std::uint32_t goodCommits = 0;
  std::uint32_t firstBad = 0;     // 0: none
  std::uint32_t lostCommits = 0;
  bool indexKnown = false;
  std::uint32_t indexFrame = 0;
  unsigned char indexSalt[8] = {};
  std::string why;
  // Each page's newest copy among the frames SQLite keeps: its offset in the WAL.
  std::unordered_map<std::uint32_t, std::uint64_t> pageAt;
  bool HasCommits() const { return goodFrame > 0 || damaged; }
  std::string Describe(const std::string& db) const;
};
// With `walFd`, the WAL's descriptor is left open there for the caller (to
// close), or -1 when it was not opened.
WalScan ScanWal(const std::string& db, int* walFd = nullptr);

// Whether a Store of this process has the file (device and inode) open; see wal.cpp.
bool OpenInProcess(std::uint64_t dev, std::uint64_t ino);
void NoteOpen(std::uint64_t dev, std::uint64_t ino, bool open);

}  // namespace zrv::host::store_detail

namespace zrv::host::store_detail {

// One value of a record as the file keeps it.
struct RecordValue {
  enum Kind { kNull, kInt, kFloat, kText, kBlob } kind = kNull;
  std::int64_t i = 0;
  double f = 0;
  std::string bytes;
};
bool DecodeRecord(const std::string& payload, std::vector<RecordValue>* out);

struct PageRead {
  std::int64_t dropped = 0;    // cells on readable pages that could not be read
  std::int64_t lostPages = 0;  // pages of the b-tree that are no b-tree page
};
// Every row of the b-tree rooted at `root` that its pages still hold (the
// store's file with its WAL's kept frames), as (row id, record payload).
PageRead ReadTablePages(const std::string& db, std::uint32_t root,
                        const std::function<void(std::int64_t, const std::string&)>& row);

// The header's figures and the tables of the schema, as the file and the
// WAL's kept frames (`scan`) hold them, read without SQLite: a few pages,
// where SQLite would parse every statement of the schema. `sound` only when
// every page and record of the schema read cleanly.
struct SchemaPages {
  bool sound = false;
  std::int64_t applicationId = 0, version = 0;
  std::vector<std::string> tables;
};
// Through the store's file and its WAL open already (either may be -1), and
// the file's first 100 bytes as read from it.
SchemaPages ReadSchemaPages(int dbFd, int walFd, const unsigned char (&header)[100],
                            const WalScan& scan);

}  // namespace zrv::host::store_detail
