// Registrations (notifications, timed and event starts), the start queue and
// the claims of the system service.
#include "shared/posix/store/internal.h"

#include <unistd.h>

#include <algorithm>

namespace zrv::host {

using namespace store_detail;

// --- Registrations ---

// One statement for both uses (a start makes both): the cache knows a
// statement by its text's address.
constexpr const char* kNotificationByName =
    "SELECT hive, sub_key, value, app FROM notifications WHERE name = ?";

// A program that registers again what it just stopped (the state tool does,
// at every start, for each of its notifications) changes nothing: the stop
// waits for the next statement, and a registration of the same name and the
// same watch, made before it, takes it back without a write.
bool Store::AddNotification(const Notification& n) {
  std::u16string keyFolded;
  // Checked before anything is touched: a key path that is refused leaves a waiting stop as it
  // was.
  if (!NormalizeKeyPath(n.subKey, &keyFolded)) return false;
  std::lock_guard lock(mutex_);
  if (stopped_ && *stopped_ == n.name) {
    // The stop leaves stopped_ before any statement runs, so from here it is this method's to
    // settle: dropped if the row matches, else carried out by the delete below.
    std::string name = std::move(*stopped_);
    stopped_.reset();
    {
      // The row must agree in hive, key, value and app; a difference in any of them makes it a new
      // watch under the old name. The block ends the query before the transaction begins.
      Statement q(Prepare(kNotificationByName));
      if (q.Text(1, n.name).Row() && static_cast<DWORD>(q.ColInt(0)) == n.hive &&
          q.ColName(1) == n.subKey && q.ColName(2) == n.value && q.ColText(3) == n.app)
        return true;
    }
    // The delete and the insert are committed together, so another process sees the old
    // registration or the new one, not a gap between them.
    ZRV_TXN(t);
    if (!t.ok() || !Statement(Prepare("DELETE FROM notifications WHERE name = ?")).Text(1, name).Done())
      return false;
    return InsertNotification(n, keyFolded) && t.Commit();
  }
  return InsertNotification(n, keyFolded);
}

// The caller holds the lock and has folded the key path; the value name is folded here. The row
// keeps both spellings, and Notifications gives back the unfolded ones. unwatched_ is emptied even
// if the insert then fails.
bool Store::InsertNotification(const Notification& n, const std::u16string& keyFolded) {
  unwatched_.clear();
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
  // There is room for one waiting stop, so an earlier one is carried out before it is overwritten:
  // after stops of A and then B, A's row has been dealt with and B waits.
  ApplyStop();
  stopped_ = std::string(name);
}

// The stop waiting for the next statement goes first (see AddNotification).
// A registration that is not there is not deleted: a delete takes the write
// lock, a read of the current registrations does not, and a stop of none
// changes nothing (the state tool stops one it never made at every start).
void Store::ApplyStop() {
  if (!stopped_) return;
  // Cleared before the statements below, so a further call finds nothing to do and the stop is not
  // carried out twice.
  std::string name = std::move(*stopped_);
  stopped_.reset();
  // Only a clean "no row" skips the delete; after an error in the query the delete is still tried.
  if (Statement(Prepare(kNotificationByName)).Text(1, name).Step() == SQLITE_DONE) return;
  Statement(Prepare("DELETE FROM notifications WHERE name = ?")).Text(1, name).Done();
}

bool Store::HasNotification(std::string_view name) {
  std::lock_guard lock(mutex_);
  // A name whose stop is waiting counts as gone though its row is still in the table. Answering
  // here runs no statement, so AddNotification can still take the stop back.
  if (stopped_ && *stopped_ == name) return false;
  return Statement(Prepare(kNotificationByName)).Text(1, name).Row();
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

bool Store::SetTimedStart(const TimedStart& t) {
  std::lock_guard lock(mutex_);
  // The row is all its key and one time: replacing it is updating it, and
  // costs half the upsert's preparation.
  return Statement(Prepare("INSERT OR REPLACE INTO timed_starts(app, at_ms) VALUES(?, ?)"))
      .Text(1, t.app)
      .Int(2, t.at)
      .Done();
}

void Store::RemoveTimedStart(std::string_view app) {
  std::lock_guard lock(mutex_);
  Statement(Prepare("DELETE FROM timed_starts WHERE app = ?")).Text(1, app).Done();
}

std::vector<TimedStart> Store::TimedStarts() {
  std::lock_guard lock(mutex_);
  std::vector<TimedStart> out;
  Statement q(Prepare("SELECT app, at_ms FROM timed_starts ORDER BY at_ms, app"));
  while (q.Row()) out.push_back({q.ColText(0), q.ColInt(1)});
  return out;
}

// One statement reads both tables. The app narrows the timer alone: the names are those of every
// program's notifications. Both outputs are emptied first, so a program with no timer gets an
// empty optional.
void Store::RegisteredNames(std::string_view app, std::set<std::string>* notifications,
                            std::optional<LocalMs>* timer) {
  std::lock_guard lock(mutex_);
  notifications->clear();
  timer->reset();
  Statement q(Prepare("SELECT name, NULL FROM notifications"
                      " UNION ALL SELECT NULL, at_ms FROM timed_starts WHERE app = ?"));
  q.Text(1, app);
  while (q.Row()) {
    // Each half of the union leaves the other's column NULL, so a NULL name marks the timer's row.
    if (q.ColNull(0)) *timer = q.ColInt(1);
    else notifications->insert(q.ColText(0));
  }
}

bool Store::AddEventStart(const EventStart& e) {
  std::lock_guard lock(mutex_);
  // Registering the same pair again is ignored and still counts as success.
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

std::vector<QueuedStart> Store::QueuedStarts() {
  std::lock_guard lock(mutex_);
  std::vector<QueuedStart> out;
  Statement q(Prepare("SELECT id, app, command_line, queued_ms FROM start_queue ORDER BY id"));
  while (q.Row()) out.push_back({q.ColInt(0), q.ColText(1), q.ColText(2), q.ColInt(3)});
  return out;
}

bool Store::TakeQueuedStart(std::int64_t id) {
  std::lock_guard lock(mutex_);
  if (!Statement(Prepare("DELETE FROM start_queue WHERE id = ?")).Int(1, id).Done()) return false;
  // Of two processes that take the same id, one deletes the row and the other changes nothing and
  // gets false. The count belongs to the connection, so it is read under the same lock, before
  // another thread's statement can replace it.
  return sqlite3_changes(db_) == 1;
}

// Makes the table that the three methods below work on, so it goes before them; calling it again
// changes nothing.
bool Store::EnsureSeen() {
  std::lock_guard lock(mutex_);
  return Exec("CREATE TABLE IF NOT EXISTS seen_values(registration TEXT PRIMARY KEY,"
              " present INTEGER NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL)");
}

std::optional<Store::Seen> Store::SeenValue(std::string_view registration) {
  std::lock_guard lock(mutex_);
  Statement q(Prepare("SELECT present, type, data FROM seen_values WHERE registration = ?"));
  // No record is not the same as a record with present false: the first was never noted, the
  // second was noted as missing.
  if (!q.Text(1, registration).Row()) return std::nullopt;
  return Seen{q.ColInt(0) != 0, static_cast<DWORD>(q.ColInt(1)), q.ColBytes(2)};
}

bool Store::SetSeenValue(std::string_view registration, const Seen& seen) {
  std::lock_guard lock(mutex_);
  return Statement(Prepare("INSERT INTO seen_values(registration, present, type, data)"
                           " VALUES(?, ?, ?, ?) ON CONFLICT(registration) DO UPDATE SET"
                           " present = excluded.present, type = excluded.type, data = excluded.data"))
      .Text(1, registration)
      .Int(2, seen.present ? 1 : 0)
      .Int(3, seen.type)
      .Blob(4, seen.data.data(), seen.data.size())
      .Done();
}

// Drops the records of registrations that are not in the set; an empty set drops them all. The
// deletes are not one transaction, so after false some may already be gone, and another call does
// the rest.
bool Store::ForgetSeenValues(const std::set<std::string>& registered) {
  std::lock_guard lock(mutex_);
  // The names are gathered first and deleted once the query has ended, so the table does not
  // change under its own scan.
  std::vector<std::string> gone;
  {
    Statement q(Prepare("SELECT registration FROM seen_values"));
    while (q.Row()) {
      std::string name = q.ColText(0);
      if (!registered.count(name)) gone.push_back(name);
    }
  }
  for (const std::string& name : gone)
    if (!Statement(Prepare("DELETE FROM seen_values WHERE registration = ?")).Text(1, name).Done())
      return false;
  return true;
}

bool Store::EnsureClaims() {
  std::lock_guard lock(mutex_);
  return Exec(kClaimsTable);
}

// Takes a queued start off the queue as a claim; a pid of 0 is one not made
// yet (NULL, as Claims reads it). The caller holds the lock and a transaction.
bool Store::TakeQueued(const QueuedStart& q, std::int64_t pid, std::int64_t* claim) {
  // Without a deleted row there is no claim: another process took the start first, and inserting
  // anyway would run it twice.
  if (!Statement(Prepare("DELETE FROM start_queue WHERE id = ?")).Int(1, q.id).Done() ||
      sqlite3_changes(db_) != 1)
    return false;
  Statement insert(Prepare("INSERT INTO claims(app, command_line, queued_ms, pid) VALUES(?, ?, ?, ?)"));
  insert.Text(1, q.app).Text(2, q.commandLine).Int(3, q.queued);
  // A stored 0 would read the same in Claims, but RequeueClaim looks for NULL and would refuse to
  // put the start back.
  if (pid != 0) insert.Int(4, pid);
  else insert.Null(4);
  if (!insert.Done()) return false;
  *claim = sqlite3_last_insert_rowid(db_);
  return true;
}

bool Store::ClaimQueuedStart(const QueuedStart& q, std::int64_t* claim) {
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  // Each step runs only if the one before it succeeded. claim is filled before the commit, so its
  // value counts only when the result is true.
  return t.ok() && TakeQueued(q, 0, claim) && t.Commit();
}

// For a process that is already running: the queue row, the claim with its pid and the journal
// line change in one commit, with no moment at which the claim stands without a pid.
bool Store::ClaimQueuedStarted(const QueuedStart& q, std::int64_t pid, LocalMs at,
                               std::string_view line, std::int64_t* claim) {
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  return t.ok() && TakeQueued(q, pid, claim) && InsertJournal(at, line) && t.Commit();
}

bool Store::ClaimTimedStart(std::string_view app, LocalMs at, std::string_view commandLine,
                            std::int64_t* claim) {
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  if (!t.ok()) return false;
  // The time must match as well as the app. If the timer was read as 1000 and the program has
  // since moved it to 5000, nothing is deleted, the claim fails and the new time stays.
  if (!Statement(Prepare("DELETE FROM timed_starts WHERE app = ? AND at_ms = ?"))
           .Text(1, app)
           .Int(2, at)
           .Done() ||
      sqlite3_changes(db_) != 1)
    return false;
  // The due time goes in as queued_ms. A claim put back later therefore lands in the start queue
  // with that time, not among the timed starts again.
  if (!Statement(Prepare("INSERT INTO claims(app, command_line, queued_ms) VALUES(?, ?, ?)"))
           .Text(1, app)
           .Text(2, commandLine)
           .Int(3, at)
           .Done())
    return false;
  *claim = sqlite3_last_insert_rowid(db_);
  return t.Commit();
}

bool Store::ClaimOwnStart(std::string_view app, std::string_view commandLine, LocalMs at,
                          std::string_view line, std::int64_t* claim) {
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  if (!t.ok()) return false;
  // Nothing is taken off a queue here. The pid stored is this process's own, negated: process 4321
  // writes -4321, which is neither NULL nor a started program's pid. ClaimStarted can replace it
  // later; RequeueClaim will not take such a claim, RetryClaim will.
  if (!Statement(Prepare("INSERT INTO claims(app, command_line, queued_ms, pid) VALUES(?, ?, ?, ?)"))
           .Text(1, app)
           .Text(2, commandLine)
           .Int(3, at)
           .Int(4, -static_cast<std::int64_t>(getpid()))
           .Done())
    return false;
  *claim = sqlite3_last_insert_rowid(db_);
  if (!InsertJournal(at, line)) return false;
  return t.Commit();
}

bool Store::ClaimStarted(std::int64_t claim, std::int64_t pid, LocalMs at, std::string_view line) {
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  if (!t.ok()) return false;
  // A claim that is gone changes no row, and the method stops before the journal line, so no start
  // is journalled for it.
  if (!Statement(Prepare("UPDATE claims SET pid = ? WHERE id = ?")).Int(1, pid).Int(2, claim).Done() ||
      sqlite3_changes(db_) != 1)
    return false;
  if (!InsertJournal(at, line)) return false;
  return t.Commit();
}

bool Store::EndClaim(std::int64_t claim, LocalMs at, std::string_view line) {
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  if (!t.ok()) return false;
  // The count of deleted rows is not looked at: ending a claim that is already gone still writes
  // the line and succeeds.
  if (!Statement(Prepare("DELETE FROM claims WHERE id = ?")).Int(1, claim).Done()) return false;
  if (!InsertJournal(at, line)) return false;
  return t.Commit();
}

// Puts back a start that was not made. A claim with any pid, a negative one included, matches no
// row, so the result is false and the claim stays. The queue row gets a new id but keeps its first
// queued_ms.
bool Store::RequeueClaim(std::int64_t claim) {
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  if (!t.ok()) return false;
  // The copy comes before the delete because it reads the claim's own row; the transaction keeps
  // the start from being in both tables or in neither.
  if (!Statement(Prepare("INSERT INTO start_queue(app, command_line, queued_ms)"
                         " SELECT app, command_line, queued_ms FROM claims WHERE id = ? AND pid IS NULL"))
           .Int(1, claim)
           .Done() ||
      sqlite3_changes(db_) != 1)
    return false;
  if (!Statement(Prepare("DELETE FROM claims WHERE id = ?")).Int(1, claim).Done()) return false;
  return t.Commit();
}

// Unlike RequeueClaim, this takes a claim whatever its pid, so a start already made can be queued
// again, and the journal line is committed with the move.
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

std::vector<Store::Claim> Store::Claims() {
  std::lock_guard lock(mutex_);
  std::vector<Claim> out;
  // NULL, a start not made yet, is given as 0; negative pids from ClaimOwnStart come through as
  // they are.
  Statement q(Prepare("SELECT id, app, command_line, queued_ms, coalesce(pid, 0) FROM claims ORDER BY id"));
  while (q.Row()) out.push_back({q.ColInt(0), q.ColText(1), q.ColText(2), q.ColInt(3), q.ColInt(4)});
  return out;
}

// journalAfter is the last journal id the caller has seen: 41 gives the lines from 42 on. Timers
// and queued starts are given whole every time.
bool Store::LookForService(std::int64_t journalAfter, ServiceLook* out) {
  std::lock_guard lock(mutex_);
  *out = ServiceLook();
  // One read transaction and one statement for what would be four: the
  // service looks after every commit of any process. Sorted here: SQLite's
  // sorter would cost more than the rest of the statement.
  Statement q(Prepare(
      "SELECT 0, value, NULL, NULL, NULL FROM meta WHERE name = 'clock_offset_ms'"
      " UNION ALL SELECT 1, at_ms, app, NULL, NULL FROM timed_starts"
      " UNION ALL SELECT 2, id, app, command_line, queued_ms FROM start_queue"
      " UNION ALL SELECT 3, id, text, NULL, NULL FROM journal WHERE id > ?"));
  q.Int(1, journalAfter);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    // The first column says which table a row came from, and with it what the other four mean;
    // those a table does not need are NULL. With no clock_offset_ms row the field keeps its
    // default.
    switch (q.ColInt(0)) {
      case 0: out->clockOffsetMs = q.ColInt(1); break;
      case 1: out->timedStarts.push_back({q.ColText(2), q.ColInt(1)}); break;
      case 2: out->queued.push_back({q.ColInt(1), q.ColText(2), q.ColText(3), q.ColInt(4)}); break;
      default: out->journal.emplace_back(q.ColInt(1), q.ColText(2)); break;
    }
  }
  // The same order as TimedStarts: the earliest first, and by app for equal times.
  std::sort(out->timedStarts.begin(), out->timedStarts.end(),
            [](const TimedStart& a, const TimedStart& b) {
              return a.at != b.at ? a.at < b.at : a.app < b.app;
            });
  std::sort(out->queued.begin(), out->queued.end(),
            [](const QueuedStart& a, const QueuedStart& b) { return a.id < b.id; });
  // Pairs compare by their first member, so the lines end up in the order of their ids.
  std::sort(out->journal.begin(), out->journal.end());
  // The loop also ends on an error; out then holds only the rows read up to it, and false says not
  // to rely on them.
  return rc == SQLITE_DONE;
}

// Like ClaimTimedStart, it matches the time too, so a timer moved since it was read is left alone.
// No claim is written, so RequeueClaim and RetryClaim have nothing to bring this start back from.
bool Store::TakeTimedStart(std::string_view app, LocalMs at) {
  std::lock_guard lock(mutex_);
  Statement s(Prepare("DELETE FROM timed_starts WHERE app = ? AND at_ms = ?"));
  if (!s.Text(1, app).Int(2, at).Done()) return false;
  return sqlite3_changes(db_) == 1;
}

}  // namespace zrv::host
