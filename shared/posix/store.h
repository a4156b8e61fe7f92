// The host device's store: one SQLite database holding the registry, the device
// figures, the registrations, the start queue, the journal and the mounted
// storage folders. A file database (D/device.db) is shared by every process of a
// device; an in-memory one serves the test device.
//
// Every write commits at once. Writes that read first take the write lock up
// front (BEGIN IMMEDIATE), so concurrent processes wait for each other, up to the
// busy timeout, instead of failing half way. A method that gives false or an
// error code has changed nothing.
//
// Names of keys and values are matched without regard to case by storing a
// folded copy beside the original (see FoldName). Names are kept as UTF-16 so no
// spelling is lost in conversion.
#pragma once

#include <cstdint>
#include <functional>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shared/platform.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zrv::host {

// Folds a name so that two names fold alike when Win32 takes them for one:
// when their upper cases (Unicode's simple mapping, code unit by code unit)
// are equal. A-Z and the Latin-1 capitals fold to lower case.
std::u16string FoldName(std::u16string_view name);

// A time of the device's local calendar: milliseconds since 1970-01-01 00:00:00
// of local time (no zone attached).
using LocalMs = std::int64_t;

// "YYYY-MM-DD HH:MM:SS" (milliseconds dropped).
std::string FormatLocalTime(LocalMs t);
// Exactly "YYYY-MM-DD HH:MM:SS", a real calendar date, year 1601..9999.
bool ParseLocalTime(std::string_view text, LocalMs* out);
SYSTEMTIME ToSystemTime(LocalMs t);
// False for a record that names no real time (month 13, 31 April, ...).
bool FromSystemTime(const SYSTEMTIME& st, LocalMs* out);

// The host's own local time now.
LocalMs HostLocalNowMs();

// A sub key ("\"-separated, may begin with one "\") as a store path: folded,
// without the leading "\"; false when a component is empty ("a\\b", "a\\").
bool NormalizeKeyPath(std::u16string_view subKey, std::u16string* folded);

struct StoredValue {
  std::u16string name;  // as first written
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Notification {
  std::string name;
  DWORD hive = 0;
  std::u16string subKey;  // as registered
  std::u16string value;   // as registered
  std::string app;
};

struct KeyName {
  std::u16string folded;  // the whole path below the hive, as the store keeps it
  std::u16string name;    // the last component as first written
};

struct TimedStart {
  std::string app;
  LocalMs at = 0;
};

struct EventStart {
  std::string app;
  LONG event = 0;
};

struct QueuedStart {
  std::int64_t id = 0;
  std::string app;
  std::string commandLine;
  LocalMs queued = 0;
};

struct JournalEntry {
  LocalMs at = 0;
  std::string text;
  std::int64_t id = 0;  // rising: later lines have larger ids
  bool wholeSecond = false;  // a line of an older Wine prefix: `at` is only its second
};

struct MountedFolder {
  std::string name;  // one component of the root
  std::optional<std::uint64_t> totalBytes, freeBytes;  // simulated size, when given
};

// What a value write did.
enum class WriteResult {
  kChanged,    // stored; watching notifications queued their starts
  kUnchanged,  // same type and bytes as before: nothing written, nothing queued
  kNoKey,      // the key is gone
  kFailed,     // the database refused (busy past the timeout, I/O error)
};

// Why an existing store could not be opened.
enum class StoreFault {
  kNone,
  kMissing,   // no such file
  kEmpty,     // a file of 0 bytes
  kForeign,   // not an SQLite database, or one of another program
  kVersion,   // a device store of a later version
  kDamaged,   // a device store that SQLite cannot read whole
  kOther,     // the file cannot be opened at all (permissions, I/O)
};

class Store {
 public:
  // How much of the file opening reads, beyond its header and WAL: the
  // schema and version only, so that opening costs the same however large the
  // device (a tool's start, a user's command: damage in a table's pages fails
  // the statement that reads it); every page too (the system service, which
  // runs for long and writes for every start); or SQLite's whole integrity
  // check, for `zrvdevice check`, through a connection that only reads
  // (kIntegrity: the store is read-only, and nothing, not even the WAL's
  // index, is written).
  enum class Check { kSchema, kWhole, kIntegrity };
  // Opens the store of an existing device. Opening never creates, converts or
  // writes anything: an empty, foreign, damaged or later store gives nullptr,
  // *error saying what is wrong with the file and *fault which it is. When
  // the user may not write the file or its folder the store opens read-only,
  // and every write fails (ReadOnly()).
  static std::unique_ptr<Store> Open(const std::string& path, std::string* error,
                                     Check check = Check::kSchema, StoreFault* fault = nullptr);
  // A new store in a file that does not exist yet (zrvdevice init).
  static std::unique_ptr<Store> Create(const std::string& path, std::string* error);
  static std::unique_ptr<Store> OpenMemory();
  // Builds a new store in `fresh` (which must not exist) from what can still
  // be read of the store `damaged`, which is only read: table by table, first
  // through SQLite, then, where that stops at a damaged page, from every page
  // of the table that can still be parsed. *kept says, per table, how many
  // rows came over, how many were seen and could not be read, and how many of
  // its pages could not be read at all (their rows uncounted).
  struct Kept {
    std::string table;
    std::int64_t rows = 0;
    bool whole = true;
    std::int64_t dropped = 0;
    std::int64_t lostPages = 0;
  };
  static bool Recover(const std::string& damaged, const std::string& fresh,
                      std::vector<Kept>* kept, std::string* error);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The last database error, for messages; says so when the store is
  // damaged or read-only.
  std::string LastError() const;
  // Whether a read or write found the file damaged since it was opened; from
  // then on every write is refused, so damage is never built upon.
  bool Damaged() const;
  bool ReadOnly() const { return readOnly_; }
  // SQLite's integrity check: "ok", or one line per fault found.
  std::vector<std::string> IntegrityCheck();

