/*
 * Keeps one device's state in an SQLite database in WAL mode: registry keys and values, start
 * registrations, the start queue and its claims, the journal, mounted folders, figures and the
 * clock. Open judges an existing file by its first bytes and then by Validate before handing out a
 * store, while Create and OpenMemory build the schema in a new one. The store's methods take
 * mutex_, get a cached statement from Prepare and run it through Statement, which passes failures
 * to NoteFailure; writes of several steps run in a Txn. Starts caused by a changed value are
 * queued by triggers inside the database, in the writer's own transaction. The free functions at
 * the end turn named figures into checked text and work out the device clock and tick count from
 * two stored numbers.
 */
#include "shared/posix/store.h"

#include "shared/names.h"
#include "shared/text.h"

#include <sqlite3.h>
#include <time.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <cstdio>

namespace zrv::host {

namespace {

// Written to the file as user_version and compared by Validate, which refuses a higher number.
// CreateSchema writes the number as a literal, tied to this constant by a static_assert, so both
// change together.
constexpr int kSchemaVersion = 1;
// How long a statement waits for another connection's lock before it fails with SQLITE_BUSY: 8
// seconds. A writer in another process that holds the lock longer makes writes here fail.
constexpr int kBusyTimeoutMs = 8000;
// A new store's boot time is set this many milliseconds before its creation, so its tick count
// begins at 600000, the same number kFigures shows as the default.
constexpr LocalMs kFreshTick = 600000;
constexpr std::int64_t kJournalLines = 4000;  // some 2,000 starts
// InsertJournal trims only at ids divisible by this, so the journal may run over its limit in
// between. At id 4100 the lines up to id 100 go and 4,000 stay; by id 4199 there are 4,099, and
// the next line trims again.
constexpr std::int64_t kJournalTrimEvery = 100;

// Lower-cases A to Z and the Latin-1 capitals 0xC0 to 0xDE by adding 0x20, so 0xC4 becomes 0xE4.
// 0xD7 is the multiplication sign, not a letter, and stays. Any other character is left alone. One
// unit in gives one unit out, which CreateKey needs: it uses positions found in the written path
// to cut the folded one.
char16_t FoldChar(char16_t c) {
  return ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) ? c + 0x20 : c;
}

// Names and key paths are kept as UTF-16 big-endian blobs (Statement::Name): no
// spelling is lost, and byte order equals code-unit order, which the key range
// query relies on.
std::u16string FromBlob16(const void* p, int n) {
  std::u16string out;
  const auto* b = static_cast<const unsigned char*>(p);
  // High byte first, so the bytes 00 41 give 0x0041. The loop asks for a whole pair: a last odd
  // byte is dropped, and a null pointer with length 0 is not read.
  for (int i = 0; i + 1 < n; i += 2) out.push_back(static_cast<char16_t>((b[i] << 8) | b[i + 1]));
  return out;
}

// LocalMs counts from 1970, the tools' 64-bit local time from 1601.
constexpr LocalMs kMsFrom1601 = 11644473600000;
// The 64-bit time counts in steps of 100 nanoseconds, 10,000 to the millisecond.
constexpr std::uint64_t kUnitsPerMs = 10000;

// Takes the whole text or nothing: from_chars stops at the first character that does not fit, so
// "12x" is caught by comparing the end, and a number too large for N by the error code. *out may
// have been written even when the answer is false, so use it only after true.
template <typename N>
bool ParseNumber(std::string_view s, N* out) {
  if (s.empty() || s[0] == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// The folded form is what keys, values and watches are compared by; the spelling as written is
// stored beside it for display. Changing the folding would make rows already stored under the old
// form impossible to find.
std::u16string FoldName(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = FoldChar(c);
  return out;
}

// Drops one leading backslash, then refuses a path that still begins or ends with one or holds two
// in a row, so that no component is empty. "\A\B" gives "a\b", "A\" is refused, and "" or a lone
// "\" gives the empty path, which is the hive itself. *folded is written only on success.
bool NormalizeKeyPath(std::u16string_view subKey, std::u16string* folded) {
  if (!subKey.empty() && subKey[0] == u'\\') subKey.remove_prefix(1);
  if (!subKey.empty()) {
    if (subKey.front() == u'\\' || subKey.back() == u'\\' ||
        subKey.find(u"\\\\") != std::u16string_view::npos)
      return false;
  }
  *folded = FoldName(subKey);
  return true;
}

// Milliseconds are cut off, not rounded. A time before 1601 prints as all zeros, because
// ToSystemTime leaves its result empty for it.
std::string FormatLocalTime(LocalMs t) {
  SYSTEMTIME st = ToSystemTime(t);
  char buf[48];
  // Each field is a 16-bit number of at most five digits, so six fields, five separators and the
  // terminator need at most 36 bytes of the buffer.
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond);
  return buf;
}

// The reverse of FormatLocalTime, for exactly the 19 characters of its form: no other separators,
// spaces or missing leading zeros. *out is meaningful only after true.
bool ParseLocalTime(std::string_view text, LocalMs* out) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
      text[13] != ':' || text[16] != ':')
    return false;
  // Reads exactly n digits from position `at`. The longest field has four, so x stays at or below
  // 9999 and fits a WORD.
  auto field = [&](std::size_t at, std::size_t n, WORD* v) {
    unsigned x = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      x = x * 10 + static_cast<unsigned>(text[i] - '0');
    }
    *v = static_cast<WORD>(x);
    return true;
  };
  SYSTEMTIME st{};
  if (!field(0, 4, &st.wYear) || !field(5, 2, &st.wMonth) || !field(8, 2, &st.wDay) ||
      !field(11, 2, &st.wHour) || !field(14, 2, &st.wMinute) || !field(17, 2, &st.wSecond))
    return false;
  if (st.wYear > 9999) return false;
  // Only digits and separators were checked so far; whether month, day and hour make a date is
  // left to the calendar conversion.
  return FromSystemTime(st, out);
}

// The calendar is the tools' own (shared/text.h), so that both sides of the
// device agree on every date. No record names a time before 1601.
SYSTEMTIME ToSystemTime(LocalMs t) {
  SYSTEMTIME st{};
  // Below this bound the sum is negative and would turn into a huge unsigned number, so an earlier
  // time leaves the fields zero. For t = 0, the start of 1970, the value passed on is
  // 11644473600000 * 10000.
  if (t >= -kMsFrom1601)
    FileTimeToCalendar(static_cast<std::uint64_t>(t + kMsFrom1601) * kUnitsPerMs, &st);
  return st;
}

// Divides before it subtracts: the quotient fits a signed number, so times before 1970 come out
// negative. Anything finer than a millisecond is lost. *out stays untouched when the calendar
// refuses the fields.
bool FromSystemTime(const SYSTEMTIME& st, LocalMs* out) {
  std::uint64_t ft;
  if (!CalendarToFileTime(st, &ft)) return false;
  *out = static_cast<LocalMs>(ft / kUnitsPerMs) - kMsFrom1601;
  return true;
}

// Milliseconds of the host's wall clock, with the zone's offset added to the UTC seconds: at
// UTC+1, second 1000 gives (1000 + 3600) * 1000 = 4600000. The result is not steady; it jumps when
// the host's clock is set or daylight saving begins or ends.
LocalMs HostLocalNowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  return (static_cast<std::int64_t>(ts.tv_sec) + tm.tm_gmtoff) * 1000 + ts.tv_nsec / 1000000;
}

// --- Statements ---

