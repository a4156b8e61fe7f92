// Keys and values of the registry.
#include "shared/posix/store/internal.h"

#include <locale.h>
#include <algorithm>
#include <wctype.h>

namespace zrv::host {

using namespace store_detail;

char16_t store_detail::FoldWide(char16_t c) {
  // The C library's Unicode case table; surrogates stay as they are, and so
  // do the letters whose upper case is ASCII (DOTLESS I, LONG S), as in Win32.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  wint_t up = c;
  if (utf8 && (c < 0xD800 || c > 0xDFFF)) {
    wint_t u = towupper_l(c, utf8);
    if (u >= 0x80 && u <= 0xFFFF) up = u;
  } else if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
    up = c - 0x20;
  }
  if (up >= 0xC0 && up <= 0xDE && up != 0xD7) up += 0x20;
  return static_cast<char16_t>(up);
}

std::u16string FoldName(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = FoldChar(c);
  return out;
}

bool NormalizeKeyPath(std::u16string_view subKey, std::u16string* folded) {
  if (!subKey.empty() && subKey[0] == u'\\') subKey.remove_prefix(1);
  if (!subKey.empty()) {
    if (subKey.front() == u'\\' || subKey.back() == u'\\' ||
        subKey.find(u"\\\\") != std::u16string_view::npos)
      return false;
    // Win32's longest key name.
    for (std::size_t i = 0, end; i <= subKey.size(); i = end + 1) {
      end = std::min(subKey.find(u'\\', i), subKey.size());
      if (end - i > 255) return false;
    }
  }
  *folded = FoldName(subKey);
  return true;
}

// --- Keys ---

void Store::NotePlace(std::int64_t id, DWORD hive, std::u16string_view foldedPath) {
  KeyPlace& p = places_[id];
  p.hive = hive;
  const Blob16 path(foldedPath, false);
  p.path.assign(path.data(), path.size());
}

const Store::KeyPlace* Store::PlaceOf(std::int64_t id) {
  if (auto it = places_.find(id); it != places_.end()) return &it->second;
  Statement q(Prepare("SELECT hive, path FROM keys WHERE id = ?"));
  if (!q.Int(1, id).Row()) return nullptr;
  KeyPlace& p = places_[id];
  p.hive = static_cast<DWORD>(q.ColInt(0));
  const auto* b = static_cast<const char*>(sqlite3_column_blob(q.s, 1));
  p.path.assign(b ? b : "", b ? sqlite3_column_bytes(q.s, 1) : 0);
  return &p;
}

std::optional<std::int64_t> Store::FindKey(DWORD hive, std::u16string_view foldedPath) {
  std::lock_guard lock(mutex_);
  Statement q(Prepare("SELECT id FROM keys WHERE hive = ? AND path = ?"));
  if (!q.Int(1, hive).Name(2, foldedPath).Row()) return std::nullopt;
  NotePlace(q.ColInt(0), hive, foldedPath);
  return q.ColInt(0);
}

std::optional<std::int64_t> Store::CreateKey(DWORD hive, std::u16string_view path) {
  std::u16string folded;
  if (!NormalizeKeyPath(path, &folded)) return std::nullopt;
  if (!path.empty() && path[0] == u'\\') path.remove_prefix(1);
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  if (!t.ok()) return std::nullopt;
  // Ids are never used twice, not even after the key with the highest one is
  // deleted (see DeleteKey): a handle to a deleted key must not reach a new one.
  const char* insert =
      "INSERT OR IGNORE INTO keys(id, hive, path, name) VALUES(1 + max("
      "coalesce((SELECT max(id) FROM keys), 0),"
      " coalesce((SELECT value FROM meta WHERE name = 'key_high'), 0)), ?, ?, ?)";
  // The hive itself (for a hive the store was made without), every prefix
  // ending at a separator, and the whole path, is a key.
  if (path.empty() &&
      !Statement(Prepare(insert)).Int(1, hive).Name(2, u"").Name(3, u"").Done())
    return std::nullopt;
  for (std::size_t start = 0; !path.empty() && start <= path.size();) {
    std::size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (!Statement(Prepare(insert))
             .Int(1, hive)
             .Name(2, std::u16string_view(folded).substr(0, end))
             .Name(3, path.substr(start, end - start))
             .Done())
      return std::nullopt;
    start = end + 1;
  }
  std::optional<std::int64_t> id;
  {
    Statement q(Prepare("SELECT id FROM keys WHERE hive = ? AND path = ?"));
    if (q.Int(1, hive).Name(2, folded).Row()) id = q.ColInt(0);
  }
  if (!id || !t.Commit()) return std::nullopt;
  NotePlace(*id, hive, folded);
  return id;
}