  // --- Registry keys. A path is folded, "\"-joined, without leading "\"; ""
  // is the hive itself, which always exists. ---
  std::optional<std::int64_t> FindKey(DWORD hive, std::u16string_view foldedPath);
  // Creates the key and every missing key above it; `path` in its own spelling.
  std::optional<std::int64_t> CreateKey(DWORD hive, std::u16string_view path);
  // Removes the key, every key below it and their values; false when missing
  // or for a hive itself.
  bool DeleteKey(DWORD hive, std::u16string_view foldedPath);
  bool KeyExists(std::int64_t key);
  // Every key of the hive but the hive itself, in no particular order.
  std::vector<KeyName> Keys(DWORD hive);
  struct KeyRow {
    std::int64_t id = 0;
    std::u16string folded;  // the whole path below the hive
    std::u16string name;    // the last component as first written
  };
  // Every key below the folded path (not the key itself), in one range of the
  // path index: what a walk of a whole tree reads once, not a scan per key.
  std::vector<KeyRow> KeysBelow(DWORD hive, std::u16string_view foldedPath);

  // Runs `body` in one write transaction of this connection: every write it
  // makes through this store lands, or (body gives false, a write fails to
  // commit) none does. Other threads of this store wait meanwhile.
  bool Batch(const std::function<bool()>& body);

  // --- Values of a key ---
  // nullopt when missing (or the key is gone).
  std::optional<StoredValue> GetValue(std::int64_t key, std::u16string_view name);
  // The same without the name, for the hot path of a query.
  bool ReadValue(std::int64_t key, std::u16string_view name, DWORD* type, std::vector<BYTE>* data);
  // Stores the value and, when that changed it, queues a start for every
  // notification watching it, in one transaction. The starts are stamped with
  // now() (asked only when the value changes), or without one with the device
  // clock's time.
  WriteResult SetValue(std::int64_t key, std::u16string_view name, DWORD type,
                       std::span<const BYTE> data, const std::function<LocalMs()>& now = {});
  bool DeleteValue(std::int64_t key, std::u16string_view name);
  // In the order of their names (folded).
  std::vector<StoredValue> ListValues(std::int64_t key);
  // The same, only those whose last change was stamped at `since` (device
  // time) or later, each with its stamp: what a reader that keeps what it
  // saw reads again.
  std::vector<std::pair<StoredValue, LocalMs>> ValuesWrittenSince(std::int64_t key, LocalMs since);