// A cached statement for one use: bound, stepped, reset when it goes.
struct Store::Statement {
  Store* owner;
  sqlite3_stmt* s;
  // s is null when Prepare failed. The binding methods then do nothing and Step reports an error,
  // so a chain of calls needs just one check at its end. The column methods have no such guard and
  // are for use after Row, or Step with SQLITE_ROW.
  explicit Statement(Prepared p) : owner(p.owner), s(p.stmt) {}
  // Not copyable: SQLite holds pointers into kept_, and a second owner would reset the statement
  // under the first.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // The reset ends the read or write the statement had open, so the next user of the cached
  // statement starts afresh. Clearing the bindings matters as much: names bound from kept_ point
  // into this object, which is about to go.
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
  // An empty string_view may have a null pointer, which SQLite would bind as NULL and a NOT NULL
  // column would refuse; "" stands in for it. SQLite copies the text, so the caller's string need
  // not outlive the call.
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
    // kept_ has room for two names of up to 128 units (256 bytes). Further or longer names go
    // through `large` and are copied by SQLite: AddNotification binds four, so its last two take
    // that way even when short.
    bool kept = names_ < std::size(kept_) && v.size() * 2 <= sizeof kept_[0];
    if (kept) {
      out = kept_[names_++];
    } else {
      large.resize(v.size() * 2);
      out = large.data();
    }
    // The high byte is written first, whatever the host's byte order: 'A' becomes 00 41.
    // FromBlob16 reads it back the same way.
    for (std::size_t k = 0; k < v.size(); ++k) {
      char16_t c = fold ? FoldChar(v[k]) : v[k];
      out[2 * k] = static_cast<char>(c >> 8);
      out[2 * k + 1] = static_cast<char>(c & 0xFF);
    }
    // SQLITE_STATIC tells SQLite not to copy, which holds because kept_ lives until the destructor
    // has cleared the binding. `large` ends with this call, so it must take the copying path
    // below.
    if (kept && s) {
      static const char kEmpty = 0;
      sqlite3_bind_blob(s, i, v.empty() ? &kEmpty : out, static_cast<int>(v.size() * 2),
                        SQLITE_STATIC);
      return *this;
    }
    return Blob(i, out, v.size() * 2);
  }
  // A null statement returns an error without noting it, since Prepare has already done so. SQLite
  // counts BEGIN, COMMIT and ROLLBACK as read-only, so on a damaged store these still run and a
  // transaction can be closed, while BEGIN IMMEDIATE is refused along with other writes.
  int Step() {
    if (!s) return SQLITE_ERROR;
    // A damaged store is only ever read: a write could build on the damage.
    if (owner->fault_ && !sqlite3_stmt_readonly(s)) return SQLITE_CORRUPT;
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) owner->NoteFailure(rc);
    return rc;
  }
  // For statements that return no rows; a statement that yields one counts as not done.
  bool Done() { return Step() == SQLITE_DONE; }
  // False both when there is no row and when the step failed. Code that must tell the two apart,
  // as Validate and IntegrityCheck do, looks at the code from Step.
  bool Row() { return Step() == SQLITE_ROW; }
  std::int64_t ColInt(int i) { return sqlite3_column_int64(s, i); }
  bool ColNull(int i) { return sqlite3_column_type(s, i) == SQLITE_NULL; }
  std::string ColText(int i) {
    // The text is fetched before its length: sqlite3_column_bytes then counts the bytes of that
    // same text form. NULL reads as an empty string, so use ColNull where the difference matters.
    const auto* p = sqlite3_column_text(s, i);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s, i))
             : std::string();
  }
  std::u16string ColName(int i) {
    const void* p = sqlite3_column_blob(s, i);
    return FromBlob16(p, sqlite3_column_bytes(s, i));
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

// Hands out one statement for each SQL text and keeps it until the connection is closed or
// reopened. A text that fails to prepare is not kept, so the next call tries again. The SQL should
// be one of a few fixed strings with parameters, since the list is searched from the front and
// does not shrink in use.
Store::Prepared Store::Prepare(const char* sql) {
  for (auto& [text, stmt] : statements_)
    if (text == sql) return {this, stmt};
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    NoteFailure(rc);  // a damaged schema fails here
    return {this, nullptr};
  }
  statements_.emplace_back(sql, stmt);
  return {this, stmt};
}

// The low byte of an extended code is its primary code: 267 & 0xFF is 11, SQLITE_CORRUPT. fault_
// keeps the first sign of damage for as long as the store is open, and from then on Step refuses
// writes. The message is copied now because the next call on the connection replaces it.
void Store::NoteFailure(int rc) {
  int primary = rc & 0xFF;
  if ((primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) && !fault_) fault_ = primary;
  lastError_ = sqlite3_errmsg(db_);
  lastRc_ = rc;
}

// For SQL without parameters or result rows. The statement is cached, so repeated BEGIN and COMMIT
// are prepared once.
bool Store::Exec(const char* sql) { return Statement(Prepare(sql)).Done(); }

namespace {

// A write transaction that takes the write lock at once and rolls back unless
// committed. Inside a Store::Batch it is a savepoint of the batch's transaction.
class Txn {
 public:
  // Taking the write lock at the start means that what is read inside the transaction cannot be
  // changed by another process before the write. When the lock is not had within the busy timeout,
  // open_ stays false: check ok() before anything else.
  Txn(std::function<bool(const char*)> exec, bool nested)
      : exec_(std::move(exec)), nested_(nested) {
    open_ = exec_(nested_ ? "SAVEPOINT txn" : "BEGIN IMMEDIATE");
  }
  // Runs on an early return too, so a method can leave at any failed step without partial changes.
  // ROLLBACK TO undoes the savepoint's work but leaves the savepoint itself in place, hence the
  // RELEASE after it.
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

}  // namespace

// Autocommit is off while a transaction is open, which is how a method notices that it runs inside
// Batch and must use a savepoint. Use it with mutex_ already locked, so that the rollback on
// leaving also runs under the lock.
#define ZRV_TXN(name) \
  Txn name([this](const char* sql) { return Exec(sql); }, !sqlite3_get_autocommit(db_))

// --- Opening ---

namespace {
// Before the library's first use: no global statistics mutex on every allocation.
void ConfigureOnce() {
  // SQLite takes this setting only before it is initialised. The function-local static makes the
  // call happen once even when several threads open stores together.
  static const bool done = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}
}  // namespace

namespace {

constexpr int kApplicationId = 0x5A525644;  // "ZRVD": a device store
// Starts the system service has taken off the queue and not yet journalled
// as ended; pid is NULL until the start's process is made.
constexpr const char* kClaimsTable =
    "CREATE TABLE IF NOT EXISTS claims(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " app TEXT NOT NULL, command_line TEXT NOT NULL, queued_ms INTEGER NOT NULL, pid INTEGER)";
// What Validate demands of a device store. The claims table is left out on purpose: a store
// without it still opens, and EnsureClaims adds it.
constexpr const char* kDeviceTables[] = {"keys",         "reg_values",   "figures",     "meta",
                                         "notifications", "timed_starts", "event_starts",
                                         "start_queue",  "journal",      "storage"};

// In WAL mode SQLite also writes two files beside the database, "-wal" and "-shm", so being
// allowed to write the database alone is not enough: the folder must be writable too, or both
// files must already be there.
bool Writable(const std::string& path) {
  if (::access(path.c_str(), W_OK) != 0) return false;
  std::size_t slash = path.rfind('/');
  // The folder of the path: "a.db" gives ".", "/a.db" gives "/", and "/d/a.db" gives "/d".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (::access(dir.c_str(), W_OK) == 0) return true;
  // A folder the user may not write still serves while the WAL's files exist.
  return ::access((path + "-wal").c_str(), W_OK) == 0 &&
         ::access((path + "-shm").c_str(), W_OK) == 0;
}

// Asked about the WAL: with no bytes in it, no commit waits outside the database file, which Open
// must know before it reads that file on its own.
bool EmptyOrMissing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

// A file URI for the path, every byte outside the unreserved set escaped.
std::string FileUri(const std::string& path, std::string_view query) {
  std::string out = "file:";
  // A '?', '#' or '%' in a file name would otherwise be read as part of the URI's own syntax. A
  // space becomes %20. The bytes are taken as unsigned because isalnum is not defined for negative
  // values and %02X must give exactly two digits.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out + "?" + std::string(query);
}

}  // namespace

std::unique_ptr<Store> Store::Open(const std::string& path, std::string* error, Check check,
                                   StoreFault* fault) {
  ConfigureOnce();
  StoreFault ignored;
  if (!fault) fault = &ignored;
  *fault = StoreFault::kNone;
  // Sets the fault and one line of text together. A missing file or a system error reads "path:
  // reason"; the other kinds describe the file and read "path is ...".
  auto fail = [&](StoreFault f, const std::string& why) {
    *fault = f;
    *error = path + (f == StoreFault::kMissing || f == StoreFault::kOther ? ": " : " is ") + why;
    return nullptr;
  };
  // What the file is, from its first bytes, before SQLite sees it: SQLite
  // would take an empty file for a new database and write one into it.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return fail(errno == ENOENT ? StoreFault::kMissing : StoreFault::kOther, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(StoreFault::kForeign, "not a file, so not a device store");
  if (st.st_size == 0) return fail(StoreFault::kEmpty, "an empty file (0 bytes), not a device store");
  unsigned char header[100];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(StoreFault::kOther, std::strerror(errno));
  ssize_t got = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  // The text has 15 letters and its terminator makes 16, which is the whole signature at the start
  // of an SQLite file. A file shorter than the 100-byte header is refused as well.
  if (got != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, "SQLite format 3", 16) != 0)
    return fail(StoreFault::kForeign, "not an SQLite database, so not a device store");
  // A device store is always in WAL mode (file format 2 for reading and writing).
  if (header[18] != 2 || header[19] != 2)
    return fail(StoreFault::kForeign,
                "an SQLite database of another program (not in WAL mode), not a device store");

  std::unique_ptr<Store> store(new Store());
  // Set before the connection is opened, because the lambda below picks its flags by it. LastError
  // later uses it to explain refused writes.
  store->readOnly_ = !Writable(path);
  auto open = [&](const std::string& name, int flags) {
    // Statements first: a connection with statements left open is not closed.
    for (auto& [text, stmt] : store->statements_) sqlite3_finalize(stmt);
    store->statements_.clear();
    if (store->db_) sqlite3_close(store->db_);
    store->db_ = nullptr;
    // Calls are serialised by the store's own mutex.
    int rc = sqlite3_open_v2(name.c_str(), &store->db_,
                             flags | SQLITE_OPEN_NOMUTEX |
                                 (store->readOnly_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE),
                             nullptr);
    // On failure db_ is left as it is, so that the caller can still read the message from it; the
    // destructor closes it.
    if (rc != SQLITE_OK) return false;
    sqlite3_busy_timeout(store->db_, kBusyTimeoutMs);
    return true;
  };
  // SQLite hardly touches the file when opening, so a missing WAL index or a damaged page usually
  // shows only at Validate's first statements.
  if (!open(path, 0)) {
    return fail(StoreFault::kOther,
                store->db_ ? sqlite3_errmsg(store->db_) : "cannot be opened");
  }
  if (!store->Validate(path, check, error, fault)) {
    // Read-only, in a folder where the WAL's index cannot be made: with no
    // WAL content the file alone is the whole store.
    int rc = store->lastRc_ & 0xFF;
    bool retry = *fault == StoreFault::kOther && store->readOnly_ &&
                 (rc == SQLITE_CANTOPEN || rc == SQLITE_READONLY) && EmptyOrMissing(path + "-wal");
    // With immutable=1 SQLite takes no locks and looks for no changes, so it needs no "-shm" file.
    // That fits only the case tested above, with an empty or missing WAL. The new connection has
    // nothing from the first one, so Validate runs again in full.
    if (!retry || !open(FileUri(path, "immutable=1"), SQLITE_OPEN_URI) ||
        !store->Validate(path, check, error, fault))
      return nullptr;
  }
  store->Tune();
  // Both settings belong to the connection, not the file, and SQLite ignores a change of
  // foreign_keys inside a transaction, so they come after Validate has ended its own. Without
  // foreign_keys, deleting a key would leave its values behind and SetValue could not report a
  // missing key.
  sqlite3_exec(store->db_, "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", nullptr, nullptr,
               nullptr);
  return store;
}

