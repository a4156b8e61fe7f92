// Opening, checking and making a store; its statements; syncing it.
#include "shared/posix/store/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zrv::host {

using namespace store_detail;

namespace {

// Version 2 queues a changed value's starts in the write's own statements
// (SetValue), where version 1 has triggers do it on every write; stores of
// version 1 keep their triggers and work as they are.
constexpr int kSchemaVersion = 2;
constexpr int kBusyTimeoutMs = 8000;
constexpr LocalMs kFreshTick = 600000;

// SQLite's own busy handler sleeps 1, 2, 5, 10, ... up to 100 ms between
// tries: a write lock held for the fraction of a millisecond a commit takes
// then costs each waiter milliseconds. This one tries every 0.1 ms, backing
// off to 2 ms, until the same time-out.
int RetryBusy(void*, int tries) {
  const long slept = tries < 20   ? tries * 100L
                     : tries < 40 ? 2000 + (tries - 20) * 500L
                                  : 12000 + (tries - 40) * 2000L;
  if (slept >= kBusyTimeoutMs * 1000L) return 0;
  usleep(tries < 20 ? 100 : tries < 40 ? 500 : 2000);
  return 1;
}

}  // namespace

Store::Prepared Store::Prepare(const char* sql) {
  // A stopped registration goes before anything else is read or written
  // (AddNotification and HasNotification take it into account first).
  ApplyStop();
  return Cache(sql, true);
}

// A cached statement; `hold` says whether it ends or keeps a held read. The
// held read's own BEGIN and COMMIT come from here without it, and without
// ApplyStop: a stop's DELETE must not run inside the read transaction.
Store::Prepared Store::Cache(const char* sql, bool hold) {
  hold = hold && holdReads_;
  for (const Cached& c : statements_)
    if (c.sql == sql) {
      // Copied first: Hold may prepare BEGIN or COMMIT, which can move the cache.
      sqlite3_stmt* stmt = c.stmt;
      if (hold) Hold(c.read);
      return {this, stmt};
    }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (hold) EndHeld();
    NoteFailure(rc);  // a damaged schema fails here
    return {this, nullptr};
  }
  bool read = std::string_view(sql).starts_with("SELECT") && sqlite3_stmt_readonly(stmt);
  statements_.push_back({sql, stmt, read});
  if (hold) Hold(read);
  return {this, stmt};
}

// --- Held reads ---

void Store::HoldReads() {
  std::lock_guard lock(mutex_);
  std::uint32_t header[12];
  // Only where the connection reads a WAL index in shared memory, which it
  // has mapped since its first read at opening.
  holdReads_ = !memory_ && !readOnly_ && db_ && ReadWalHeader(header);
}

void Store::ReleaseReads() {
  std::lock_guard lock(mutex_);
  EndHeld();
}

// The first copy of the WAL index's header, as the documented WAL-index
// format lays it out: 48 bytes at the start of the shared memory, rewritten
// by every commit (its frame count, change counter, salts and checksums).
bool Store::ReadWalHeader(std::uint32_t out[12]) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
    return false;
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK || !region) return false;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  auto* words = static_cast<std::uint32_t volatile*>(region);
  for (int i = 0; i < 12; ++i) out[i] = words[i];
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return true;
}

// Before each statement: a read goes on in the held read transaction while
// the header is as it was before that transaction began (then no commit
// came since, and the transaction's view is today's), or in a new one; any
// other statement ends it first. The header is read before the transaction
// takes its view, so a commit in between shows as a change, never as none.
void Store::Hold(bool read) {
  if (own_) return;
  if (held_ && sqlite3_get_autocommit(db_)) held_ = false;  // an error rolled it back
  std::uint32_t now[12];
  bool known = read && ReadWalHeader(now);
  if (held_) {
    if (known && std::memcmp(now, heldHeader_, sizeof now) == 0) return;
    EndHeld();
  }
  if (!known || !sqlite3_get_autocommit(db_)) return;
  if (!Statement(Cache("BEGIN", false)).Done()) return;
  std::memcpy(heldHeader_, now, sizeof now);
  held_ = true;
}