  // --- Registrations ---
  // False when a registration of that name exists.
  bool AddNotification(const Notification& n);
  void RemoveNotification(std::string_view name);
  bool HasNotification(std::string_view name);
  std::vector<Notification> Notifications();
  // One per application: replaces the one before.
  bool SetTimedStart(const TimedStart& t);
  void RemoveTimedStart(std::string_view app);
  std::vector<TimedStart> TimedStarts();
  // The names of the notifications and when `app`'s timed start is due, in
  // one statement: what a reader that compares them look by look needs.
  void RegisteredNames(std::string_view app, std::set<std::string>* notifications,
                       std::optional<LocalMs>* timer);
  bool AddEventStart(const EventStart& e);
  void RemoveEventStarts(std::string_view app);
  std::vector<EventStart> EventStarts();

  // --- Start queue (oldest first) ---
  bool QueueStart(std::string_view app, std::string_view commandLine, LocalMs now);
  std::vector<QueuedStart> QueuedStarts();
  // False when another process took it first.
  bool TakeQueuedStart(std::int64_t id);
  // Removes the timed start of `app` only while it is still set for `at`;
  // false when it was replaced or removed in the meantime.
  bool TakeTimedStart(std::string_view app, LocalMs at);

  // --- Starts the system service has taken on ---
  // A start passes from the queue (or the timed start) to a claim in one
  // transaction, and from the claim to the journal in another, so that a
  // service killed at any moment leaves each start queued, claimed or
  // journalled, never lost: the next service settles the claims it finds.
  struct Claim {
    std::int64_t id = 0;
    std::string app, commandLine;
    LocalMs queued = 0;
    // 0 until its process is made; below 0, the start of a zrvdevice
    // command (`start`) that waits for it, as minus the command's pid.
    std::int64_t pid = 0;
  };
  // Makes the claims table where a store made before it lacks it.
  bool EnsureClaims();
  // Takes the queued start; false when another process took it first.
  bool ClaimQueuedStart(const QueuedStart& q, std::int64_t* claim);
  // Takes the queued start whose process `pid` the caller has made already
  // (and holds): off the queue, claimed and journalled as started with
  // `line`, in one transaction; false when another process took it first.
  bool ClaimQueuedStarted(const QueuedStart& q, std::int64_t pid, LocalMs at,
                          std::string_view line, std::int64_t* claim);
  // Takes the timed start of `app` while it is still set for `at`.
  bool ClaimTimedStart(std::string_view app, LocalMs at, std::string_view commandLine,
                       std::int64_t* claim);
  // A start the calling process makes and waits for itself: claimed by it,
  // and journalled as started, in one transaction.
  bool ClaimOwnStart(std::string_view app, std::string_view commandLine, LocalMs at,
                     std::string_view line, std::int64_t* claim);
  // Its process is `pid`, and the journal says it started: one transaction.
  bool ClaimStarted(std::int64_t claim, std::int64_t pid, LocalMs at, std::string_view line);
  // The claim ends with its journal line (exit, start-failed, lost, ended).
  bool EndClaim(std::int64_t claim, LocalMs at, std::string_view line);
  // A claim that never ran goes back to the queue: whose process was never
  // made, silently; whose process never ran the program, with `line`.
  bool RequeueClaim(std::int64_t claim);
  bool RetryClaim(std::int64_t claim, LocalMs at, std::string_view line);
  std::vector<Claim> Claims();
  // What was last seen of a registration's value on a device whose registry
  // lies outside the store (a Wine device): its type and bytes, or none when
  // the value was missing. Kept here so that zrvdevice's own writes and the
  // system service's look at the registry agree on what is a change.
  struct Seen {
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> data;
    bool operator==(const Seen&) const = default;
  };
  bool EnsureSeen();
  // nullopt when the registration was never seen.
  std::optional<Seen> SeenValue(std::string_view registration);
  bool SetSeenValue(std::string_view registration, const Seen& seen);
  // Forgets what was seen for every registration but `registered`: a
  // registration made again counts changes from then on.
  bool ForgetSeenValues(const std::set<std::string>& registered);
  // Changes whenever another connection has committed since the last call: a
  // cheap test for "anything new" (a connection does not see its own writes here).
  std::int64_t DataVersion();

  // --- Journal: its newest 4,000 lines (older ones are dropped as new ones come) ---
  bool AppendJournal(LocalMs at, std::string_view text);
  std::vector<JournalEntry> Journal();
  std::int64_t LastJournalId();
  // Lines after `afterId`, oldest first, with their ids.
  std::vector<std::pair<std::int64_t, std::string>> JournalAfter(std::int64_t afterId);
  // The same, whole entries.
  std::vector<JournalEntry> JournalEntriesAfter(std::int64_t afterId);