// Goes from cheap to costly: application id, version, the list of tables, then the page checks
// asked for. The first that fails decides the fault and the message.
bool Store::Validate(const std::string& path, Check check, std::string* error,
                     StoreFault* fault) {
  auto fail = [&](StoreFault f, const std::string& why) {
    *fault = f;
    *error = path + (f == StoreFault::kOther ? ": " : " is ") + why;
    // Ends the read transaction opened below, so that no failure leaves the connection holding a
    // view of the file.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  };
  // For a statement that failed: NoteFailure has set fault_ if the cause was damage; anything
  // else, such as a busy file or one that cannot be opened, is kOther, the one fault Open may
  // retry.
  auto failed = [&] {
    if (fault_) return fail(StoreFault::kDamaged, "damaged (" + lastError_ + ")");
    return fail(StoreFault::kOther, lastError_);
  };
  // One read transaction: one consistent view, and no write lock.
  if (!Exec("BEGIN")) return failed();
  std::int64_t application = 0, version = 0;
  {
    Statement q(Prepare("PRAGMA application_id"));
    if (!q.Row()) return failed();
    application = q.ColInt(0);
  }
  {
    Statement q(Prepare("PRAGMA user_version"));
    if (!q.Row()) return failed();
    version = q.ColInt(0);
  }
  std::vector<std::string> tables;
  {
    Statement q(Prepare("SELECT name FROM sqlite_master WHERE type = 'table'"));
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) tables.push_back(q.ColText(0));
    if (rc != SQLITE_DONE) return failed();
  }
  // 0 is SQLite's value for an id that was not set and passes here; the version and the tables
  // below must then show what the file is.
  if (application != 0 && application != kApplicationId)
    return fail(StoreFault::kForeign, "an SQLite database of another program, not a device store");
  if (version > kSchemaVersion)
    return fail(StoreFault::kVersion, "a device store of version " + std::to_string(version) +
                                          "; this program knows version " +
                                          std::to_string(kSchemaVersion));
  for (const char* want : kDeviceTables) {
    if (std::find(tables.begin(), tables.end(), want) == tables.end() || version == 0)
      return fail(StoreFault::kForeign, std::string("an SQLite database of another program (") +
                                            (tables.empty() ? "no tables"
                                                            : "no table '" + std::string(want) + "'") +
                                            "), not a device store");
  }
  // Every table but the journal, which only grows and which the tools only
  // append to: checking its pages at every open would make each start cost
  // more the longer the device's history (damage there still fails the
  // statement that meets it, and `zrvdevice check` reads every page).
  static const char* const kChecks[] = {
      "PRAGMA quick_check(keys)",         "PRAGMA quick_check(reg_values)",
      "PRAGMA quick_check(figures)",      "PRAGMA quick_check(meta)",
      "PRAGMA quick_check(notifications)", "PRAGMA quick_check(timed_starts)",
      "PRAGMA quick_check(event_starts)", "PRAGMA quick_check(start_queue)",
      "PRAGMA quick_check(storage)"};
  static_assert(std::size(kChecks) + 1 == std::size(kDeviceTables), "a check for each table");
  static const char* const kWholeCheck[] = {"PRAGMA quick_check(1)"};
  // Stays empty for any other value of `check`, and the loop below then has nothing to run.
  std::span<const char* const> checks;
  if (check == Check::kPages) checks = kChecks;
  if (check == Check::kWhole) checks = kWholeCheck;
  for (const char* sql : checks) {
    Statement q(Prepare(sql));
    if (!q.Row()) return failed();
    // One row is enough: a sound table gives the single row "ok", and the first row of anything
    // else already describes damage.
    std::string verdict = q.ColText(0);
    if (verdict != "ok") {
      // One line: "*** in database main ***\nPage 20: ..." says no more than "Page 20: ...".
      constexpr std::string_view kHead = "*** in database main ***\n";
      if (verdict.starts_with(kHead)) verdict.erase(0, kHead.size());
      std::replace(verdict.begin(), verdict.end(), '\n', ' ');
      // The check reports damage as a result row and not as a failed step, so NoteFailure has not
      // seen it and the fault is recorded here.
      fault_ = SQLITE_CORRUPT;
      lastError_ = verdict;
      return fail(StoreFault::kDamaged, "damaged (" + verdict + ")");
    }
  }
  if (!Exec("COMMIT")) return failed();
  return true;
}

void Store::Tune() {
  // A tool's process is short: closing does not checkpoint (and sync) the WAL.
  // But the first process to open the store reads every frame of the WAL to
  // rebuild its index, so the WAL is kept short instead: a checkpoint every
  // 128 frames (some four starts), after which writing begins again at its
  // start and the file is cut back to 256 KiB. None of these writes the file.
  // (A memory map of the database file was tried: the small file is in the
  // page cache anyway, and setting the map up cost more than the reads saved.)
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // At 1024 bytes a page and 24 bytes of frame header, 128 frames come to 134,144 bytes, about
  // half the limit. The cut to 262,144 bytes therefore matters only after the WAL has outgrown its
  // usual size, for example when a long reader held up a checkpoint.
  sqlite3_exec(db_, "PRAGMA wal_autocheckpoint=128; PRAGMA journal_size_limit=262144", nullptr,
               nullptr, nullptr);
}

std::unique_ptr<Store> Store::Create(const std::string& path, std::string* error) {
  ConfigureOnce();
  struct stat st;
  // lstat does not follow links, so a link that points nowhere also counts as existing and no
  // database is made at its target.
  if (::lstat(path.c_str(), &st) == 0) {
    *error = path + ": exists already";
    return nullptr;
  }
  std::unique_ptr<Store> store(new Store());
  int rc = sqlite3_open_v2(path.c_str(), &store->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    *error = path + ": " + (store->db_ ? sqlite3_errmsg(store->db_) : sqlite3_errstr(rc));
    return nullptr;
  }
  sqlite3_busy_timeout(store->db_, kBusyTimeoutMs);
  // Small rows: small pages make each commit's WAL frame cheap (takes effect
  // only while the file is still empty).
  sqlite3_exec(store->db_, "PRAGMA page_size=1024", nullptr, nullptr, nullptr);
  // WAL is what tells a device store from others: without it, no store.
  std::string mode;
  {
    Statement q(store->Prepare("PRAGMA journal_mode=WAL"));
    if (q.Row()) mode = q.ColText(0);
  }
  if (mode != "wal") {
    *error = path + ": the file system does not take SQLite's WAL mode";
    return nullptr;
  }
  store->Tune();
  if (!store->CreateSchema(error)) {
    *error = path + ": " + *error;
    return nullptr;
  }
  return store;
}