bool Store::DeleteKey(DWORD hive, std::u16string_view foldedPath) {
  if (foldedPath.empty()) return false;
  std::u16string lo(foldedPath), hi(foldedPath);
  lo += u'\\';
  hi += u']';  // the code unit after "\": [lo, hi) holds exactly the keys below
  std::lock_guard lock(mutex_);
  ZRV_TXN(t);
  if (!t.ok()) return false;
  if (!Exec("INSERT INTO meta(name, value) SELECT 'key_high', max(id) FROM keys WHERE true"
            " ON CONFLICT(name) DO UPDATE SET value = max(value, excluded.value)"))
    return false;
  Statement d(Prepare(
      "DELETE FROM keys WHERE hive = ?1 AND (path = ?2 OR (path >= ?3 AND path < ?4))"));
  if (!d.Int(1, hive).Name(2, foldedPath).Name(3, lo).Name(4, hi).Done()) return false;
  return sqlite3_changes(db_) > 0 && t.Commit();
}

std::vector<KeyName> Store::Keys(DWORD hive) {
  std::lock_guard lock(mutex_);
  std::vector<KeyName> out;
  Statement q(Prepare("SELECT path, name FROM keys WHERE hive = ? AND path != x''"));
  q.Int(1, hive);
  while (q.Row()) out.push_back({q.ColName(0), q.ColName(1)});
  return out;
}

std::vector<Store::KeyRow> Store::KeysBelow(DWORD hive, std::u16string_view foldedPath) {
  std::lock_guard lock(mutex_);
  std::vector<KeyRow> out;
  auto read = [&](Statement& q) {
    while (q.Row()) out.push_back({q.ColInt(0), q.ColName(1), q.ColName(2)});
  };
  if (foldedPath.empty()) {
    Statement q(Prepare("SELECT id, path, name FROM keys WHERE hive = ? AND path != x''"));
    q.Int(1, hive);
    read(q);
    return out;
  }
  // Paths are big-endian UTF-16, compared code unit by code unit: those
  // beginning with "PATH\" lie from there up to "PATH]" (the unit after "\").
  std::u16string from = std::u16string(foldedPath) + u'\\', to = from;
  to.back() = u'\\' + 1;
  Statement q(Prepare("SELECT id, path, name FROM keys WHERE hive = ? AND path >= ? AND path < ?"));
  q.Int(1, hive).Name(2, from).Name(3, to);
  read(q);
  return out;
}

bool Store::Batch(const std::function<bool()>& body) {
  std::lock_guard lock(mutex_);
  EndHeld();
  if (!sqlite3_get_autocommit(db_)) return false;  // batches do not nest
  if (!Exec("BEGIN IMMEDIATE")) return false;
  if (body() && Exec("COMMIT")) return true;
  Undo("ROLLBACK");
  return false;
}

bool Store::KeyExists(std::int64_t key) {
  std::lock_guard lock(mutex_);
  return Statement(Prepare("SELECT 1 FROM keys WHERE id = ?")).Int(1, key).Row();
}

// --- Values ---

// One text for the query and the write's read: the cache knows a statement
// by its text's address.
constexpr const char* kReadValue = "SELECT type, data FROM reg_values WHERE key = ? AND folded = ?";

std::optional<StoredValue> Store::GetValue(std::int64_t key, std::u16string_view name) {
  std::lock_guard lock(mutex_);
  Statement q(Prepare("SELECT name, type, data FROM reg_values WHERE key = ? AND folded = ?"));
  if (!q.Int(1, key).Name(2, name, true).Row()) return std::nullopt;
  return StoredValue{q.ColName(0), static_cast<DWORD>(q.ColInt(1)), q.ColBytes(2)};
}

bool Store::ReadValue(std::int64_t key, std::u16string_view name, DWORD* type,
                      std::vector<BYTE>* data) {
  std::lock_guard lock(mutex_);
  Statement q(Prepare(kReadValue));
  if (!q.Int(1, key).Name(2, name, true).Row()) return false;
  *type = static_cast<DWORD>(q.ColInt(0));
  const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(q.s, 1));
  data->assign(p, p + (p ? sqlite3_column_bytes(q.s, 1) : 0));
  return true;
}

