// The floor a whole start is measured against: a process that opens a
// device's store with SQLite, runs one keyed read and exits. Nothing of ours
// is linked in. Closing does not checkpoint, so the floor leaves the device as
// it found it and pays for nothing but opening and the read.
//
//   zrv_start_floor D/device.db
#include <sqlite3.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zrv_start_floor DATABASE\n");
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "zrv_start_floor: %s\n", db ? sqlite3_errmsg(db) : argv[1]);
    return 2;
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(db, 8000);
  sqlite3_stmt* q = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE name = 'boot_ms'", -1, &q, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(q);
  sqlite3_finalize(q);
  sqlite3_close(db);
  return rc == SQLITE_ROW ? 0 : 1;
}