// Copies what can still be read, table by table, into a new store at `fresh`, which must not exist
// yet. Damage met on the way is no error: `kept` gets one entry a table with the number of rows
// copied and whether reading reached the end. False means that a file could not be opened or
// created, or the result not written.
bool Store::Recover(const std::string& damaged, const std::string& fresh,
                    std::vector<Kept>* kept, std::string* error) {
  // The damaged file through a connection of its own that only reads.
  sqlite3* old = nullptr;
  if (sqlite3_open_v2(damaged.c_str(), &old, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *error = damaged + ": " + (old ? sqlite3_errmsg(old) : "cannot be opened");
    sqlite3_close(old);
    return false;
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closeOld(old, sqlite3_close);
  std::unique_ptr<Store> store = Create(fresh, error);
  if (!store) return false;
  sqlite3* db = store->db_;
  // Keys before their values, values before the notifications that watch
  // them (so that copying queues no start); what the new store made itself
  // (the hives, the clock) is replaced by the old rows where they can be read.
  static const char* const kOrder[] = {"keys",         "reg_values",   "figures",      "meta",
                                       "notifications", "timed_starts", "event_starts", "start_queue",
                                       "claims",        "journal",      "storage"};
  // One transaction for all the tables, so the fresh store gets the whole copy or none of it, and
  // the rows do not each pay for a commit.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const char* table : kOrder) {
    Kept k{table, 0, true};
    std::string from = std::string("SELECT * FROM ") + table;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(old, from.c_str(), -1, &q, nullptr) != SQLITE_OK) {
      // A store made before the table had none; any other failure lost it.
      k.whole = std::string(sqlite3_errmsg(old)).starts_with("no such table");
      kept->push_back(k);
      continue;
    }
    // Columns are matched by position, so a table must have the same columns in the same order in
    // both files. Three columns give "VALUES(?, ?, ?)". Ids are copied like any other column, so
    // the key numbers in reg_values still point to the right keys.
    int n = sqlite3_column_count(q);
    std::string into = std::string("INSERT OR REPLACE INTO ") + table + " VALUES(";
    for (int i = 0; i < n; ++i) into += i ? ", ?" : "?";
    into += ")";
    sqlite3_stmt* w = nullptr;
    if (sqlite3_prepare_v2(db, into.c_str(), -1, &w, nullptr) != SQLITE_OK) {
      sqlite3_finalize(q);
      k.whole = false;
      kept->push_back(k);
      continue;
    }
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
      // Result columns count from 0, parameters from 1. The value is passed on in its own type, so
      // a NULL, such as the pid of a claim not yet started, stays NULL.
      for (int i = 0; i < n; ++i) sqlite3_bind_value(w, i + 1, sqlite3_column_value(q, i));
      // A row that breaks a rule of the new store (a value of a lost key) stays out.
      if (sqlite3_step(w) == SQLITE_DONE) ++k.rows;
      sqlite3_reset(w);
      sqlite3_clear_bindings(w);
    }
    // Reading broke off at a damaged place: the rows before it are already copied and stay.
    if (rc != SQLITE_DONE) k.whole = false;
    sqlite3_finalize(w);
    sqlite3_finalize(q);
    kept->push_back(k);
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = fresh + ": " + sqlite3_errmsg(db);
    return false;
  }
  // Moves the rows from the WAL into the database file, so that the fresh file is complete by
  // itself.
  if (!store->Checkpoint()) {
    *error = store->LastError();
    return false;
  }
  return true;
}