WriteResult Store::SetValue(std::int64_t key, std::u16string_view name, DWORD type,
                            std::span<const BYTE> data, const std::function<LocalMs()>& now) {
  std::lock_guard lock(mutex_);
  WriteResult r = WriteValue(key, name, type, data, now);
  CheckpointIfDue();
  return r;
}

WriteResult Store::WriteValue(std::int64_t key, std::u16string_view name, DWORD type,
                              std::span<const BYTE> data, const std::function<LocalMs()>& now) {
  // The value's read and its write are one transaction: a held read's, one
  // begun here, the read statement's own (kept open, not reset, until the
  // write is done), or the caller's (a Batch). The same type and bytes again
  // is a read, not a write: no write lock, no WAL frame, no start. A stopped
  // registration goes first, in a transaction of its own.
  ApplyStop();
  OwnTransaction own(this);
  const Blob16 folded(name, true), spelled(name, false);
  if (held_ && sqlite3_get_autocommit(db_)) held_ = false;
  const bool outer = !held_ && !sqlite3_get_autocommit(db_);
  // Unknown only for a key gone before this connection met it: then no row
  // is found, and the value's insert fails.
  const KeyPlace* place = PlaceOf(key);
  bool immediate = false, mayBeBare = true;
  for (;;) {
    bool fromHold = false, headerKnown = false;
    // No transaction begun: the read statement's serves, and a write that
    // is one statement commits by itself.
    bool bare = false;
    std::uint32_t header[12];
    if (!outer) {
      if (held_ && !immediate && HeldIsCurrent()) {
        fromHold = true;
        held_ = false;
      } else {
        EndHeld();
        // Taken before the transaction's view, so that a read-only end can hold it.
        headerKnown = holdReads_ && !immediate && ReadWalHeader(header);
        bare = mayBeBare && !holdReads_ && !immediate;
        if (!bare && !Exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN")) return WriteResult::kFailed;
      }
    }
    auto undo = [&] {
      if (!outer) Undo("ROLLBACK");
    };
    // The query's own statement: a tool prepares it anyway.
    Statement q(Prepare(kReadValue));
    int rc = q.Int(1, key).Kept(2, folded.data(), folded.size()).Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      undo();
      return WriteResult::kFailed;
    }
    const bool found = rc == SQLITE_ROW;
    // A read that found nothing has ended its transaction already.
    if (bare && !found) {
      mayBeBare = false;
      continue;
    }
    if (found && q.ColInt(0) == type && sqlite3_column_type(q.s, 1) == SQLITE_BLOB &&
        static_cast<std::size_t>(sqlite3_column_bytes(q.s, 1)) == data.size() &&
        (data.empty() || std::memcmp(sqlite3_column_blob(q.s, 1), data.data(), data.size()) == 0)) {
      if (outer || bare) return WriteResult::kUnchanged;
      if (fromHold || headerKnown) {
        // Nothing written: the transaction goes on as the held read.
        if (!fromHold) std::memcpy(heldHeader_, header, sizeof header);
        held_ = true;
      } else {
        Exec("COMMIT");
      }
      return WriteResult::kUnchanged;
    }
    const bool aligned = !outer && AlignKnown();
    // Every application watching the value, with the registration's name as
    // its command line, is queued in this transaction (version 1: its
    // triggers do it): looked for unless this connection knows there is none.
    std::vector<std::pair<std::string, std::string>> watchers;
    std::string unwatched;
    if (version_ >= 2) {
      unwatched.resize(sizeof key);
      std::memcpy(unwatched.data(), &key, sizeof key);
      unwatched.append(folded.data(), folded.size());
      if (!aligned || !unwatched_.contains(unwatched)) {
        // In the order of the registrations' names, sorted here: an ORDER BY
        // costs a start more to prepare than the few rows to sort.
        Statement w(Prepare("SELECT app, name FROM notifications WHERE hive = ? AND"
                            " key_folded = ? AND value_folded = ?"));
        if (place) w.Int(1, place->hive).Kept(2, place->path.data(), place->path.size());
        w.Kept(3, folded.data(), folded.size());
        while ((rc = w.Step()) == SQLITE_ROW) watchers.emplace_back(w.ColText(0), w.ColText(1));
        if (rc != SQLITE_DONE) {
          undo();
          return WriteResult::kFailed;
        }
        std::sort(watchers.begin(), watchers.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
        if (watchers.empty() && aligned) {
          if (unwatched_.size() >= 256) unwatched_.clear();
          unwatched_.insert(unwatched);
        }
      }
    }
    // Queued starts go in with the write: a transaction is begun around the
    // read, which stays open meanwhile.
    if (bare && !watchers.empty()) {
      if (!Exec("BEGIN")) return WriteResult::kFailed;
      bare = false;
    }
    // The stamp: the caller's clock, or the device clock's, whose offset is
    // read again only when a commit of any connection may have moved it.
    LocalMs stamp;
    if (now) {
      stamp = now();
    } else {
      Clock c;
      if (!(aligned && offsetKnown_) && !ReadClock(&c)) {
        undo();
        return WriteResult::kFailed;
      }
      stamp = HostLocalNowMs() + (aligned && offsetKnown_ ? offsetMs_ : c.offsetMs);
    }
    bool noKey = false;
    {
      // An existing value keeps the spelling it was first written with. The
      // read above, in this transaction, says which of the two it is: an
      // upsert would look for the row twice.
      Statement w(Prepare(found ? "UPDATE reg_values SET type = ?4, data = ?5, written_ms = ?6"
                                  " WHERE key = ?1 AND folded = ?2"
                                : "INSERT INTO reg_values(key, folded, name, type, data, written_ms)"
                                  " VALUES(?1, ?2, ?3, ?4, ?5, ?6)"));
      w.Int(1, key).Kept(2, folded.data(), folded.size());
      if (!found) w.Kept(3, spelled.data(), spelled.size());
      rc = w.Int(4, type).Kept(5, data.data(), data.size()).Int(6, stamp).Step();
      noKey = rc != SQLITE_DONE && sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_FOREIGNKEY;
    }
    for (const auto& [app, registration] : watchers) {
      if (rc != SQLITE_DONE) break;
      rc = Statement(Prepare("INSERT INTO start_queue(app, command_line, queued_ms) VALUES(?, ?, ?)"))
               .Text(1, app)
               .Text(2, registration)
               .Int(3, stamp)
               .Step();
    }
    if (rc == SQLITE_DONE) {
      if (outer) return WriteResult::kChanged;
      if (bare || Exec("COMMIT")) {
        // This commit moved the version by its own write alone: what was
        // known before it still holds.
        std::uint32_t after;
        if (aligned && DataVersionOf(&after)) knownVersion_ = after;
        return WriteResult::kChanged;
      }
      undo();
      return WriteResult::kFailed;
    }
    undo();
    if (noKey) return WriteResult::kNoKey;
    // A read transaction that another writer holds the lock against, or
    // whose view another commit has passed, cannot become a write: again,
    // waiting for the write lock first.
    if (outer || immediate || (rc & 0xFF) != SQLITE_BUSY) return WriteResult::kFailed;
    immediate = true;
  }
}

bool Store::DeleteValue(std::int64_t key, std::u16string_view name) {
  std::lock_guard lock(mutex_);
  if (!Statement(Prepare("DELETE FROM reg_values WHERE key = ? AND folded = ?"))
           .Int(1, key)
           .Name(2, FoldName(name))
           .Done())
    return false;
  return sqlite3_changes(db_) > 0;
}

std::vector<StoredValue> Store::ListValues(std::int64_t key) {
  std::lock_guard lock(mutex_);
  std::vector<StoredValue> out;
  Statement q(Prepare("SELECT name, type, data FROM reg_values WHERE key = ? ORDER BY folded"));
  q.Int(1, key);
  while (q.Row()) out.push_back({q.ColName(0), static_cast<DWORD>(q.ColInt(1)), q.ColBytes(2)});
  return out;
}

std::vector<std::pair<StoredValue, LocalMs>> Store::ValuesWrittenSince(std::int64_t key,
                                                                       LocalMs since) {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<StoredValue, LocalMs>> out;
  Statement q(Prepare("SELECT name, type, data, written_ms FROM reg_values"
                      " WHERE key = ? AND written_ms >= ? ORDER BY folded"));
  q.Int(1, key).Int(2, since);
  while (q.Row())
    out.emplace_back(StoredValue{q.ColName(0), static_cast<DWORD>(q.ColInt(1)), q.ColBytes(2)},
                     q.ColInt(3));
  return out;
}

}  // namespace zrv::host