  // --- Mounted storage folders ---
  bool AddMountedFolder(const MountedFolder& f);  // replaces one of the same name
  bool RemoveMountedFolder(std::string_view name);
  std::vector<MountedFolder> MountedFolders();

  // --- Device figures, raw: see the figure functions below for meaning ---
  std::optional<std::string> RawFigure(std::string_view name);
  bool SetRawFigure(std::string_view name, std::string_view value);

  // The device clock: offset of device time from host local time, and the boot
  // time in device time.
  struct Clock {
    std::int64_t offsetMs = 0;
    LocalMs bootMs = 0;
  };
  Clock ClockState();
  bool SetClockState(const Clock& c);

  // Returns once no other connection is in the middle of a write (takes the
  // write lock and drops it at once); false when that timed out.
  bool AwaitWriters();
  // Whether a connection of any process may be in the middle of a write now:
  // one try of the WAL's write lock, without waiting and without a
  // transaction (much cheaper than AwaitWriters when none is). True when it
  // cannot tell.
  bool SomeoneWrites();

  // What the system service looks at whenever the store changed, read in one
  // statement: the device clock's offset, the timed starts, the start queue
  // and the journal's lines after `journalAfter` (each in the order of its
  // own call above).
  struct ServiceLook {
    std::int64_t clockOffsetMs = 0;
    std::vector<TimedStart> timedStarts;
    std::vector<QueuedStart> queued;
    std::vector<std::pair<std::int64_t, std::string>> journal;
  };
  bool LookForService(std::int64_t journalAfter, ServiceLook* out);

  // Folds the WAL into the database file and empties it (closing does not).
  bool Checkpoint();
  // For a process that must not wait for the disk (the system service): its
  // commits no longer checkpoint the WAL; `due` is called instead, after a
  // commit that leaves the WAL as long as one would, for another connection's
  // CheckpointPassive (on a thread of its own) to fold it in.
  void CheckpointApart(std::function<void()> due);
  // Folds in what no reader still needs, without waiting for anyone.
  bool CheckpointPassive();

  // For a short process (a tool's run): reads share one read transaction
  // for as long as no connection has committed since it began, which each
  // read tells from the WAL index's header before it runs, so a read still
  // sees every write finished before it. A process about to wait calls
  // ReleaseReads first: while a read is held, no writer can start the WAL
  // afresh, and it grows.
  void HoldReads();
  void ReleaseReads();

  // Makes every write committed through this store durable (one synced
  // commit, which syncs every earlier commit of any process; WAL commits are
  // otherwise synced at checkpoints only). No sync when it wrote nothing
  // since its last flush.
  bool Flush();

 private:
  Store() = default;
  struct Statement;
  struct Prepared {
    Store* owner;
    sqlite3_stmt* stmt;
  };
  Prepared Prepare(const char* sql);
  Prepared Cache(const char* sql, bool hold);
  bool Exec(const char* sql);
  bool CreateSchema(std::string* error);
  void Tune();
  bool Validate(const std::string& path, Check check, std::string* error, StoreFault* fault);
  // Every failed step passes here: damage is remembered, the text kept.
  void NoteFailure(int rc);
  // A rollback that keeps the error that made it (and is none when the
  // transaction is gone already).
  bool Undo(const char* sql);
  // Every journal line goes in here, so that every writer keeps the bound.
  bool InsertJournal(LocalMs at, std::string_view text);
  bool TakeQueued(const QueuedStart& q, std::int64_t pid, std::int64_t* claim);
  bool InsertNotification(const Notification& n, const std::u16string& keyFolded);
  void ApplyStop();