std::unique_ptr<Store> Store::OpenMemory() {
  ConfigureOnce();
  std::unique_ptr<Store> store(new Store());
  // Checkpoint and Flush return at once for such a store, which has no file to bring up to date.
  // Its content ends with the object.
  store->memory_ = true;
  if (sqlite3_open_v2(":memory:", &store->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return nullptr;
  std::string error;
  if (!store->CreateSchema(&error)) return nullptr;
  return store;
}

Store::~Store() {
  for (auto& [text, stmt] : statements_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close(db_);
}

// The most telling cause comes first: damage, then a read-only device, then the last failure
// noted. On a read-only store the second answer hides the text of any later failure short of
// damage.
std::string Store::LastError() const {
  std::lock_guard lock(mutex_);
  if (fault_) return "the device store is damaged (" + lastError_ + ")";
  if (readOnly_) return "the device is read-only: this user may not write its store";
  if (!lastError_.empty()) return lastError_;
  return db_ ? sqlite3_errmsg(db_) : "no database";
}

// Damage is noticed when a statement meets it, so the answer can turn from false to true during
// use; it does not turn back.
bool Store::Damaged() const {
  std::lock_guard lock(mutex_);
  return fault_ != 0;
}

// A sound database gives exactly one line, "ok". If the check itself breaks off, the error is
// added as the last line, so the result is not mistaken for a good one.
std::vector<std::string> Store::IntegrityCheck() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  Statement q(Prepare("PRAGMA integrity_check"));
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) out.push_back(q.ColText(0));
  if (rc != SQLITE_DONE) out.push_back(lastError_);
  return out;
}

bool Store::CreateSchema(std::string* error) {
  // Before the transaction, since inside one SQLite ignores a change of foreign_keys.
  sqlite3_exec(db_, "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", nullptr, nullptr,
               nullptr);
  ZRV_TXN(t);
  if (!t.ok()) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  // Read under the write lock: of two processes creating the same file, the second waits, then
  // finds the version set and leaves the schema alone. -1 stands for a version that could not be
  // read.
  int version = -1;
  {
    Statement q(Prepare("PRAGMA user_version"));
    if (q.Row()) version = static_cast<int>(q.ColInt(0));
  }
  if (version == kSchemaVersion) return t.Commit();
  if (version != 0) {
    *error = version < 0 ? std::string(sqlite3_errmsg(db_))
                         : "device database has version " + std::to_string(version) +
                               ", this program knows version " + std::to_string(kSchemaVersion);
    return false;
  }
  // hive, path and name of a key; path is the folded key path below the hive
  // (empty for the hive itself), name the last component as first written.
  static const char* const kSchema[] = {
      "CREATE TABLE keys(id INTEGER PRIMARY KEY, hive INTEGER NOT NULL, path BLOB NOT NULL,"
      " name BLOB NOT NULL, UNIQUE(hive, path))",
      "CREATE TABLE reg_values(key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
      " folded BLOB NOT NULL, name BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
      " written_ms INTEGER NOT NULL, PRIMARY KEY(key, folded)) WITHOUT ROWID",
      "CREATE TABLE figures(name TEXT PRIMARY KEY, value TEXT NOT NULL)",
      "CREATE TABLE meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL)",
      "CREATE TABLE notifications(name TEXT PRIMARY KEY, hive INTEGER NOT NULL,"
      " sub_key BLOB NOT NULL, value BLOB NOT NULL, app TEXT NOT NULL,"
      " key_folded BLOB NOT NULL, value_folded BLOB NOT NULL)",
      "CREATE INDEX notifications_watch ON notifications(hive, key_folded, value_folded)",
      "CREATE TABLE timed_starts(app TEXT PRIMARY KEY, at_ms INTEGER NOT NULL)",
      "CREATE TABLE event_starts(app TEXT NOT NULL, event INTEGER NOT NULL,"
      " PRIMARY KEY(app, event))",
      "CREATE TABLE start_queue(id INTEGER PRIMARY KEY AUTOINCREMENT, app TEXT NOT NULL,"
      " command_line TEXT NOT NULL, queued_ms INTEGER NOT NULL)",
      "CREATE TABLE journal(id INTEGER PRIMARY KEY, at_ms INTEGER NOT NULL, text TEXT NOT NULL)",
      kClaimsTable,
      "CREATE TABLE storage(name TEXT PRIMARY KEY, total INTEGER, free INTEGER)",
      // A value that changed queues a start of every application watching it,
      // with the registration's name as command line, in the writing transaction.
      "CREATE TRIGGER queue_new AFTER INSERT ON reg_values BEGIN"
      " INSERT INTO start_queue(app, command_line, queued_ms)"
      " SELECT n.app, n.name, NEW.written_ms FROM notifications n JOIN keys k"
      " ON k.hive = n.hive AND k.path = n.key_folded"
      " WHERE k.id = NEW.key AND n.value_folded = NEW.folded ORDER BY n.name; END",
      "CREATE TRIGGER queue_changed AFTER UPDATE ON reg_values BEGIN"
      " INSERT INTO start_queue(app, command_line, queued_ms)"
      " SELECT n.app, n.name, NEW.written_ms FROM notifications n JOIN keys k"
      " ON k.hive = n.hive AND k.path = n.key_folded"
      " WHERE k.id = NEW.key AND n.value_folded = NEW.folded ORDER BY n.name; END",
  };
  for (const char* sql : kSchema) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      *error = sqlite3_errmsg(db_);
      return false;
    }
  }
  // Each hive is itself a key with an empty path, so values can be attached to it directly.
  // CreateKey with an empty path inserts nothing and finds this row.
  for (DWORD hive : {static_cast<DWORD>(HKEY_CURRENT_USER), static_cast<DWORD>(HKEY_LOCAL_MACHINE)}) {
    if (!Statement(Prepare("INSERT INTO keys(hive, path, name) VALUES(?, ?, ?)"))
             .Int(1, hive)
             .Name(2, u"")
             .Name(3, u"")
             .Done()) {
      *error = sqlite3_errmsg(db_);
      return false;
    }
  }
  LocalMs now = HostLocalNowMs();
  Statement m(Prepare("INSERT INTO meta(name, value) VALUES('clock_offset_ms', 0),"
                      " ('boot_ms', ?), ('flushes', 0)"));
  // Version and application id are stored in the database header and are part of this transaction,
  // so a file that shows version 1 also has all its tables and first rows. The boot time lies
  // 600,000 ms back and the offset is 0, hence a first tick count of 600000.
  if (!m.Int(1, now - kFreshTick).Done() ||
      sqlite3_exec(db_, "PRAGMA user_version=1", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, ("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str(),
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  static_assert(kSchemaVersion == 1, "the PRAGMA above writes the version");
  if (!t.Commit()) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

// --- Keys ---

std::optional<std::int64_t> Store::FindKey(DWORD hive, std::u16string_view foldedPath) {
  // The path is compared as given, so the caller must pass it folded and without a leading
  // backslash, as NormalizeKeyPath leaves it. A failed query also reads as no key.
  std::lock_guard lock(mutex_);
  Statement q(Prepare("SELECT id FROM keys WHERE hive = ? AND path = ?"));
  if (!q.Int(1, hive).Name(2, foldedPath).Row()) return std::nullopt;
  return q.ColInt(0);
}

// Makes the key and any missing parents, or finds the one already there, and returns its id either
// way. A bad path or a failed step gives nullopt, and the transaction then leaves no parents
// behind.
std::optional<std::int64_t> Store::CreateKey(DWORD hive, std::u16string_view path) {
  std::u16string folded;
  if (!NormalizeKeyPath(path, &folded)) return std::nullopt;
  // NormalizeKeyPath dropped the same backslash from its copy; without this, positions in `path`
  // and `folded` would differ by one.
  if (!path.empty() && path[0] == u'\\') path.remove_prefix(1);
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  if (!t.ok()) return std::nullopt;
  // Every prefix ending at a separator, and the whole path, is a key.
  for (std::size_t start = 0; !path.empty() && start <= path.size();) {
    std::size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    // For "A\Bc" the first round stores path "a" with name "A" (start 0, end 1), the second path
    // "a\bc" with name "Bc" (start 2, end 4); start is then 5, past the length 4, and the loop
    // ends. OR IGNORE leaves a key that exists with its first spelling.
    if (!Statement(Prepare("INSERT OR IGNORE INTO keys(hive, path, name) VALUES(?, ?, ?)"))
             .Int(1, hive)
             .Name(2, std::u16string_view(folded).substr(0, end))
             .Name(3, path.substr(start, end - start))
             .Done())
      return std::nullopt;
    start = end + 1;
  }
  // Looked up rather than taken from the last inserted row: an insert that was ignored leaves that
  // number at some earlier row.
  std::optional<std::int64_t> id;
  {
    Statement q(Prepare("SELECT id FROM keys WHERE hive = ? AND path = ?"));
    if (q.Int(1, hive).Name(2, folded).Row()) id = q.ColInt(0);
  }
  if (!id || !t.Commit()) return std::nullopt;
  return id;
}

// Removes a key with everything below it; the values go with their keys by ON DELETE CASCADE. The
// empty path is refused, so a hive cannot be deleted. False means that nothing was removed,
// whether the key was missing or the statement failed.
bool Store::DeleteKey(DWORD hive, std::u16string_view foldedPath) {
  if (foldedPath.empty()) return false;
  // For "a" the range runs from "a\" up to but not including "a]": "a\b" and "a\b\c" lie inside,
  // "ab" does not.
  std::u16string lo(foldedPath), hi(foldedPath);
  lo += u'\\';
  hi += u']';  // the code unit after "\": [lo, hi) holds exactly the keys below
  std::lock_guard lock(mutex_);
  Statement d(Prepare(
      "DELETE FROM keys WHERE hive = ?1 AND (path = ?2 OR (path >= ?3 AND path < ?4))"));
  if (!d.Int(1, hive).Name(2, foldedPath).Name(3, lo).Name(4, hi).Done()) return false;
  return sqlite3_changes(db_) > 0;
}

// Leaves out the hives' own rows, whose path is empty. No order is asked for, so callers must not
// count on one.
std::vector<KeyName> Store::Keys(DWORD hive) {
  std::lock_guard lock(mutex_);
  std::vector<KeyName> out;
  Statement q(Prepare("SELECT path, name FROM keys WHERE hive = ? AND path != x''"));
  q.Int(1, hive);
  while (q.Row()) out.push_back({q.ColName(0), q.ColName(1)});
  return out;
}

// Runs body in a single transaction: all its writes are committed if it returns true, and undone
// if it returns false or the commit fails. Store methods called from body lock mutex_ again on the
// same thread, so it has to be a recursive mutex. Their own transactions become savepoints, so one
// that fails undoes only its own part and body decides about the rest.
bool Store::Batch(const std::function<bool()>& body) {
  std::lock_guard lock(mutex_);
  if (!sqlite3_get_autocommit(db_)) return false;  // batches do not nest
  if (!Exec("BEGIN IMMEDIATE")) return false;
  if (body() && Exec("COMMIT")) return true;
  Exec("ROLLBACK");
  return false;
}

bool Store::KeyExists(std::int64_t key) {
  std::lock_guard lock(mutex_);
  return Statement(Prepare("SELECT 1 FROM keys WHERE id = ?")).Int(1, key).Row();
}

// --- Values ---

std::optional<StoredValue> Store::GetValue(std::int64_t key, std::u16string_view name) {
  std::lock_guard lock(mutex_);
  // The name is folded while it is bound, so any spelling finds the value; the name returned is
  // the one it was first written with.
  Statement q(Prepare("SELECT name, type, data FROM reg_values WHERE key = ? AND folded = ?"));
  if (!q.Int(1, key).Name(2, name, true).Row()) return std::nullopt;
  return StoredValue{q.ColName(0), static_cast<DWORD>(q.ColInt(1)), q.ColBytes(2)};
}

bool Store::ReadValue(std::int64_t key, std::u16string_view name, DWORD* type,
                      std::vector<BYTE>* data) {
  std::lock_guard lock(mutex_);
  Statement q(Prepare("SELECT type, data FROM reg_values WHERE key = ? AND folded = ?"));
  if (!q.Int(1, key).Name(2, name, true).Row()) return false;
  *type = static_cast<DWORD>(q.ColInt(0));
  // The pointer belongs to SQLite and lasts only until q is reset, so the bytes are copied before
  // the return. For an empty value it is null, and the length then used is 0.
  const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(q.s, 1));
  data->assign(p, p + (p ? sqlite3_column_bytes(q.s, 1) : 0));
  return true;
}

WriteResult Store::SetValue(std::int64_t key, std::u16string_view name, DWORD type,
                            std::span<const BYTE> data, const std::function<LocalMs()>& now) {
  std::lock_guard lock(mutex_);
  // The same type and bytes again is a read, not a write: no write lock, no
  // WAL frame, no start. A writer that changes the value in between is
  // ordered after this one, as if this had been written first.
  {
    // The inner block resets this query before the write below. A write begun on top of a read
    // still open would fail at once if another process had committed since that read.
    Statement q(Prepare("SELECT type, data FROM reg_values WHERE key = ? AND folded = ?"));
    if (q.Int(1, key).Name(2, name, true).Row() && static_cast<DWORD>(q.ColInt(0)) == type) {
      const void* p = sqlite3_column_blob(q.s, 1);
      const std::size_t n = static_cast<std::size_t>(sqlite3_column_bytes(q.s, 1));
      // The length is tested first because an empty value has a null pointer, which memcmp must
      // not be given.
      if (n == data.size() && (n == 0 || std::memcmp(p, data.data(), n) == 0))
        return WriteResult::kUnchanged;
    }
  }
  // One statement, so one implicit transaction: the triggers queue_new and
  // queue_changed queue the starts of the value's watchers in it. The same
  // type and bytes update nothing (no change, no start); an existing value
  // keeps the spelling it was first written with. Without a time of the
  // caller's, the stamp is the device clock, read in the same transaction.
  Statement w(Prepare("INSERT INTO reg_values(key, folded, name, type, data, written_ms)"
                      " VALUES(?1, ?2, ?3, ?4, ?5, coalesce(?6, ?7 + (SELECT value FROM meta"
                      " WHERE name = 'clock_offset_ms'))) ON CONFLICT(key, folded) DO UPDATE"
                      " SET type = excluded.type, data = excluded.data,"
                      " written_ms = excluded.written_ms"
                      " WHERE type IS NOT excluded.type OR data IS NOT excluded.data"));
  w.Int(1, key).Name(2, name, true).Name(3, name).Int(4, type).Blob(5, data.data(), data.size());
  // `now` is called only once the comparison above has found a difference. Its time goes in as ?6
  // and wins in the coalesce; with NULL there, the stamp is the host's time plus the stored clock
  // offset.
  if (now) w.Int(6, now()); else w.Null(6);
  int rc = w.Int(7, HostLocalNowMs()).Step();
  // Rows that the triggers add to start_queue are not counted by sqlite3_changes, so 0 means that
  // the WHERE found the same type and bytes, written by someone else since the check above.
  if (rc == SQLITE_DONE) return sqlite3_changes(db_) ? WriteResult::kChanged : WriteResult::kUnchanged;
  // The step returns only the general constraint code; the extended one tells that the key id has
  // no row in keys, for instance because the key was deleted after the caller looked it up.
  if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_FOREIGNKEY) return WriteResult::kNoKey;
  return WriteResult::kFailed;
}

// Deleting queues no start, even for a watched value: the triggers act on insert and update.
// Writing the value again later is an insert and does. False covers both a value that was not
// there and a failure.
bool Store::DeleteValue(std::int64_t key, std::u16string_view name) {
  std::lock_guard lock(mutex_);
  if (!Statement(Prepare("DELETE FROM reg_values WHERE key = ? AND folded = ?"))
           .Int(1, key)
           .Name(2, FoldName(name))
           .Done())
    return false;
  return sqlite3_changes(db_) > 0;
}

// Sorted by the folded name, so the order does not depend on how a name was spelled. A key that
// does not exist gives an empty list, the same as one without values.
std::vector<StoredValue> Store::ListValues(std::int64_t key) {
  std::lock_guard lock(mutex_);
  std::vector<StoredValue> out;
  Statement q(Prepare("SELECT name, type, data FROM reg_values WHERE key = ? ORDER BY folded"));
  q.Int(1, key);
  while (q.Row()) out.push_back({q.ColName(0), static_cast<DWORD>(q.ColInt(1)), q.ColBytes(2)});
  return out;
}

// --- Registrations ---

bool Store::AddNotification(const Notification& n) {
  // The watch is stored as hive and folded path, not as a key id, and the triggers match it when a
  // value is written. The key need not exist yet, and a watch still works after its key is deleted
  // and made again. A name already taken makes the insert fail; the older registration stays.
  std::u16string keyFolded;
  if (!NormalizeKeyPath(n.subKey, &keyFolded)) return false;
  std::lock_guard lock(mutex_);
  return Statement(Prepare("INSERT INTO notifications(name, hive, sub_key, value, app,"
                           " key_folded, value_folded) VALUES(?, ?, ?, ?, ?, ?, ?)"))
      .Text(1, n.name)
      .Int(2, n.hive)
      .Name(3, n.subKey)
      .Name(4, n.value)
      .Text(5, n.app)
      .Name(6, keyFolded)
      .Name(7, FoldName(n.value))
      .Done();
}

void Store::RemoveNotification(std::string_view name) {
  std::lock_guard lock(mutex_);
  Statement(Prepare("DELETE FROM notifications WHERE name = ?")).Text(1, name).Done();
}

bool Store::HasNotification(std::string_view name) {
  std::lock_guard lock(mutex_);
  return Statement(Prepare("SELECT 1 FROM notifications WHERE name = ?")).Text(1, name).Row();
}

std::vector<Notification> Store::Notifications() {
  std::lock_guard lock(mutex_);
  std::vector<Notification> out;
  Statement q(Prepare("SELECT name, hive, sub_key, value, app FROM notifications ORDER BY name"));
  while (q.Row())
    out.push_back({q.ColText(0), static_cast<DWORD>(q.ColInt(1)), q.ColName(2), q.ColName(3),
                   q.ColText(4)});
  return out;
}

// An application has at most one timed start; setting another replaces its time.
bool Store::SetTimedStart(const TimedStart& t) {
  std::lock_guard lock(mutex_);
  return Statement(Prepare("INSERT INTO timed_starts(app, at_ms) VALUES(?, ?)"
                           " ON CONFLICT(app) DO UPDATE SET at_ms = excluded.at_ms"))
      .Text(1, t.app)
      .Int(2, t.at)
      .Done();
}

void Store::RemoveTimedStart(std::string_view app) {
  std::lock_guard lock(mutex_);
  Statement(Prepare("DELETE FROM timed_starts WHERE app = ?")).Text(1, app).Done();
}

// Soonest first, with the application's name deciding between equal times, so a caller looking for
// due starts can stop at the first that lies ahead.
std::vector<TimedStart> Store::TimedStarts() {
  std::lock_guard lock(mutex_);
  std::vector<TimedStart> out;
  Statement q(Prepare("SELECT app, at_ms FROM timed_starts ORDER BY at_ms, app"));
  while (q.Row()) out.push_back({q.ColText(0), q.ColInt(1)});
  return out;
}

// Adding the same pair of application and event again changes nothing and still counts as success.
bool Store::AddEventStart(const EventStart& e) {
  std::lock_guard lock(mutex_);
  return Statement(Prepare("INSERT OR IGNORE INTO event_starts(app, event) VALUES(?, ?)"))
      .Text(1, e.app)
      .Int(2, e.event)
      .Done();
}

void Store::RemoveEventStarts(std::string_view app) {
  std::lock_guard lock(mutex_);
  Statement(Prepare("DELETE FROM event_starts WHERE app = ?")).Text(1, app).Done();
}

std::vector<EventStart> Store::EventStarts() {
  std::lock_guard lock(mutex_);
  std::vector<EventStart> out;
  Statement q(Prepare("SELECT app, event FROM event_starts ORDER BY event, app"));
  while (q.Row()) out.push_back({q.ColText(0), static_cast<LONG>(q.ColInt(1))});
  return out;
}

// --- Start queue ---

bool Store::QueueStart(std::string_view app, std::string_view commandLine, LocalMs now) {
  std::lock_guard lock(mutex_);
  return Statement(
             Prepare("INSERT INTO start_queue(app, command_line, queued_ms) VALUES(?, ?, ?)"))
      .Text(1, app)
      .Text(2, commandLine)
      .Int(3, now)
      .Done();
}

// In the order they were queued. AUTOINCREMENT does not give an id out twice, so an id read here
// cannot later mean a different start once this one is taken.
std::vector<QueuedStart> Store::QueuedStarts() {
  std::lock_guard lock(mutex_);
  std::vector<QueuedStart> out;
  Statement q(Prepare("SELECT id, app, command_line, queued_ms FROM start_queue ORDER BY id"));
  while (q.Row()) out.push_back({q.ColInt(0), q.ColText(1), q.ColText(2), q.ColInt(3)});
  return out;
}

// Of several processes that saw the same start, the delete removes the row for just one; that one
// gets true and may start the program.
bool Store::TakeQueuedStart(std::int64_t id) {
  std::lock_guard lock(mutex_);
  if (!Statement(Prepare("DELETE FROM start_queue WHERE id = ?")).Int(1, id).Done()) return false;
  return sqlite3_changes(db_) == 1;
}

// To be called before the claim methods on a store that may lack the table; on one that has it,
// nothing changes.
bool Store::EnsureClaims() {
  std::lock_guard lock(mutex_);
  return Exec(kClaimsTable);
}

// Moves the start from the queue to the claims in one transaction, so a process that ends halfway
// neither loses it nor leaves it in both. False when someone else took it first or a step failed;
// *claim counts only after true.
bool Store::ClaimQueuedStart(const QueuedStart& q, std::int64_t* claim) {
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  if (!t.ok()) return false;
  if (!Statement(Prepare("DELETE FROM start_queue WHERE id = ?")).Int(1, q.id).Done() ||
      sqlite3_changes(db_) != 1)
    return false;
  if (!Statement(Prepare("INSERT INTO claims(app, command_line, queued_ms) VALUES(?, ?, ?)"))
           .Text(1, q.app)
           .Text(2, q.commandLine)
           .Int(3, q.queued)
           .Done())
    return false;
  *claim = sqlite3_last_insert_rowid(db_);
  return t.Commit();
}

// The time must match as well as the name: if the application was set to another time since it was
// read, nothing is taken and the new time stands. The time it was due is kept as the claim's
// queued time.
bool Store::ClaimTimedStart(std::string_view app, LocalMs at, std::string_view commandLine,
                            std::int64_t* claim) {
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  if (!t.ok()) return false;
  if (!Statement(Prepare("DELETE FROM timed_starts WHERE app = ? AND at_ms = ?"))
           .Text(1, app)
           .Int(2, at)
           .Done() ||
      sqlite3_changes(db_) != 1)
    return false;
  if (!Statement(Prepare("INSERT INTO claims(app, command_line, queued_ms) VALUES(?, ?, ?)"))
           .Text(1, app)
           .Text(2, commandLine)
           .Int(3, at)
           .Done())
    return false;
  *claim = sqlite3_last_insert_rowid(db_);
  return t.Commit();
}

// Records the process and its journal line together, so a claim with a pid has its start in the
// journal. A caller using SpawnHeld can do this before Release and so have the pid stored before
// the program runs.
bool Store::ClaimStarted(std::int64_t claim, std::int64_t pid, LocalMs at, std::string_view line) {
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  if (!t.ok()) return false;
  if (!Statement(Prepare("UPDATE claims SET pid = ? WHERE id = ?")).Int(1, pid).Int(2, claim).Done() ||
      sqlite3_changes(db_) != 1)
    return false;
  if (!InsertJournal(at, line)) return false;
  return t.Commit();
}

// The number of claims deleted is not checked, so the line is journalled even if the claim is
// already gone.
bool Store::EndClaim(std::int64_t claim, LocalMs at, std::string_view line) {
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  if (!t.ok()) return false;
  if (!Statement(Prepare("DELETE FROM claims WHERE id = ?")).Int(1, claim).Done()) return false;
  if (!InsertJournal(at, line)) return false;
  return t.Commit();
}

// Puts back a start whose process was not made: the condition on pid leaves out claims that
// ClaimStarted has marked. The start keeps its queued time but gets a new id, and so goes behind
// those already waiting.
bool Store::RequeueClaim(std::int64_t claim) {
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  if (!t.ok()) return false;
  if (!Statement(Prepare("INSERT INTO start_queue(app, command_line, queued_ms)"
                         " SELECT app, command_line, queued_ms FROM claims WHERE id = ? AND pid IS NULL"))
           .Int(1, claim)
           .Done() ||
      sqlite3_changes(db_) != 1)
    return false;
  if (!Statement(Prepare("DELETE FROM claims WHERE id = ?")).Int(1, claim).Done()) return false;
  return t.Commit();
}

// Unlike RequeueClaim, this also takes a claim that has a pid, and it writes a journal line in the
// same transaction.
bool Store::RetryClaim(std::int64_t claim, LocalMs at, std::string_view line) {
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  if (!t.ok()) return false;
  if (!Statement(Prepare("INSERT INTO start_queue(app, command_line, queued_ms)"
                         " SELECT app, command_line, queued_ms FROM claims WHERE id = ?"))
           .Int(1, claim)
           .Done() ||
      sqlite3_changes(db_) != 1)
    return false;
  if (!Statement(Prepare("DELETE FROM claims WHERE id = ?")).Int(1, claim).Done()) return false;
  if (!InsertJournal(at, line)) return false;
  return t.Commit();
}

// A pid of 0 stands for NULL: no process recorded yet.
std::vector<Store::Claim> Store::Claims() {
  std::lock_guard lock(mutex_);
  std::vector<Claim> out;
  Statement q(Prepare("SELECT id, app, command_line, queued_ms, coalesce(pid, 0) FROM claims ORDER BY id"));
  while (q.Row()) out.push_back({q.ColInt(0), q.ColText(1), q.ColText(2), q.ColInt(3), q.ColInt(4)});
  return out;
}

// Takes a timed start without making a claim, under the same rule of one winner and a matching
// time as ClaimTimedStart.
bool Store::TakeTimedStart(std::string_view app, LocalMs at) {
  std::lock_guard lock(mutex_);
  Statement s(Prepare("DELETE FROM timed_starts WHERE app = ? AND at_ms = ?"));
  if (!s.Text(1, app).Int(2, at).Done()) return false;
  return sqlite3_changes(db_) == 1;
}

// The number changes when another connection has committed since this one last looked; this
// store's own writes do not change it. Compare it with the previous answer for a cheap test
// whether to read again. -1 means it could not be read.
std::int64_t Store::DataVersion() {
  std::lock_guard lock(mutex_);
  Statement q(Prepare("PRAGMA data_version"));
  return q.Row() ? q.ColInt(0) : -1;
}

// --- Journal ---

void Store::AppendJournal(LocalMs at, std::string_view text) {
  // The outcome is dropped: a line that cannot be written stops nobody.
  std::lock_guard lock(mutex_);
  InsertJournal(at, text);
}

bool Store::InsertJournal(LocalMs at, std::string_view text) {
  // Takes no lock and opens no transaction of its own: the caller holds mutex_, and in the claim
  // methods the line is part of their transaction and goes if that is rolled back.
  if (!Statement(Prepare("INSERT INTO journal(at_ms, text) VALUES(?, ?)")).Int(1, at).Text(2, text).Done())
    return false;
  // The journal keeps its newest kJournalLines lines; now and then the older
  // ones go (their pages are used again, so the file stops growing). Ids run
  // on across every writer, so whichever line lands on the mark trims.
  const std::int64_t id = sqlite3_last_insert_rowid(db_);
  // A trim that fails costs only space: the line itself is in.
  if (id % kJournalTrimEvery == 0)
    Statement(Prepare("DELETE FROM journal WHERE id <= ?")).Int(1, id - kJournalLines).Done();
  return true;
}

std::vector<JournalEntry> Store::Journal() {
  std::lock_guard lock(mutex_);
  std::vector<JournalEntry> out;
  Statement q(Prepare("SELECT at_ms, text, id FROM journal ORDER BY id"));
  while (q.Row()) out.push_back({q.ColInt(0), q.ColText(1), q.ColInt(2)});
  return out;
}

// Passing the last id already seen gives just the lines added since. Lines trimmed in the meantime
// are not reported as a gap.
std::vector<JournalEntry> Store::JournalEntriesAfter(std::int64_t afterId) {
  std::lock_guard lock(mutex_);
  std::vector<JournalEntry> out;
  Statement q(Prepare("SELECT at_ms, text, id FROM journal WHERE id > ? ORDER BY id"));
  q.Int(1, afterId);
  while (q.Row()) out.push_back({q.ColInt(0), q.ColText(1), q.ColInt(2)});
  return out;
}

// 0 for an empty journal, or when it cannot be read. Ids start at 1, so 0 handed to JournalAfter
// asks for every line still there.
std::int64_t Store::LastJournalId() {
  std::lock_guard lock(mutex_);
  Statement q(Prepare("SELECT coalesce(max(id), 0) FROM journal"));
  return q.Row() ? q.ColInt(0) : 0;
}

std::vector<std::pair<std::int64_t, std::string>> Store::JournalAfter(std::int64_t afterId) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::int64_t, std::string>> out;
  Statement q(Prepare("SELECT id, text FROM journal WHERE id > ? ORDER BY id"));
  q.Int(1, afterId);
  while (q.Row()) out.emplace_back(q.ColInt(0), q.ColText(1));
  return out;
}

