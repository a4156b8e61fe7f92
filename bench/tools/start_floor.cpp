// The floors a whole start is measured against, linked statically as the
// tools are, with nothing of ours linked in. Each opens a device's store with
// SQLite and exits; closing does not checkpoint.
//
//   zrv_start_floor D/device.db
//       one keyed read: the least a start of any program that reads the
//       store pays (it leaves the device as it found it);
//   zrv_start_floor D/device.db READS WRITES
//       what a start's work costs SQLite itself: READS keyed reads of the
//       registry's values and WRITES changed values (in a key of its own,
//       HKCU\ZrvFloor, so that no tool reads them), in one write transaction,
//       each statement prepared once; each write looks for its watchers, as
//       a registry write does where no trigger does it for it.
#include <sqlite3.h>

#include "store_text.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int Fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "zrv_start_floor: %s: %s\n", what, db ? sqlite3_errmsg(db) : "no database");
  sqlite3_close(db);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: zrv_start_floor DATABASE [READS WRITES]\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    return Fail(db, argv[1]);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(db, 8000);
  if (argc == 2) {
    sqlite3_stmt* q = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE name = 'boot_ms'", -1, &q, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(q);
    sqlite3_finalize(q);
    sqlite3_close(db);
    return rc == SQLITE_ROW ? 0 : 1;
  }
  const int reads = std::atoi(argv[2]), writes = std::atoi(argv[3]);
  // The store's own settings, as a tool's start sets them.
  sqlite3_exec(db, "PRAGMA wal_autocheckpoint=128; PRAGMA journal_size_limit=262144;"
               " PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return Fail(db, "BEGIN");
  // The names to read: the registry's own values, in turn.
  std::vector<std::pair<sqlite3_int64, std::string>> names;
  sqlite3_stmt* list = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT key, folded FROM reg_values LIMIT ?", -1, &list, nullptr) !=
      SQLITE_OK)
    return Fail(db, "list");
  sqlite3_bind_int(list, 1, reads);
  while (sqlite3_step(list) == SQLITE_ROW)
    names.emplace_back(sqlite3_column_int64(list, 0),
                       std::string(static_cast<const char*>(sqlite3_column_blob(list, 1)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(list, 1))));
  sqlite3_finalize(list);
  if (names.empty()) return Fail(db, "no values to read");
  sqlite3_stmt* read = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT type, data FROM reg_values WHERE key = ? AND folded = ?", -1,
                         &read, nullptr) != SQLITE_OK)
    return Fail(db, "read");
  for (int i = 0; i < reads; ++i) {
    const auto& [key, folded] = names[static_cast<std::size_t>(i) % names.size()];
    sqlite3_bind_int64(read, 1, key);
    sqlite3_bind_blob(read, 2, folded.data(), static_cast<int>(folded.size()), SQLITE_STATIC);
    if (sqlite3_step(read) != SQLITE_ROW) return Fail(db, "a read found nothing");
    sqlite3_reset(read);
  }
  sqlite3_finalize(read);
  const std::string path = Utf16("zrvfloor");
  // Its key, made by the first run (a key the device has not: no tool reads it).
  sqlite3_stmt* key = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO keys(hive, path, name) VALUES(?1, ?2, ?2)",
                         -1, &key, nullptr) != SQLITE_OK)
    return Fail(db, "key");
  sqlite3_bind_int64(key, 1, 0x80000001LL);  // HKEY_CURRENT_USER
  sqlite3_bind_blob(key, 2, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
  if (sqlite3_step(key) != SQLITE_DONE) return Fail(db, "key");
  sqlite3_finalize(key);
  if (sqlite3_prepare_v2(db, "SELECT id FROM keys WHERE hive = ?1 AND path = ?2", -1, &key,
                         nullptr) != SQLITE_OK)
    return Fail(db, "key");
  sqlite3_bind_int64(key, 1, 0x80000001LL);
  sqlite3_bind_blob(key, 2, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
  if (sqlite3_step(key) != SQLITE_ROW) return Fail(db, "key");
  sqlite3_int64 id = sqlite3_column_int64(key, 0);
  sqlite3_finalize(key);
  sqlite3_stmt* write = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO reg_values(key, folded, name, type, data, written_ms)"
                         " VALUES(?1, ?2, ?2, 3, ?3, 0) ON CONFLICT(key, folded) DO UPDATE SET"
                         " data = excluded.data", -1, &write, nullptr) != SQLITE_OK)
    return Fail(db, "write");
  // Stores of version 1 have triggers look for the watchers in the write.
  sqlite3_stmt* version = nullptr;
  bool triggers = true;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr) == SQLITE_OK &&
      sqlite3_step(version) == SQLITE_ROW)
    triggers = sqlite3_column_int(version, 0) < 2;
  sqlite3_finalize(version);
  sqlite3_stmt* watchers = nullptr;
  if (!triggers &&
      sqlite3_prepare_v2(db, "SELECT n.app, n.name FROM notifications n JOIN keys k"
                         " ON k.hive = n.hive AND k.path = n.key_folded"
                         " WHERE k.id = ? AND n.value_folded = ? ORDER BY n.name", -1, &watchers,
                         nullptr) != SQLITE_OK)
    return Fail(db, "watchers");
  // A new number each time, so that every write changes its value.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  sqlite3_int64 stamp = static_cast<sqlite3_int64>(now.tv_sec) * 1000000000 + now.tv_nsec;
  for (int i = 0; i < writes; ++i) {
    std::string name = Utf16("v" + std::to_string(i));
    sqlite3_bind_int64(write, 1, id);
    sqlite3_bind_blob(write, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_int64 data = stamp + i;
    sqlite3_bind_blob(write, 3, &data, sizeof data, SQLITE_TRANSIENT);
    if (sqlite3_step(write) != SQLITE_DONE) return Fail(db, "a write failed");
    sqlite3_reset(write);
    if (watchers) {
      sqlite3_bind_int64(watchers, 1, id);
      sqlite3_bind_blob(watchers, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      while (sqlite3_step(watchers) == SQLITE_ROW) {
      }
      sqlite3_reset(watchers);
    }
  }
  sqlite3_finalize(watchers);
  sqlite3_finalize(write);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(db, "COMMIT");
  sqlite3_close(db);
  return 0;
}
