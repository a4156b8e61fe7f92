// Makes a device large for the benchmarks: N registrations of notifications
// or N values, in a key of their own (HKCU\ZrvFill) that no tool reads or
// writes, in one transaction.
//
//   zrv_fill D/device.db registrations|values N
#include <sqlite3.h>

#include "store_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The reset readies the statement for the next row and leaves its bindings in place. A statement
// that returns a row counts as failed, as only SQLITE_DONE passes.
bool Step(sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  return rc == SQLITE_DONE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[2], "registrations") != 0 && std::strcmp(argv[2], "values") != 0)) {
    std::fprintf(stderr, "usage: zrv_fill DATABASE registrations|values N\n");
    return 2;
  }
  const bool values = std::strcmp(argv[2], "values") == 0;
  // Text that is no number gives 0, and then the loop adds no rows.
  const int n = std::atoi(argv[3]);
  // As a 64-bit value it is bound as positive 2147483649; a 32-bit int would make it negative.
  const long long hkcu = 0x80000001LL;
  sqlite3* db = nullptr;
  sqlite3_stmt* s = nullptr;
  const std::string key = Utf16("zrvfill"), name = Utf16("ZrvFill");
  // Without SQLITE_OPEN_CREATE a mistyped path fails instead of making an empty database. BEGIN
  // IMMEDIATE takes the write lock here, so another writer is met before any row is written.
  bool ok = sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (ok && values) {
    ok = sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO keys(hive, path, name) VALUES(?, ?, ?)", -1,
                            &s, nullptr) == SQLITE_OK;
    if (ok) {
      sqlite3_bind_int64(s, 1, hkcu);
      sqlite3_bind_blob(s, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
      sqlite3_bind_blob(s, 3, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      ok = Step(s);
    }
    sqlite3_finalize(s);
    // The key's id is looked up by hive and path for each value, so the key row has to be inserted
    // first.
    ok = ok && sqlite3_prepare_v2(db,
                                  "INSERT OR REPLACE INTO reg_values(key, folded, name, type, data, written_ms)"
                                  " SELECT id, ?1, ?2, 4, ?3, 0 FROM keys WHERE hive = ?4 AND path = ?5",
                                  -1, &s, nullptr) == SQLITE_OK;
  } else if (ok) {
    // Shares its parameter numbers with the statement for values, so one loop can bind both. It
    // has no ?3, but its highest number is 7, so binding 3 is still allowed.
    ok = sqlite3_prepare_v2(db,
                            "INSERT OR REPLACE INTO notifications(name, hive, sub_key, value, app,"
                            " key_folded, value_folded) VALUES(?6, ?4, ?7, ?2, '\\windows\\zrvwatch.exe', ?5, ?1)",
                            -1, &s, nullptr) == SQLITE_OK;
  }
  for (int i = 0; ok && i < n; ++i) {
    // For i = 12 the folded name is "v12", the spelled one "V12" and the registration "ZrvFill12".
    std::string v = "v" + std::to_string(i), folded = Utf16(v), spelled = Utf16("V" + std::to_string(i));
    std::string registration = "ZrvFill" + std::to_string(i);
    int data = i;
    // SQLite copies these because the strings end with each pass while the bindings outlast it;
    // key and name live until the end of main and need no copy.
    sqlite3_bind_blob(s, 1, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, spelled.data(), static_cast<int>(spelled.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 3, &data, sizeof data, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, hkcu);
    sqlite3_bind_blob(s, 5, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    // The statement for values stops at ?5, so 6 and 7 would be out of range there.
    if (!values) {
      sqlite3_bind_text(s, 6, registration.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(s, 7, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    }
    ok = Step(s);
  }
  sqlite3_finalize(s);
  // After a row fails in the loop, COMMIT is skipped and closing the database rolls the whole fill
  // back.
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) std::fprintf(stderr, "zrv_fill: %s: %s\n", argv[1], db ? sqlite3_errmsg(db) : "no database");
  sqlite3_close(db);
  return ok ? 0 : 1;
}