// --- Mounted storage ---

bool Store::AddMountedFolder(const MountedFolder& f) {
  std::lock_guard lock(mutex_);
  Statement s(Prepare("INSERT INTO storage(name, total, free) VALUES(?, ?, ?)"
                      " ON CONFLICT(name) DO UPDATE SET total = excluded.total,"
                      " free = excluded.free"));
  s.Text(1, f.name);
  // A size not given is stored as NULL and comes back as not given, which is different from 0.
  // SQLite integers are signed, so the 64 bits are stored as they are and MountedFolders casts
  // them back.
  if (f.totalBytes) s.Int(2, static_cast<std::int64_t>(*f.totalBytes)); else s.Null(2);
  if (f.freeBytes) s.Int(3, static_cast<std::int64_t>(*f.freeBytes)); else s.Null(3);
  return s.Done();
}

bool Store::RemoveMountedFolder(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!Statement(Prepare("DELETE FROM storage WHERE name = ?")).Text(1, name).Done()) return false;
  return sqlite3_changes(db_) > 0;
}

std::vector<MountedFolder> Store::MountedFolders() {
  std::lock_guard lock(mutex_);
  std::vector<MountedFolder> out;
  Statement q(Prepare("SELECT name, total, free FROM storage ORDER BY name"));
  while (q.Row()) {
    MountedFolder f{q.ColText(0), std::nullopt, std::nullopt};
    if (!q.ColNull(1)) f.totalBytes = static_cast<std::uint64_t>(q.ColInt(1));
    if (!q.ColNull(2)) f.freeBytes = static_cast<std::uint64_t>(q.ColInt(2));
    out.push_back(std::move(f));
  }
  return out;
}