  mutable std::recursive_mutex mutex_;  // recursive for Batch
  std::function<void()> checkpointApart_;
  sqlite3* db_ = nullptr;
  bool memory_ = false;
  bool readOnly_ = false;
  // The database file (device, inode) while this store has it open.
  std::uint64_t fileDev_ = 0, fileIno_ = 0;
  bool noted_ = false;
  void Noted(std::uint64_t dev, std::uint64_t ino);
  int fault_ = 0;  // SQLITE_CORRUPT or SQLITE_NOTADB once damage was seen
  std::string lastError_;
  int lastRc_ = 0;
  struct Cached {
    const char* sql;
    sqlite3_stmt* stmt;
    bool read;  // a SELECT, which may run in a held read
  };
  std::vector<Cached> statements_;
  // Held reads (HoldReads): the WAL index's header as it was before the held
  // read transaction began; any commit since changes it.
  bool holdReads_ = false;
  bool held_ = false;
  std::uint32_t heldHeader_[12] = {};
  int version_ = 0;   // the schema's: from 2, SetValue queues the starts itself
  bool own_ = false;  // a method runs its own transaction: no holding meanwhile
  struct OwnTransaction {
    explicit OwnTransaction(Store* s) : store(s), was(s->own_) { s->own_ = true; }
    ~OwnTransaction() { store->own_ = was; }
    Store* store;
    bool was;
  };
  bool ReadWalHeader(std::uint32_t out[12]);
  // DataVersion's last answer, with the WAL index's change counter read
  // before it and the count of this connection's commits then.
  bool versionKnown_ = false;
  std::int64_t lastVersion_ = 0;
  std::uint32_t versionChange_ = 0;
  std::uint64_t versionOwn_ = 0;
  std::uint64_t ownCommits_ = 0;  // counted by the WAL hook
  bool HeldIsCurrent();
  void Hold(bool read);
  void EndHeld();
  std::int64_t flushedChanges_ = 0;  // sqlite3_total_changes64 at the last flush
  // What this connection learnt of the store in a view of committed data
  // (the device clock's offset; values no registration watches, as key id
  // and folded name), and that view's data version: while the version is
  // the same, no connection has committed since, and a changed write need
  // not read them again. Its own writes of values carry them on.
  std::uint32_t knownVersion_ = 0;
  bool offsetKnown_ = false;
  std::int64_t offsetMs_ = 0;
  std::unordered_set<std::string> unwatched_;
  bool DataVersionOf(std::uint32_t* out);
  bool AlignKnown();
  static constexpr int kCheckpointFrames = 128;
  bool checkpointDue_ = false;
  static int AfterCommit(void* self, sqlite3* db, const char* name, int frames);
  void CheckpointIfDue();
  WriteResult WriteValue(std::int64_t key, std::u16string_view name, DWORD type,
                         std::span<const BYTE> data, const std::function<LocalMs()>& now);
  bool ReadClock(Clock* c);  // false when the store keeps no clock offset
  // Each key this connection found or made: its hive and folded path (as
  // bound), by its id. Ids are never used again and a key keeps its path,
  // so an entry stays true; a write looks for its value's watchers by it.
  struct KeyPlace {
    DWORD hive = 0;
    std::string path;
  };
  std::unordered_map<std::int64_t, KeyPlace> places_;
  void NotePlace(std::int64_t id, DWORD hive, std::u16string_view foldedPath);
  const KeyPlace* PlaceOf(std::int64_t id);
  // A registration stopped and not yet removed (see AddNotification).
  std::optional<std::string> stopped_;
};

// --- Device figures ---
// Known figures and their defaults on a fresh device ("clock" and "tick" are
// derived from the clock offset and the boot time).
struct FigureInfo {
  std::string_view name;
  std::string_view defaultValue;
  std::string_view form;  // for help and error texts
};
std::span<const FigureInfo> Figures();
// Whether `value` is a valid value of figure `name`; *why says what is wrong.
bool ValidFigure(std::string_view name, std::string_view value, std::string* why);
// The figure's value as text (the default when never set); false for an unknown name.
bool GetFigure(Store& store, std::string_view name, std::string* out);
// The figure as a whole decimal number; nothing when it is not one (or is "fail").
std::optional<std::int64_t> FigureNumber(Store& store, std::string_view name);
// Validates first; a bad value changes nothing. Setting "clock" keeps the tick
// count running as it was; setting "tick" moves the boot time.
bool SetFigure(Store& store, std::string_view name, std::string_view value, std::string* why);

// --- The device clock ---
// Device local time = host local time + clock offset.
LocalMs DeviceNowMs(Store& store);
// Milliseconds since boot in 32 bits (wraps, as on the phone).
DWORD TickCount(Store& store);
// Moves the device clock (and with it the tick count) on by `ms`.
bool AdvanceClock(Store& store, std::int64_t ms);
// Journal line stamped with the device clock.
bool JournalNow(Store& store, std::string_view text);

}  // namespace zrv::host