bool Store::HeldIsCurrent() {
  std::uint32_t now[12];
  return ReadWalHeader(now) && std::memcmp(now, heldHeader_, sizeof now) == 0;
}

void Store::EndHeld() {
  if (!held_) return;
  held_ = false;
  if (!sqlite3_get_autocommit(db_)) Statement(Cache("COMMIT", false)).Done();
}

namespace {
// Whether a failed step ran out of disk: SQLite says so for the file itself,
// the system's error for the WAL, and only the folder's free space tells it
// for the shared-memory index (mapped, its growth fails with no errno kept).
bool OutOfSpace(sqlite3* db, int primary, const std::string& folder) {
  if (primary == SQLITE_FULL) return true;
  int sys = sqlite3_system_errno(db);
  if (sys == ENOSPC || sys == EDQUOT) return true;
  struct statvfs vs;
  return primary == SQLITE_IOERR && ::statvfs(folder.c_str(), &vs) == 0 && vs.f_bavail == 0;
}
}  // namespace

void Store::NoteFailure(int rc) {
  int primary = rc & 0xFF;
  if ((primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) && !fault_) fault_ = primary;
  lastError_ = sqlite3_errmsg(db_);
  lastRc_ = rc;
  const char* file = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  if (file && *file) {
    std::string db(file);
    std::size_t slash = db.rfind('/');
    std::string folder = slash == std::string::npos ? "." : db.substr(0, slash);
    if (OutOfSpace(db_, primary, folder))
      lastError_ = "no space left on the disk of " + folder + " (" + lastError_ +
                   "): free some space and try again";
  }
}

bool Store::Undo(const char* sql) {
  // A failed commit may have ended the transaction already (a full disk): the
  // error to report is the commit's, not "no transaction is active".
  if (sqlite3_get_autocommit(db_)) return true;
  std::string error = lastError_;
  int rc = lastRc_;
  bool ok = Exec(sql);
  lastError_ = error;
  lastRc_ = rc;
  return ok;
}

bool Store::Exec(const char* sql) { return Statement(Prepare(sql)).Done(); }

void Store::Noted(std::uint64_t dev, std::uint64_t ino) {
  fileDev_ = dev;
  fileIno_ = ino;
  noted_ = true;
  NoteOpen(fileDev_, fileIno_, true);
}

// --- Opening ---