// --- Figures and clock ---

std::optional<std::string> Store::RawFigure(std::string_view name) {
  // nullopt says the figure has no stored value, or could not be read; GetFigure then falls back
  // on the default.
  std::lock_guard lock(mutex_);
  Statement q(Prepare("SELECT value FROM figures WHERE name = ?"));
  if (!q.Text(1, name).Row()) return std::nullopt;
  return q.ColText(0);
}

// Stores the text unchecked; SetFigure tests name and form first.
bool Store::SetRawFigure(std::string_view name, std::string_view value) {
  std::lock_guard lock(mutex_);
  return Statement(Prepare("INSERT INTO figures(name, value) VALUES(?, ?)"
                           " ON CONFLICT(name) DO UPDATE SET value = excluded.value"))
      .Text(1, name)
      .Text(2, value)
      .Done();
}

// Offset and boot time come from one query and so from one state of the file. Read separately,
// they could straddle another process's SetClockState and give a tick count that was at no time
// true.
Store::Clock Store::ClockState() {
  std::lock_guard lock(mutex_);
  Clock c;
  Statement q(Prepare("SELECT name, value FROM meta WHERE name IN ('clock_offset_ms', 'boot_ms')"));
  while (q.Row()) {
    if (q.ColText(0) == "boot_ms") c.bootMs = q.ColInt(1); else c.offsetMs = q.ColInt(1);
  }
  return c;
}

// Both numbers change in one transaction, so that a reader sees a pair that belongs together.
bool Store::SetClockState(const Clock& c) {
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  if (!t.ok()) return false;
  // One statement object at a time: both would share the cached statement.
  const char* sql = "UPDATE meta SET value = ? WHERE name = ?";
  if (!Statement(Prepare(sql)).Int(1, c.offsetMs).Text(2, "clock_offset_ms").Done()) return false;
  if (!Statement(Prepare(sql)).Int(1, c.bootMs).Text(2, "boot_ms").Done()) return false;
  return t.Commit();
}

// Gets the write lock and gives it back without writing: once it returns true, any write under way
// when it was called has ended. It waits up to the busy timeout and fails inside a Batch, where a
// second BEGIN is an error.
bool Store::AwaitWriters() {
  std::lock_guard lock(mutex_);
  if (!Exec("BEGIN IMMEDIATE")) return false;
  return Exec("ROLLBACK");
}

// Copies the whole WAL into the database file and cuts the WAL to zero length. False when other
// connections keep it from finishing within the busy timeout.
bool Store::Checkpoint() {
  if (memory_) return true;
  std::lock_guard lock(mutex_);
  return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
         SQLITE_OK;
}

bool Store::Flush() {
  if (memory_) return true;
  std::lock_guard lock(mutex_);
  // A commit under synchronous=FULL syncs the whole WAL, and with it every
  // earlier commit of any process.
  if (!Exec("PRAGMA synchronous=FULL")) return false;
  // The counter is there to give the commit something to write, for a transaction without changes
  // would sync nothing. SQLite does not change the sync level inside a transaction, so this
  // belongs outside a Batch. The level goes back to NORMAL whether or not the update worked.
  bool ok = Exec("UPDATE meta SET value = value + 1 WHERE name = 'flushes'");
  Exec("PRAGMA synchronous=NORMAL");
  return ok;
}

// --- Figures ---

namespace {

// Says how a figure's text is checked. kClock and kTick also mark the two figures that are not
// stored as text but worked out from the clock state.
enum class Form { kClock, kTick, kByte, kPercent, kU32, kI32, kOkFail, kBacklight, kPowerState,
                  kCell, kPresence };

struct FigureDef {
  FigureInfo info;
  Form form;
};

namespace F = names::figure;

// Each row holds the name, the value reported while none is stored, and the form as shown in error
// messages. That text is only for people; ValidForm does the checking, so a changed range must be
// changed in both.
constexpr FigureDef kFigures[] = {
    {{F::kClock, "", "YYYY-MM-DD HH:MM:SS"}, Form::kClock},
    {{F::kTick, "600000", "0..4294967295"}, Form::kTick},
    {{F::kAcLine, "0", "0..255"}, Form::kByte},
    {{F::kBatteryPercent, "80", "0..255"}, Form::kByte},
    {{F::kBatteryVoltage, "3900", "0..4294967295"}, Form::kU32},
    {{F::kBatteryCurrent, "-120", "-2147483648..2147483647"}, Form::kI32},
    {{F::kBatteryAverageCurrent, "-110", "-2147483648..2147483647"}, Form::kI32},
    {{F::kBatteryMahConsumed, "400", "-2147483648..2147483647"}, Form::kI32},
    {{F::kBatteryTemperature, "25", "-2147483648..2147483647"}, Form::kI32},
    {{F::kPowerStatus, F::kOk, "ok | fail"}, Form::kOkFail},
    {{F::kBacklight, "0", "0..4 | fail"}, Form::kBacklight},
    {{F::kPowerState, "on", "a name of letters, digits, '_' or '-' (at most 31) | fail"},
     Form::kPowerState},
    {{F::kMemoryLoad, "42", "0..100"}, Form::kPercent},
    {{F::kMemoryTotal, "134217728", "0..4294967295"}, Form::kU32},
    {{F::kMemoryAvail, "50331648", "0..4294967295"}, Form::kU32},
    {{F::kCell, "262,101,999", "MCC,LAC,CID (each 0..4294967295) | none"}, Form::kCell},
    {{F::kRadio, F::kPresent, "present | absent"}, Form::kPresence},
    {{F::kLockService, F::kPresent, "present | absent"}, Form::kPresence},
};

const FigureDef* FindFigure(std::string_view name) {
  for (const auto& f : kFigures)
    if (f.info.name == name) return &f;
  return nullptr;
}

bool ValidForm(Form form, std::string_view v) {
  // 64 bits wide so that the limits can be tested without wrapping: 4294967296 is read as it is
  // and then refused, not taken for 0.
  std::int64_t n;
  switch (form) {
    case Form::kClock: {
      LocalMs t;
      return ParseLocalTime(v, &t);
    }
    case Form::kTick:
    case Form::kU32: return ParseNumber(v, &n) && n >= 0 && n <= 0xFFFFFFFFLL;
    case Form::kByte: return ParseNumber(v, &n) && n >= 0 && n <= 255;
    case Form::kPercent: return ParseNumber(v, &n) && n >= 0 && n <= 100;
    case Form::kI32: return ParseNumber(v, &n) && n >= INT32_MIN && n <= INT32_MAX;
    case Form::kOkFail: return v == F::kOk || v == F::kFail;
    case Form::kBacklight: return v == F::kFail || (ParseNumber(v, &n) && n >= 0 && n <= 4);
    // The word "fail" needs no case of its own here, since it is made of letters and fits the rule
    // for names.
    case Form::kPowerState:
      if (v.empty() || v.size() > 31) return false;
      for (char c : v)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
          return false;
      return true;
    case Form::kCell: {
      DWORD words[3];
      return v == F::kNone || ParseCellFigure(v, words);
    }
    case Form::kPresence: return v == F::kPresent || v == F::kAbsent;
  }
  return false;
}

}  // namespace

// Built on first use and kept for the life of the process, so the span stays valid for the caller.
std::span<const FigureInfo> Figures() {
  static const std::vector<FigureInfo> infos = [] {
    std::vector<FigureInfo> v;
    for (const auto& f : kFigures) v.push_back(f.info);
    return v;
  }();
  return infos;
}

// The first two rounds must find a comma and the third must not. "262,101,999" gives 262, 101 and
// 999; "1,2" fails in the second round for want of a comma, and "1,2,3,4" in the third for having
// one. On false, out may already hold the earlier numbers.
bool ParseCellFigure(std::string_view value, DWORD out[3]) {
  std::int64_t n;
  for (int i = 0; i < 3; ++i) {
    std::size_t comma = value.find(',');
    if ((i < 2) != (comma != std::string_view::npos)) return false;
    if (!ParseNumber(value.substr(0, comma), &n) || n < 0 || n > 0xFFFFFFFFLL) return false;
    out[i] = static_cast<DWORD>(n);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return true;
}

// *why is written only on false and names either the unknown figure or the form expected.
bool ValidFigure(std::string_view name, std::string_view value, std::string* why) {
  const FigureDef* f = FindFigure(name);
  if (!f) {
    *why = "unknown figure '" + std::string(name) + "'";
    return false;
  }
  if (!ValidForm(f->form, value)) {
    *why = "bad value '" + std::string(value) + "' for " + std::string(name) + " (" +
           std::string(f->info.form) + ")";
    return false;
  }
  return true;
}

// False only for an unknown name. A stored value is returned as it stands, without being checked
// again.
bool GetFigure(Store& store, std::string_view name, std::string* out) {
  const FigureDef* f = FindFigure(name);
  if (!f) return false;
  if (f->form == Form::kClock) {
    *out = FormatLocalTime(DeviceNowMs(store));
  } else if (f->form == Form::kTick) {
    *out = std::to_string(TickCount(store));
  } else {
    *out = store.RawFigure(name).value_or(std::string(f->info.defaultValue));
  }
  return true;
}

// nullopt for an unknown name and also for a figure whose value is a word, such as "fail".
std::optional<std::int64_t> FigureNumber(Store& store, std::string_view name) {
  std::string value;
  std::int64_t n;
  if (!GetFigure(store, name, &value) || !ParseNumber(value, &n)) return std::nullopt;
  return n;
}

bool SetFigure(Store& store, std::string_view name, std::string_view value, std::string* why) {
  if (!ValidFigure(name, value, why)) return false;
  const FigureDef* f = FindFigure(name);
  bool ok;
  if (f->form == Form::kClock) {
    LocalMs target;
    // The result needs no test, since ValidFigure has already parsed the same text; the same holds
    // for the tick below.
    ParseLocalTime(value, &target);
    Store::Clock c = store.ClockState();
    std::int64_t offset = target - HostLocalNowMs();
    // The tick is now + offset - boot, so moving both by the same amount leaves it as it was. With
    // now 601000, offset 0 and boot 1000 the tick is 600000; an hour ahead, offset 3600000 and
    // boot 3601000 give 600000 again.
    c.bootMs += offset - c.offsetMs;  // the tick count runs on undisturbed
    c.offsetMs = offset;
    ok = store.SetClockState(c);
  } else if (f->form == Form::kTick) {
    std::int64_t tick;
    ParseNumber(value, &tick);
    Store::Clock c = store.ClockState();
    // The same formula solved for the boot time: the clock stays where it is and only the start of
    // counting moves.
    c.bootMs = HostLocalNowMs() + c.offsetMs - tick;
    ok = store.SetClockState(c);
  } else {
    ok = store.SetRawFigure(name, value);
  }
  if (!ok) *why = store.LastError();
  return ok;
}

LocalMs DeviceNowMs(Store& store) { return HostLocalNowMs() + store.ClockState().offsetMs; }

// Keeps the low 32 bits, so the count starts again from 0 after 4,294,967,296 ms, about 49.7 days:
// a difference of 4294967301 gives 5. Widening to unsigned first makes a boot time ahead of the
// clock wrap in a defined way too.
DWORD TickCount(Store& store) {
  Store::Clock c = store.ClockState();
  return static_cast<DWORD>(static_cast<std::uint64_t>(HostLocalNowMs() + c.offsetMs - c.bootMs));
}

// The boot time stays, so the tick count moves on by the same ms, as if the time had really
// passed. Setting the clock figure, by contrast, leaves the tick alone.
bool AdvanceClock(Store& store, std::int64_t ms) {
  Store::Clock c = store.ClockState();
  c.offsetMs += ms;
  return store.SetClockState(c);
}

// Stamps the line with the device's clock, not the host's, so journal times agree with what
// programs on the device see.
void JournalNow(Store& store, std::string_view text) { store.AppendJournal(DeviceNowMs(store), text); }

}  // namespace zrv::host