namespace {
// SQLite syncs a WAL's folder at each process's first sync of the WAL, in
// case that process made the file: a second sync in every start that
// flushes. The store syncs the folder itself instead, once, when it may have
// made the WAL (Open finding none, Create), so SQLite's is left out: it opens
// the folder only for that sync, and takes a folder it cannot open for one it
// need not sync.
int NoFolderSync(const char*, int*) { return SQLITE_CANTOPEN; }

// Before the library's first use: no global statistics mutex on every allocation.
void ConfigureOnce() {
  static const bool done = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr); vfs && vfs->xSetSystemCall)
      vfs->xSetSystemCall(vfs, "openDirectory", reinterpret_cast<sqlite3_syscall_ptr>(&NoFolderSync));
    return true;
  }();
  (void)done;
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the folder's entries (a WAL just made) durable.
void SyncFolder(const std::string& path) {
  int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

namespace {

constexpr int kApplicationId = 0x5A525644;  // "ZRVD": a device store

constexpr const char* kDeviceTables[] = {"keys",         "reg_values",   "figures",     "meta",
                                         "notifications", "timed_starts", "event_starts",
                                         "start_queue",  "journal",      "storage"};

bool Writable(const std::string& path) {
  if (::access(path.c_str(), W_OK) != 0) return false;
  // Every write goes through the WAL and its index: where either is there but
  // closed to this user, nothing can be written.
  bool both = true;  // both there, and open to this user
  for (const char* suffix : {"-wal", "-shm"}) {
    if (::access((path + suffix).c_str(), W_OK) == 0) continue;
    if (errno != ENOENT) return false;
    both = false;
  }
  // A folder the user may not write still serves while the WAL's files exist.
  return both || ::access(FolderOf(path).c_str(), W_OK) == 0;
}

// A file URI for the path, every byte outside the unreserved set escaped.
std::string FileUri(const std::string& path, std::string_view query) {
  std::string out = "file:";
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
  unsigned char header[100] = {};
  // Kept open for the checks below; closed before SQLite opens the file.
  struct Fd {
    int fd = -1;
    ~Fd() { Close(); }
    void Close() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  } file, walFile;
  // A connection of this process has the file open: it was checked when
  // that one opened, and closing a descriptor of our own would drop every
  // lock this process holds on the file (POSIX), that connection's too.
  const bool inProcess = OpenInProcess(st.st_dev, st.st_ino);
  if (!inProcess) {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return fail(StoreFault::kOther, std::strerror(errno));
    ssize_t got = ::pread(file.fd, header, sizeof header, 0);
    if (got != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, "SQLite format 3", 16) != 0)
      return fail(StoreFault::kForeign, "not an SQLite database, so not a device store");
    // A device store is always in WAL mode (file format 2 for reading and writing).
    if (header[18] != 2 || header[19] != 2)
      return fail(StoreFault::kForeign,
                  "an SQLite database of another program (not in WAL mode), not a device store");
  }

  // The files as they are before SQLite sees them: a store that is then
  // refused must be left exactly so, its WAL and shared-memory index too.
  WalScan wal;
  if (inProcess) {
    wal.live = true;
  } else {
    wal = ScanWal(path, &walFile.fd);
  }
  if (wal.damaged) return fail(StoreFault::kDamaged, wal.Describe(path) + "; zrvdevice recover "
                                                     "keeps what can be read");
  if (wal.unreadable)
    return fail(StoreFault::kOther, "cannot read its WAL " + path + "-wal (" +
                                        std::strerror(errno) + "): give this user read access");

  std::unique_ptr<Store> store(new Store());
  store->readOnly_ = !Writable(path);
  // The scan looked for the WAL unless another connection has the store.
  const bool hadWal = wal.live ? Exists(path + "-wal") : wal.exists;
  auto open = [&](const std::string& name, int flags) {
    // Statements first: a connection with statements left open is not closed.
    for (const Cached& c : store->statements_) sqlite3_finalize(c.stmt);
    store->statements_.clear();
    if (store->db_) sqlite3_close(store->db_);
    store->db_ = nullptr;
    // Calls are serialised by the store's own mutex.
    int rc = sqlite3_open_v2(name.c_str(), &store->db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (store->db_) {
      // Before anything is read: the last connection to close would otherwise
      // fold the WAL into the file and delete it, refused store or not.
      sqlite3_db_config(store->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    if (rc != SQLITE_OK) return false;
    sqlite3_busy_handler(store->db_, RetryBusy, nullptr);
    return true;
  };
  const int mode = store->readOnly_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // With no other connection open, the checks read through a connection that
  // writes nothing at all: no index rebuilt into the -shm file, none made.
  // Another connection's index is shared memory, written by every reader.
  bool apart = !wal.live;
  // Commits that only an index this user may not make can reach: said before
  // any reading, which would fail as "unable to open database file".
  if (apart && wal.HasCommits() && !wal.shmExists && store->readOnly_)
    return fail(StoreFault::kOther,
                "its WAL " + path + "-wal holds commits but its index " + path +
                    "-shm is missing, and this user may not make it: a user who may write "
                    "the device opens it once (any zrvdevice command), or runs "
                    "zrvdevice recover");
  // The schema's pages read directly, for the checks of a start or a
  // command: a few reads where a connection would parse the whole schema,
  // which the store's own connection does again. Anything amiss, or a file
  // changed meanwhile, is left to SQLite's reading below, which says what.
  bool readAlone = false;
  if (apart && check == Check::kSchema) {
    SchemaPages schema = ReadSchemaPages(file.fd, walFile.fd, header, wal);
    readAlone = schema.sound && (schema.applicationId == 0 || schema.applicationId == kApplicationId) &&
                schema.version >= 1 && schema.version <= kSchemaVersion;
    store->version_ = static_cast<int>(schema.version);
    for (const char* want : kDeviceTables)
      readAlone = readAlone &&
                  std::find(schema.tables.begin(), schema.tables.end(), want) != schema.tables.end();
  }
  // SQLite's locks are the process's, and a close of any descriptor of the
  // file drops them: ours go before SQLite opens it.
  file.Close();
  walFile.Close();
  if (apart && !readAlone) {
    bool ok;
    if (!wal.HasCommits()) {
      ok = open(FileUri(path, "immutable=1"), SQLITE_OPEN_URI | SQLITE_OPEN_READONLY);
    } else if (wal.shmExists) {
      ok = open(FileUri(path, "readonly_shm=1"), SQLITE_OPEN_URI | SQLITE_OPEN_READONLY);
    } else {
      // The index lives in this connection's memory; the file is locked meanwhile.
      ok = open(path, SQLITE_OPEN_READWRITE) &&
           sqlite3_exec(store->db_, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr,
                        nullptr) == SQLITE_OK;
    }
    if (!ok)
      return fail(StoreFault::kOther, store->db_ ? sqlite3_errmsg(store->db_) : "cannot be opened");
    if (!store->Validate(path, check, error, fault)) {
      // Another process opened the store meanwhile, and this connection may
      // not read the index it is building: the checks run as its neighbour's.
      int primary = store->lastRc_ & 0xFF;
      if (store->fault_ || (primary != SQLITE_READONLY && primary != SQLITE_BUSY))
        return nullptr;
      apart = false;
      *fault = StoreFault::kNone;
      error->clear();
      if (check == Check::kIntegrity && !open(path, SQLITE_OPEN_READONLY))
        return fail(StoreFault::kOther, sqlite3_errmsg(store->db_));
    }
  }
  if (check == Check::kIntegrity) {
    store->readOnly_ = true;
    // Beside a live connection: read through a connection of its own (there
    // was none yet; the checks found nothing to read through).
    if (!apart && !store->db_ && !open(path, SQLITE_OPEN_READONLY))
      return fail(StoreFault::kOther, store->db_ ? sqlite3_errmsg(store->db_) : "cannot be opened");
    if (!apart && !store->Validate(path, check, error, fault)) return nullptr;
    store->Noted(st.st_dev, st.st_ino);
    return store;
  }
  // Read-only, in a folder where the WAL's index cannot be made: with no
  // WAL content the file alone is the whole store.
  bool fileAlone = store->readOnly_ && apart && !wal.HasCommits() && !wal.shmExists;
  if (!(fileAlone ? open(FileUri(path, "immutable=1"), SQLITE_OPEN_URI | SQLITE_OPEN_READONLY)
                  : open(path, mode))) {
    return fail(StoreFault::kOther,
                store->db_ ? sqlite3_errmsg(store->db_) : "cannot be opened");
  }
  if (!apart && !store->Validate(path, check, error, fault)) return nullptr;
  {
    // The working connection's first read maps the WAL's index: on a full
    // disk it fails here, where every later read would fail as a missing key.
    Statement q(store->Prepare("SELECT 1 FROM sqlite_master LIMIT 1"));
    int rc = q.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(StoreFault::kOther, store->lastError_);
  }
  store->Noted(st.st_dev, st.st_ino);
  store->Tune();
  sqlite3_db_config(store->db_, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
  sqlite3_exec(store->db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  if (!hadWal && !store->readOnly_) {
    // The first read makes the WAL; its folder entry is this store's to sync.
    sqlite3_exec(store->db_, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
    if (Exists(path + "-wal")) SyncFolder(path);
  }
  return store;
}

bool Store::Validate(const std::string& path, Check check, std::string* error,
                     StoreFault* fault) {
  auto fail = [&](StoreFault f, const std::string& why) {
    *fault = f;
    *error = path + (f == StoreFault::kOther ? ": " : " is ") + why;
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  };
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
  if (application != 0 && application != kApplicationId)
    return fail(StoreFault::kForeign, "an SQLite database of another program, not a device store");
  version_ = static_cast<int>(version);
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
  static const char* const kWholeCheck[] = {"PRAGMA quick_check(1)"};
  if (check == Check::kIntegrity) {
    Statement q(Prepare("PRAGMA integrity_check"));
    std::string found;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      std::string line = q.ColText(0);
      constexpr std::string_view kHead = "*** in database main ***\n";
      if (line.starts_with(kHead)) line.erase(0, kHead.size());
      std::replace(line.begin(), line.end(), '\n', ' ');
      if (line != "ok") found += (found.empty() ? "" : "; ") + line;
    }
    if (rc != SQLITE_DONE) return failed();
    if (!found.empty()) {
      fault_ = SQLITE_CORRUPT;
      lastError_ = found;
      return fail(StoreFault::kDamaged, "damaged (" + found + ")");
    }
  }
  std::span<const char* const> checks;
  if (check == Check::kWhole) checks = kWholeCheck;
  for (const char* sql : checks) {
    Statement q(Prepare(sql));
    if (!q.Row()) return failed();
    std::string verdict = q.ColText(0);
    if (verdict != "ok") {
      // One line: "*** in database main ***\nPage 20: ..." says no more than "Page 20: ...".
      constexpr std::string_view kHead = "*** in database main ***\n";
      if (verdict.starts_with(kHead)) verdict.erase(0, kHead.size());
      std::replace(verdict.begin(), verdict.end(), '\n', ' ');
      fault_ = SQLITE_CORRUPT;
      lastError_ = verdict;
      return fail(StoreFault::kDamaged, "damaged (" + verdict + ")");
    }
  }
  if (!Exec("COMMIT")) return failed();
  return true;
}

// SQLite's own checkpoint every 128 frames, except that a commit made while
// a read of this connection is still open (SetValue's) cannot checkpoint:
// that one is made once the read is done.
int Store::AfterCommit(void* self, sqlite3* db, const char* name, int frames) {
  ++static_cast<Store*>(self)->ownCommits_;
  if (frames >= kCheckpointFrames && sqlite3_wal_checkpoint(db, name) == SQLITE_LOCKED)
    static_cast<Store*>(self)->checkpointDue_ = true;
  return SQLITE_OK;
}

void Store::CheckpointIfDue() {
  if (!checkpointDue_ || sqlite3_txn_state(db_, nullptr) != SQLITE_TXN_NONE) return;
  checkpointDue_ = false;
  sqlite3_wal_checkpoint(db_, "main");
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
  sqlite3_wal_hook(db_, &Store::AfterCommit, this);
  sqlite3_exec(db_, "PRAGMA journal_size_limit=262144", nullptr, nullptr, nullptr);
}

std::unique_ptr<Store> Store::Create(const std::string& path, std::string* error) {
  ConfigureOnce();
  struct stat st;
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
  sqlite3_busy_handler(store->db_, RetryBusy, nullptr);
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
  SyncFolder(path);
  struct stat made;
  if (::stat(path.c_str(), &made) == 0) store->Noted(made.st_dev, made.st_ino);
  return store;
}

namespace {

// The rows of `table` that its pages still hold, past the page where
// SQLite's scan stopped; those already copied stay as they are.
void RecoverFromPages(sqlite3* old, sqlite3* into, const std::string& damaged, const char* table,
                      Store::Kept* k) {
  struct Column {
    std::string name, type;
    bool notNull = false;
    int pk = 0;
  };
  std::vector<Column> columns;
  std::uint32_t root = 0;
  bool withoutRowid = false;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(old, "SELECT rootpage, sql FROM sqlite_master WHERE type = 'table' AND name = ?",
                         -1, &q, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(q, 1, table, -1, SQLITE_STATIC);
    if (sqlite3_step(q) == SQLITE_ROW) {
      root = static_cast<std::uint32_t>(sqlite3_column_int64(q, 0));
      const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
      withoutRowid = sql && std::string(sql).find("WITHOUT ROWID") != std::string::npos;
    }
  }
  sqlite3_finalize(q);
  std::string info = std::string("PRAGMA table_info(") + table + ")";
  if (sqlite3_prepare_v2(old, info.c_str(), -1, &q, nullptr) == SQLITE_OK) {
    while (sqlite3_step(q) == SQLITE_ROW) {
      Column c;
      c.name = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
      c.type = reinterpret_cast<const char*>(sqlite3_column_text(q, 2));
      c.notNull = sqlite3_column_int(q, 3) != 0;
      c.pk = sqlite3_column_int(q, 5);
      columns.push_back(c);
    }
  }
  sqlite3_finalize(q);
  if (root < 2 || columns.empty()) return;
  // Where each column is in a record: a table without row ids keeps its key
  // first; a row id table keeps an INTEGER PRIMARY KEY as the row id only.
  std::vector<std::size_t> order(columns.size());
  int alias = -1;
  {
    int pks = 0;
    for (const Column& c : columns) pks += c.pk > 0;
    std::size_t at = 0;
    if (withoutRowid) {
      for (int pk = 1; pk <= pks; ++pk)
        for (std::size_t i = 0; i < columns.size(); ++i)
          if (columns[i].pk == pk) order[i] = at++;
      for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].pk == 0) order[i] = at++;
    } else {
      for (std::size_t i = 0; i < columns.size(); ++i) order[i] = i;
      for (std::size_t i = 0; i < columns.size(); ++i)
        if (pks == 1 && columns[i].pk == 1 && columns[i].type == "INTEGER") alias = static_cast<int>(i);
    }
  }
  std::string sql = std::string("INSERT OR IGNORE INTO ") + table + " VALUES(";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  sqlite3_stmt* w = nullptr;
  if (sqlite3_prepare_v2(into, sql.c_str(), -1, &w, nullptr) != SQLITE_OK) return;
  std::vector<store_detail::RecordValue> values;
  store_detail::PageRead read = store_detail::ReadTablePages(
      damaged, root, [&](std::int64_t rowid, const std::string& payload) {
        if (!store_detail::DecodeRecord(payload, &values) || values.size() != columns.size()) {
          ++k->dropped;
          return;
        }
        using V = store_detail::RecordValue;
        for (std::size_t i = 0; i < columns.size(); ++i) {
          V& v = values[order[i]];
          if (static_cast<int>(i) == alias && v.kind == V::kNull) {
            v.kind = V::kInt;
            v.i = rowid;
          }
          // A row of another shape is no row of this table: noise on a damaged page.
          const std::string& type = columns[i].type;
          bool fits = v.kind == V::kNull ? !columns[i].notNull
                      : type == "INTEGER"  ? v.kind == V::kInt
                      : type == "TEXT"     ? v.kind == V::kText
                      : type == "BLOB"     ? v.kind == V::kBlob
                                           : true;
          if (!fits) {
            ++k->dropped;
            return;
          }
          int n = static_cast<int>(i) + 1;
          switch (v.kind) {
            case V::kNull: sqlite3_bind_null(w, n); break;
            case V::kInt: sqlite3_bind_int64(w, n, v.i); break;
            case V::kFloat: sqlite3_bind_double(w, n, v.f); break;
            case V::kText:
              sqlite3_bind_text(w, n, v.bytes.data(), static_cast<int>(v.bytes.size()),
                                SQLITE_TRANSIENT);
              break;
            case V::kBlob:
              sqlite3_bind_blob(w, n, v.bytes.data(), static_cast<int>(v.bytes.size()),
                                SQLITE_TRANSIENT);
              break;
          }
        }
        if (sqlite3_step(w) == SQLITE_DONE && sqlite3_changes(into) == 1) ++k->rows;
        sqlite3_reset(w);
        sqlite3_clear_bindings(w);
      });
  sqlite3_finalize(w);
  k->dropped += read.dropped;
  k->lostPages = read.lostPages;
  k->whole = k->dropped == 0 && k->lostPages == 0;
}

}  // namespace

bool Store::Recover(const std::string& damaged, const std::string& fresh,
                    std::vector<Kept>* kept, std::string* error) {
  // The damaged file through a connection of its own that only reads, and
  // leaves the WAL as it is.
  sqlite3* old = nullptr;
  bool shm = ::access((damaged + "-shm").c_str(), F_OK) == 0;
  int rcOpen = sqlite3_open_v2(shm ? FileUri(damaged, "readonly_shm=1").c_str() : damaged.c_str(),
                               &old, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (old) sqlite3_db_config(old, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (rcOpen != SQLITE_OK) {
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
      for (int i = 0; i < n; ++i) sqlite3_bind_value(w, i + 1, sqlite3_column_value(q, i));
      // A row that breaks a rule of the new store (a value of a lost key) stays out.
      if (sqlite3_step(w) == SQLITE_DONE) ++k.rows;
      sqlite3_reset(w);
      sqlite3_clear_bindings(w);
    }
    if (rc != SQLITE_DONE) k.whole = false;
    sqlite3_finalize(w);
    sqlite3_finalize(q);
    if (!k.whole) RecoverFromPages(old, db, damaged, table, &k);
    kept->push_back(k);
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = fresh + ": " + sqlite3_errmsg(db);
    return false;
  }
  if (!store->Checkpoint()) {
    *error = store->LastError();
    return false;
  }
  return true;
}

std::unique_ptr<Store> Store::OpenMemory() {
  ConfigureOnce();
  std::unique_ptr<Store> store(new Store());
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
  ApplyStop();
  EndHeld();
  for (const Cached& c : statements_) sqlite3_finalize(c.stmt);
  if (db_) sqlite3_close(db_);
  if (noted_) NoteOpen(fileDev_, fileIno_, false);
}

std::string Store::LastError() const {
  std::lock_guard lock(mutex_);
  if (fault_) return "the device store is damaged (" + lastError_ + ")";
  if (readOnly_) return "the device is read-only: this user may not write its store";
  if (!lastError_.empty()) return lastError_;
  return db_ ? sqlite3_errmsg(db_) : "no database";
}

bool Store::Damaged() const {
  std::lock_guard lock(mutex_);
  return fault_ != 0;
}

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
  sqlite3_exec(db_, "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", nullptr, nullptr,
               nullptr);
  ZRV_TXN(t);
  if (!t.ok()) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  int version = -1;
  {
    Statement q(Prepare("PRAGMA user_version"));
    if (q.Row()) version = static_cast<int>(q.ColInt(0));
  }
  if (version >= 1 && version <= kSchemaVersion) {
    version_ = version;
    return t.Commit();
  }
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
      // In the order the starts of one value are queued.
      "CREATE INDEX notifications_watch ON notifications(hive, key_folded, value_folded, name)",
      "CREATE TABLE timed_starts(app TEXT PRIMARY KEY, at_ms INTEGER NOT NULL)",
      "CREATE TABLE event_starts(app TEXT NOT NULL, event INTEGER NOT NULL,"
      " PRIMARY KEY(app, event))",
      "CREATE TABLE start_queue(id INTEGER PRIMARY KEY AUTOINCREMENT, app TEXT NOT NULL,"
      " command_line TEXT NOT NULL, queued_ms INTEGER NOT NULL)",
      "CREATE TABLE journal(id INTEGER PRIMARY KEY, at_ms INTEGER NOT NULL, text TEXT NOT NULL)",
      kClaimsTable,
      "CREATE TABLE storage(name TEXT PRIMARY KEY, total INTEGER, free INTEGER)",
  };
  for (const char* sql : kSchema) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      *error = sqlite3_errmsg(db_);
      return false;
    }
  }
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
  if (!m.Int(1, now - kFreshTick).Done() ||
      sqlite3_exec(db_, "PRAGMA user_version=2", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, ("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str(),
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  static_assert(kSchemaVersion == 2, "the PRAGMA above writes the version");
  version_ = kSchemaVersion;
  if (!t.Commit()) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

std::int64_t Store::DataVersion() {
  std::lock_guard lock(mutex_);
  // The WAL index's change counter (the third word of its header) counts
  // every commit: while it has moved only by this connection's own (each
  // counted by the WAL hook), no other connection has committed. It is read
  // before the statement takes its view: a commit in between shows as a
  // change at the next call, never as none.
  std::uint32_t header[12];
  bool known = !memory_ && db_ && ReadWalHeader(header);
  constexpr int kChange = 2;
  if (known && versionKnown_ &&
      header[kChange] - versionChange_ == static_cast<std::uint32_t>(ownCommits_ - versionOwn_))
    return lastVersion_;
  Statement q(Prepare("PRAGMA data_version"));
  std::int64_t version = q.Row() ? q.ColInt(0) : -1;
  versionKnown_ = known && version >= 0;
  versionChange_ = header[kChange];
  versionOwn_ = ownCommits_;
  lastVersion_ = version;
  return version;
}

bool Store::AwaitWriters() {
  std::lock_guard lock(mutex_);
  if (!Exec("BEGIN IMMEDIATE")) return false;
  return Exec("ROLLBACK");
}

bool Store::SomeoneWrites() {
  std::lock_guard lock(mutex_);
  std::uint32_t header[12];
  // The index mapped first: the lock is the mapping's.
  if (memory_ || !db_ || !sqlite3_get_autocommit(db_) || !ReadWalHeader(header)) return true;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmLock)
    return true;
  // The write lock is the WAL index's first lock (the documented format's
  // WAL_WRITE_LOCK); the VFS tells a holder in this process as well as in
  // any other. Taken and dropped at once, it changes nothing.
  constexpr int kWriteLock = 0;
  if (file->pMethods->xShmLock(file, kWriteLock, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE) !=
      SQLITE_OK)
    return true;
  file->pMethods->xShmLock(file, kWriteLock, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
  return false;
}

void Store::CheckpointApart(std::function<void()> due) {
  std::lock_guard lock(mutex_);
  if (memory_) return;
  checkpointApart_ = std::move(due);
  // Replaces AfterCommit, the connection's own checkpoints.
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3*, const char*, int frames) {
        ++static_cast<Store*>(self)->ownCommits_;
        if (frames >= kCheckpointFrames) static_cast<Store*>(self)->checkpointApart_();
        return SQLITE_OK;
      },
      this);
}

bool Store::CheckpointPassive() {
  if (memory_) return true;
  std::lock_guard lock(mutex_);
  return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) ==
         SQLITE_OK;
}

bool Store::Checkpoint() {
  if (memory_) return true;
  std::lock_guard lock(mutex_);
  return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
         SQLITE_OK;
}

bool Store::Flush() {
  if (memory_) return true;
  std::lock_guard lock(mutex_);
  // Nothing written through this store since its last flush: nothing of its
  // own to make durable, and no sync (a start flushes twice, often with
  // nothing changed between).
  if (sqlite3_total_changes64(db_) == flushedChanges_) return true;
  // A commit under synchronous=FULL syncs the whole WAL, and with it every
  // earlier commit of any process.
  if (!Exec("PRAGMA synchronous=FULL")) return false;
  bool ok = Exec("UPDATE meta SET value = value + 1 WHERE name = 'flushes'");
  Exec("PRAGMA synchronous=NORMAL");
  if (ok) flushedChanges_ = sqlite3_total_changes64(db_);
  return ok;
}

}  // namespace zrv::host
