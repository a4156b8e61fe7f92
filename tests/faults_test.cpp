// Faults of the host device's files, on real processes: a store that is
// damaged, truncated or not a device's, a device the user may only read, and
// commands that fail half way.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/posix/registry.h"
#include "shared/posix/store.h"
#include "shared/text.h"
#include "tests/host_device.h"

namespace {

namespace fs = std::filesystem;
using zrv::test::ReadFile;
using zrv::test::RunResult;
using zrv::test::kState;

bool Sql(const std::string& db, const char* sql) {
  sqlite3* raw = nullptr;
  bool ok = sqlite3_open(db.c_str(), &raw) == SQLITE_OK &&
            sqlite3_exec(raw, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(raw);
  return ok;
}

// Overwrites the root page of `table` (the whole table when it is small).
void SpoilTable(const std::string& db, const char* table) {
  int page = 0;
  sqlite3* raw = nullptr;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_open(db.c_str(), &raw) == SQLITE_OK &&
      sqlite3_prepare_v2(raw, "SELECT rootpage FROM sqlite_master WHERE name = ?", -1, &q,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_text(q, 1, table, -1, SQLITE_STATIC);
    if (sqlite3_step(q) == SQLITE_ROW) page = sqlite3_column_int(q, 0);
  }
  sqlite3_finalize(q);
  sqlite3_close(raw);
  ASSERT_GT(page, 1);
  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(page - 1) * 1024);
  for (int i = 0; i < 1024; ++i) f.put('\x5A');
}

class StoreFaultTest : public zrv::test::FreshDeviceTest {
 protected:
  StoreFaultTest() : FreshDeviceTest("faults") {}
  void SetUp() override {
    FreshDeviceTest::SetUp();
    if (HasFatalFailure()) return;
    // A device that has run: its journal and values fill some pages.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(dev_.Run({"start", "AppRunAtTime"}).code, 0);
  }
  // Folds the WAL into the file, so that the file alone is the store.
  void Checkpoint() {
    ASSERT_TRUE(Sql(db_, "PRAGMA wal_checkpoint(TRUNCATE)"));
    fs::remove(db_ + "-wal");
    fs::remove(db_ + "-shm");
  }
  // The store's three files, byte for byte, and which of them are there.
  std::string Files() {
    std::string out;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::string f = db_ + suffix;
      out += fs::exists(f) ? "[" + ReadFile(f) + "]" : "-";
    }
    return out;
  }
  void Put(const std::string& path, const std::string* bytes) {
    fs::remove(path);
    if (bytes) std::ofstream(path, std::ios::trunc | std::ios::binary) << *bytes;
  }

  const std::string& device_ = dev_.dir();
  std::string db_ = device_ + "/device.db";
};

// Each kind of bad store, with its WAL folded into it, with commits still in
// the WAL (and its index, or without it), against every kind of command and
// a start of the tool; and a sound file whose WAL alone is damaged. A store
// whose header, schema or WAL is bad is refused at opening by every command
// and a start, with a message that says what is wrong, and its three files
// are left byte for byte as they were: none folded, deleted or made. Damage
// in a table's pages is found where it is read: the commands and the start
// that read no damaged page run, every other one is refused, and the store's
// file, its damage included, stays as it was (the WAL's files may be made).
TEST_F(StoreFaultTest, BadStoresAreReportedAndNeverWritten) {
  using Names = std::set<std::string>;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
    const char* said;  // in every message
    bool opens = false;  // the cheap check at opening passes: the damage is in a table's pages
    Names run = {};      // the commands that then read no damaged page
    bool startRuns = false;
  } cases[] = {
      {"0 bytes", [](const std::string& db) { std::ofstream(db, std::ios::trunc); },
       "empty file"},
      {"text", [](const std::string& db) { std::ofstream(db, std::ios::trunc) << "hello\n"; },
       "not an SQLite database"},
      {"another program's database",
       [](const std::string& db) {
         fs::remove(db);
         Sql(db, "CREATE TABLE accounts(id)");
       },
       "another program"},
      {"another program's database in WAL mode",
       [](const std::string& db) {
         fs::remove(db);
         Sql(db, "PRAGMA journal_mode=WAL; CREATE TABLE accounts(id)");
         fs::remove(db + "-wal");
         fs::remove(db + "-shm");
       },
       "another program"},
      {"4 KiB overwritten in the middle",
       [](const std::string& db) {
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(fs::file_size(db) / 2 - 2048));
         std::mt19937 random(14);
         for (int i = 0; i < 4096; ++i) f.put(static_cast<char>(random()));
       },
       "damaged"},
      {"truncated", [](const std::string& db) { fs::resize_file(db, fs::file_size(db) / 2); },
       "damaged"},
      // The tools only add to the journal: a start runs, the commands that
      // read or add a line are refused.
      {"the journal's pages", [](const std::string& db) { SpoilTable(db, "journal"); },
       "damaged", true,
       Names{"reg list", "reg get", "reg set", "reg del", "set radio", "get battery_percent",
             "notifications", "timers", "card add", "tab lock"},
       true},
      // A start reads the registry's values before it writes any, and fails.
      {"the values' pages", [](const std::string& db) { SpoilTable(db, "reg_values"); },
       "damaged", true,
       Names{"journal", "set radio", "get battery_percent", "notifications", "timers", "card add"},
       false},
      {"sound, but its WAL damaged", nullptr, "WAL"},
  };
  enum class Wal { kFolded, kLive, kLiveWithoutIndex };
  const std::vector<std::vector<std::string>> commands = {
      {"journal"},
      {"reg", "list", kState},
      {"reg", "get", kState, "ZRVI.State.Start"},
      {"reg", "set", kState, "ZRVI.State.Start", "dword", "0"},
      {"reg", "del", kState, "ZRVI.State.Start"},
      {"set", "radio", "absent"},
      {"get", "battery_percent"},
      {"notifications"},
      {"timers"},
      {"start", "AppRunAtTime"},
      {"card", "add", "SD Card"},
      {"tab", "lock"},
      {"run", "--timeout", "1s"},
  };
  Checkpoint();
  std::string good = ReadFile(db_);
  // Commits that stay in the WAL: every connection closes without folding it.
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(dev_.Run({"reg", "set", kState, "ZRVI.Probe" + std::to_string(i), "dword",
                        std::to_string(i)}).code, 0);
  std::string goodWal = ReadFile(db_ + "-wal"), goodShm = ReadFile(db_ + "-shm");
  ASSERT_GT(goodWal.size(), 6u * 1024);
  for (const Case& c : cases) {
    for (Wal state : {Wal::kFolded, Wal::kLive, Wal::kLiveWithoutIndex}) {
      if (!c.spoil && state == Wal::kFolded) continue;
      SCOPED_TRACE(std::string(c.name) + (state == Wal::kFolded ? ", WAL folded"
                                          : state == Wal::kLive ? ", commits in the WAL"
                                                                : ", WAL without its -shm"));
      Put(db_, &good);
      std::string wal = goodWal;
      if (!c.spoil) {
        // Four bytes of the second frame's page: the frames after it still
        // hold the later commits.
        for (std::size_t i = 32 + 1048 + 24 + 500; i < 32 + 1048 + 24 + 504; ++i) wal[i] ^= 0x5A;
      }
      Put(db_ + "-wal", state == Wal::kFolded ? nullptr : &wal);
      Put(db_ + "-shm", state == Wal::kLive ? &goodShm : nullptr);
      if (c.spoil) c.spoil(db_);
      std::string before = Files();
      // The commits in the WAL can hide damage to the file: such a store is sound.
      std::string why;
      if (zrv::host::Store::Open(db_, &why, zrv::host::Store::Check::kWhole)) {
        EXPECT_TRUE(Files() == before) << "opening wrote the files";
        continue;
      }
      EXPECT_NE(why.find(c.said), std::string::npos) << why;
      const std::string file = ReadFile(db_);
      for (const auto& args : commands) {
        std::string command = args[0] + (args.size() > 1 ? " " + args[1] : "");
        SCOPED_TRACE(command);
        RunResult r = dev_.Run(args);
        if (c.run.count(command)) {
          EXPECT_EQ(r.code, 0) << r.out << r.err;
          continue;
        }
        // zrvdevice start passes on the exit code of a tool that met the damage.
        bool toolFailed = c.opens && !c.startRuns && command == "start AppRunAtTime";
        EXPECT_EQ(r.code, toolFailed ? 1 : 2) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(device_), std::string::npos) << r.err;
      }
      RunResult tool = dev_.RunTool("zrvwatch.exe", {"AppRunAtTime"});
      if (c.startRuns) {
        EXPECT_EQ(tool.code, 0) << tool.err;
      } else {
        EXPECT_NE(tool.code, 0);
        EXPECT_NE(tool.err.find(c.said), std::string::npos) << tool.err;
      }
      RunResult check = dev_.Run({"check"});
      EXPECT_EQ(check.code, 1) << check.out << check.err;
      EXPECT_NE(check.out.find(c.said), std::string::npos) << check.out;
      if (c.opens) {
        // What ran wrote through the WAL; the damaged file is as it was.
        EXPECT_TRUE(ReadFile(db_) == file) << "the store's file was written";
      } else {
        EXPECT_TRUE(Files() == before) << "the files were written";
      }
    }
  }
  // The sound store again: the check says so.
  Put(db_, &good);
  Put(db_ + "-wal", &goodWal);
  Put(db_ + "-shm", &goodShm);
  RunResult check = dev_.Run({"check"});
  EXPECT_EQ(check.code, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("sound"), std::string::npos) << check.out;
  EXPECT_EQ(dev_.Get(kState, "ZRVI.Probe5"), "5");
}

// The store reads whole at opening, so damage in a page that a command would
// not read is found all the same; past the opening, the registry answers
// ERROR_BADDB rather than "not found", and nothing more is written.
TEST_F(StoreFaultTest, DamageFoundAfterOpeningStopsEveryWrite) {
  Checkpoint();
  std::string error;
  auto store = zrv::host::Store::Open(db_, &error, zrv::host::Store::Check::kSchema);
  ASSERT_TRUE(store) << error;
  zrv::host::Registry reg(*store, [] { return 0; });
  // Damage made under the open store: every page but the schema's goes.
  {
    std::fstream f(db_, std::ios::in | std::ios::out | std::ios::binary);
    for (std::uintmax_t at = 1024; at + 1024 < fs::file_size(db_); at += 1024) {
      f.seekp(static_cast<std::streamoff>(at) + 8);
      for (int i = 0; i < 64; ++i) f.put('\xA5');
    }
  }
  store->Journal();
  zrv::host::StoredValue v;
  zrv::LONG rc = reg.GetValue(zrv::HKEY_CURRENT_USER, u"SOFTWARE\\HTC\\Manila", u"ZRVI.State.Start", &v);
  ASSERT_TRUE(store->Damaged());
  EXPECT_EQ(rc == zrv::ERROR_SUCCESS || rc == zrv::ERROR_BADDB, true) << rc;
  EXPECT_EQ(reg.GetValue(zrv::HKEY_CURRENT_USER, u"SOFTWARE\\No\\Such", u"V", &v), zrv::ERROR_BADDB);
  std::string before = Files();
  EXPECT_EQ(reg.SetValue(zrv::HKEY_CURRENT_USER, u"SOFTWARE\\HTC\\Manila", u"New", zrv::REG_DWORD,
                         std::vector<zrv::BYTE>{1, 0, 0, 0}),
            zrv::ERROR_BADDB);
  EXPECT_FALSE(store->QueueStart("\\windows\\zrvwatch.exe", "x", 0));
  EXPECT_NE(store->LastError().find("damaged"), std::string::npos) << store->LastError();
  EXPECT_TRUE(Files() == before);
}

// A user who may only read the device reads it; every write fails with a
// message that says so. As root, permissions do not bite: the commands run
// as the user nobody instead.
TEST_F(StoreFaultTest, ReadOnlyDeviceIsReadAndNeverWritten) {
  std::string value = dev_.Get(kState, "ZRVI.State.Start");
  // As another user, the device's files lose their write permissions.
  auto writable = [&](bool on) {
    if (::geteuid() == 0) return;
    const fs::perms w = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    const auto how = on ? fs::perm_options::add : fs::perm_options::remove;
    fs::permissions(device_, on ? fs::perms::owner_write : w, how);
    for (const auto& e : fs::recursive_directory_iterator(device_))
      fs::permissions(e.path(), on ? fs::perms::owner_write : w, how);
  };
  if (::geteuid() == 0) {
    ::chmod(dev_.scratch().c_str(), 0755);
    dev_.wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // The user nobody must reach the programs and the device.
    if (dev_.Run({"get", "tick"}).code != 0)
      GTEST_SKIP() << "SKIPPED: running as root, and the user nobody cannot run "
                   << ZRV_BIN_DIR << "/zrvdevice on " << device_ << " (setpriv missing, or a "
                   << "folder on the way closed to others): the read-only device is not tested";
  }
  writable(false);
  std::string before = Files();
  // Only the WAL's files closed to writing, the folder and device.db open to
  // it: every write goes through them, so the device is read-only too.
  auto onlyWalClosed = [&] {
    std::vector<std::string> wrapper = dev_.wrapper;
    dev_.wrapper.clear();
    writable(true);
    // A write of no tool's: no program of the device lives on to hold the store.
    ASSERT_EQ(dev_.Run({"reg", "set", kState, "ZRVI.Test", "dword", "1"}).code, 0);
    dev_.wrapper = wrapper;
    ASSERT_TRUE(fs::exists(db_ + "-wal") && fs::exists(db_ + "-shm"));
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(device_.c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown(db_.c_str(), 65534, 65534), 0);
    } else {
      ::chmod((db_ + "-wal").c_str(), 0444);
      ::chmod((db_ + "-shm").c_str(), 0444);
    }
    before = Files();
  };
  for (int state : {0, 1, 2}) {
    SCOPED_TRACE(state == 0 ? "with the WAL's files" : state == 1 ? "without them"
                                                                  : "only the WAL's files closed");
    if (state == 1) {
      writable(true);
      Checkpoint();
      writable(false);
      before = Files();
    }
    if (state == 2) onlyWalClosed();
    if (HasFatalFailure()) return;
    EXPECT_EQ(dev_.Get(kState, "ZRVI.State.Start"), value);
    RunResult journal = dev_.Run({"journal"});
    EXPECT_EQ(journal.code, 0) << journal.err;
    EXPECT_NE(journal.out.find("exit \\windows\\zrvwatch.exe"), std::string::npos);
    EXPECT_EQ(dev_.Run({"reg", "list", kState}).code, 0);
    EXPECT_EQ(dev_.Run({"check"}).code, 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"reg", "set", kState, "ZRVI.State.Start", "dword", "0"},
          {"reg", "del", kState, "ZRVI.State.Start"},
          {"set", "radio", "absent"},
          {"start", "AppRunAtTime"},
          {"run"}}) {
      SCOPED_TRACE(args[0]);
      RunResult r = dev_.Run(args);
      EXPECT_EQ(r.code, 2);
      EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
    }
    RunResult tool = dev_.RunTool("zrvwatch.exe", {"AppRunAtTime"});
    EXPECT_NE(tool.code, 0);
    EXPECT_NE(tool.err.find("read-only"), std::string::npos) << tool.err;
    EXPECT_TRUE(Files() == before);
  }
  if (::geteuid() == 0) {
    ::chown(device_.c_str(), 0, 0);
    ::chown(db_.c_str(), 0, 0);
  }
  ::chmod((db_ + "-wal").c_str(), 0644);
  ::chmod((db_ + "-shm").c_str(), 0644);

  // What such a user cannot read past is named, with its remedy: commits in
  // the WAL without its index (which the user may not make), and a WAL the
  // user may not read.
  std::vector<std::string> wrapper = dev_.wrapper;
  dev_.wrapper.clear();
  writable(true);
  ASSERT_EQ(dev_.Run({"reg", "set", kState, "ZRVI.Test", "dword", "2"}).code, 0);
  dev_.wrapper = wrapper;
  fs::remove(db_ + "-shm");
  writable(false);
  before = Files();
  RunResult noIndex = dev_.Run({"reg", "get", kState, "ZRVI.State.Start"});
  EXPECT_EQ(noIndex.code, 2);
  EXPECT_NE(noIndex.err.find(db_ + "-shm is missing"), std::string::npos) << noIndex.err;
  EXPECT_NE(noIndex.err.find("zrvdevice recover"), std::string::npos) << noIndex.err;
  EXPECT_TRUE(Files() == before);
  ::chmod((db_ + "-wal").c_str(), 0);
  RunResult closedWal = dev_.Run({"journal"});
  EXPECT_EQ(closedWal.code, 2);
  EXPECT_NE(closedWal.err.find("cannot read its WAL " + db_ + "-wal"), std::string::npos)
      << closedWal.err;
  EXPECT_NE(closedWal.err.find("read access"), std::string::npos) << closedWal.err;
  ::chmod((db_ + "-wal").c_str(), 0644);
  writable(true);
}

}  // namespace

namespace {

// A command that cannot do what it was asked says so and leaves nothing.
TEST(FailedCommands, LeaveNothingBehindAndReportFailure) {
  zrv::test::ScratchDevice dev("failed");
  // init whose database cannot be built (its staging name is taken by a
  // folder): no root, no tools, no device folder.
  fs::create_directories(dev.dir() + "/device.db.new/x");
  RunResult init = dev.Run({"init"});
  EXPECT_EQ(init.code, 2);
  EXPECT_NE(init.err.find("database"), std::string::npos) << init.err;
  EXPECT_FALSE(fs::exists(dev.dir() + "/root"));
  EXPECT_FALSE(fs::exists(dev.dir() + "/device.db"));
  EXPECT_TRUE(fs::exists(dev.dir() + "/device.db.new/x"));  // what was there stays
  fs::remove_all(dev.dir());

  // init --wine that fails half way (the device clock's folder cannot be made,
  // or the Windows build is missing): no database, no prefix, and the folder
  // is no device to any command.
  fs::create_directories(dev.dir());
  std::ofstream(dev.dir() + "/lib") << "in the way\n";
  RunResult wine = dev.Run({"init", "--wine"});
  EXPECT_EQ(wine.code, 2);
  EXPECT_FALSE(wine.err.empty());
  for (const char* left : {"device.db", "device.db.new", "prefix", "kind", "clock"})
    EXPECT_FALSE(fs::exists(dev.dir() + "/" + left)) << left;
  EXPECT_TRUE(fs::is_regular_file(dev.dir() + "/lib"));  // what was there stays
  for (std::vector<std::string> args : {std::vector<std::string>{"status"},
                                        {"reg", "get", kState, "ZRVI.State.Version"}}) {
    RunResult r = dev.Run(args);
    EXPECT_EQ(r.code, 2) << args[0] << r.out;
    EXPECT_NE(r.err.find("no device"), std::string::npos) << args[0] << r.err;
  }
  fs::remove_all(dev.dir());
  ASSERT_EQ(dev.Run({"init"}).code, 0);

  // reg export never replaces what is not a regular file: a device or a pipe
  // is written into, a link to a file refused; a full disk is an error.
  {
    std::string key = "HKCU\\Software";
    std::string file = dev.scratch() + "/out.reg", link = dev.scratch() + "/link.reg";
    std::ofstream(file) << "before";
    fs::create_symlink(file, link);
    RunResult r = dev.Run({"reg", "export", key, link});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadFile(file), "before");
    r = dev.Run({"reg", "export", key, "/dev/full"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("No space left"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    std::string fifo = dev.scratch() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = ReadFile(fifo); });
    r = dev.Run({"reg", "export", key, fifo});
    // Should the export not have opened the pipe, the reader still ends.
    if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
    reader.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(got.find("ZRVI.State.Start"), std::string::npos) << got;
    EXPECT_TRUE(fs::is_fifo(fifo));
  }

  // play of a folder plays nothing: an error, not an empty scenario passed.
  RunResult play = dev.Run({"play", "--on-device", dev.scratch()});
  EXPECT_EQ(play.code, 2) << play.out << play.err;
  EXPECT_NE(play.err.find("folder"), std::string::npos) << play.err;
}

}  // namespace

namespace {

// recover builds a new store of what can be read and keeps the damaged one
// beside it; with the schema itself damaged it reads nothing and leaves the
// store alone; a sound store it leaves alone too.
TEST(Recover, KeepsWhatCanBeReadAndTheDamagedStoreBesideIt) {
  zrv::test::ScratchDevice dev("recover");
  ASSERT_EQ(dev.Run({"init"}).code, 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(dev.Run({"start", "AppRunAtTime"}).code, 0);
  std::string db = dev.dir() + "/device.db";
  ASSERT_TRUE(Sql(db, "PRAGMA wal_checkpoint(TRUNCATE)"));
  RunResult sound = dev.Run({"recover"});
  EXPECT_EQ(sound.code, 0);
  EXPECT_NE(sound.out.find("nothing to recover"), std::string::npos) << sound.out;

  // The journal's first page overwritten: the registry reads whole.
  SpoilTable(db, "journal");
  std::string damaged = ReadFile(db);
  ASSERT_EQ(dev.Run({"check"}).code, 1);
  RunResult r = dev.Run({"recover"});
  ASSERT_EQ(r.code, 0) << r.err;
  // A line a phase, on stderr: the output stays the report.
  EXPECT_NE(r.err.find("zrvdevice: reading what SQLite can of it into a new store ...\n"),
            std::string::npos) << r.err;
  EXPECT_NE(r.out.find("journal: 0 row(s) kept, 0 row(s) unreadable, 1 page(s) unreadable"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("reg_values: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("reg_values: 0"), std::string::npos) << r.out;
  std::string aside;
  for (const auto& e : fs::directory_iterator(dev.dir()))
    if (e.path().filename().string().starts_with("device.db.damaged-") &&
        !e.path().filename().string().ends_with("-wal"))
      aside = e.path().string();
  ASSERT_FALSE(aside.empty());
  EXPECT_TRUE(ReadFile(aside) == damaged);
  EXPECT_EQ(dev.Run({"check"}).code, 0);
  EXPECT_EQ(dev.Get(kState, "ZRVI.State.Version"), "1.08f");
  EXPECT_EQ(dev.Run({"start", "AppRunAtTime"}).code, 0);

  // Page 1 is the schema's: without it nothing is read, and nothing replaced.
  ASSERT_TRUE(Sql(db, "PRAGMA wal_checkpoint(TRUNCATE)"));
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    for (int i = 0; i < 924; ++i) f.put('\x5A');
  }
  std::string before = ReadFile(db);
  RunResult none = dev.Run({"recover"});
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("nothing of"), std::string::npos) << none.err;
  EXPECT_TRUE(ReadFile(db) == before);
}

// A WAL longer than what opening reads at once, and one whose file goes on
// with the frames of an earlier generation (written again from its start
// after a checkpoint): a damaged frame among the live ones is found wherever
// it lies, with the index left by the last connection or without it, and
// the stale frames behind the live ones are never taken for damage.
TEST(StoreWal, DamageAmongTheLiveFramesIsFoundAndNoneBehindThem) {
  struct Case {
    const char* name;
    bool restarted;  // a checkpoint, then a few commits from the WAL's start
    int spoiled;     // frame whose page is damaged; 0: none
    bool index;      // the -shm file as the last connection left it
    bool refused;
  } cases[] = {
      {"long WAL, sound", false, 0, true, false},
      {"long WAL, a frame past the first reads", false, 70, true, true},
      {"long WAL, a frame past the first reads, no index", false, 70, false, true},
      {"restarted WAL, sound", true, 0, true, false},
      {"restarted WAL, sound, no index", true, 0, false, false},
      {"restarted WAL, a live frame", true, 2, true, true},
      {"restarted WAL, a live frame, no index", true, 2, false, true},
      {"restarted WAL, a stale frame behind the live ones", true, 60, true, false},
      {"restarted WAL, a stale frame, no index", true, 60, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zrv::test::ScratchDir dir("wal");
    const std::string db = dir.path() + "/device.db";
    std::string error;
    {
      auto store = zrv::host::Store::Create(db, &error);
      ASSERT_TRUE(store) << error;
      auto key = store->CreateKey(zrv::HKEY_CURRENT_USER, u"Software\\Wal");
      ASSERT_TRUE(key);
      store->CheckpointApart([] {});  // none but the one below
      // A commit each, of a few frames each (the value's overflow pages):
      // some three hundred live frames.
      for (int i = 0; i < 90; ++i) {
        std::vector<zrv::BYTE> data(2500, static_cast<zrv::BYTE>(i));
        ASSERT_EQ(store->SetValue(*key, u"V" + zrv::Itow(i % 7), zrv::REG_BINARY, data),
                  zrv::host::WriteResult::kChanged);
      }
      if (c.restarted) {
        ASSERT_TRUE(store->CheckpointPassive());
        for (int i = 0; i < 4; ++i) {
          std::vector<zrv::BYTE> data(2500, static_cast<zrv::BYTE>(200 + i));
          ASSERT_EQ(store->SetValue(*key, u"W" + zrv::Itow(i), zrv::REG_BINARY, data),
                    zrv::host::WriteResult::kChanged);
        }
      }
    }
    const std::string walPath = db + "-wal";
    ASSERT_GT(fs::file_size(walPath), 32u + 200u * 1048);
    if (c.restarted) {
      // The first frames are of the header's new generation, frame 60 of the old.
      std::string wal = ReadFile(walPath);
      ASSERT_EQ(wal.compare(32 + 8, 8, wal, 16, 8), 0);
      ASSERT_NE(wal.compare(32 + 59 * 1048 + 8, 8, wal, 16, 8), 0) << "the WAL did not restart";
    }
    int spoiled = c.spoiled;
    if (spoiled) {
      // A frame that is no commit (its header's second word 0), so that only
      // the commits after it tell the damage.
      std::string wal = ReadFile(walPath);
      auto word = [&](int frame, int at) {
        const auto* p = reinterpret_cast<const unsigned char*>(wal.data()) + 32 + (frame - 1) * 1048 + at;
        return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
      };
      while (word(spoiled, 4) != 0) ++spoiled;
      std::fstream f(walPath, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(32 + (spoiled - 1) * 1048 + 24 + 500);
      for (int i = 0; i < 4; ++i) f.put('\x5A');
    }
    if (!c.index) fs::remove(db + "-shm");
    auto store = zrv::host::Store::Open(db, &error);
    if (!c.refused) {
      EXPECT_TRUE(store) << error;
      continue;
    }
    EXPECT_FALSE(store);
    EXPECT_NE(error.find("its frame " + std::to_string(spoiled) + " of "), std::string::npos)
        << error;
  }
}

// One damaged page among thousands of values: recover keeps every value that a
// read by name still returns, and says how much it could not read.
TEST(Recover, KeepsEveryRowAReadByNameStillReturns) {
  zrv::test::ScratchDevice dev("recover-rows");
  ASSERT_EQ(dev.Run({"init"}).code, 0);
  std::string db = dev.dir() + "/device.db";
  constexpr int kValues = 3000;
  auto name = [](int i) { return u"Value" + zrv::Itow(i); };
  {
    std::string error;
    auto store = zrv::host::Store::Open(db, &error);
    ASSERT_TRUE(store) << error;
    auto key = store->CreateKey(zrv::HKEY_CURRENT_USER, u"Software\\Many");
    ASSERT_TRUE(key);
    ASSERT_TRUE(store->Batch([&] {
      for (int i = 0; i < kValues; ++i) {
        std::vector<zrv::BYTE> data(40, static_cast<zrv::BYTE>(i));
        if (store->SetValue(*key, name(i), zrv::REG_BINARY, data) != zrv::host::WriteResult::kChanged)
          return false;
      }
      return true;
    }));
  }
  ASSERT_TRUE(Sql(db, "PRAGMA wal_checkpoint(TRUNCATE)"));
  // A leaf page of the values in the middle of the table.
  int page = 0;
  {
    sqlite3* raw = nullptr;
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT pageno FROM dbstat WHERE name = 'reg_values' AND "
                                      "pagetype = 'leaf' ORDER BY pageno", -1, &q, nullptr),
              SQLITE_OK);
    std::vector<int> leaves;
    while (sqlite3_step(q) == SQLITE_ROW) leaves.push_back(sqlite3_column_int(q, 0));
    sqlite3_finalize(q);
    sqlite3_close(raw);
    ASSERT_GT(leaves.size(), 20u);
    page = leaves[leaves.size() / 3];
  }
  {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(page - 1) * 1024);
    for (int i = 0; i < 1024; ++i) f.put('\x5A');
  }
  // What a read by name still returns.
  std::vector<int> readable;
  {
    std::string error;
    auto store = zrv::host::Store::Open(db, &error, zrv::host::Store::Check::kSchema);
    ASSERT_TRUE(store) << error;
    auto key = store->FindKey(zrv::HKEY_CURRENT_USER, u"software\\many");
    ASSERT_TRUE(key);
    for (int i = 0; i < kValues; ++i)
      if (store->GetValue(*key, name(i))) readable.push_back(i);
  }
  ASSERT_LT(readable.size(), static_cast<std::size_t>(kValues));
  ASSERT_GT(readable.size(), kValues * 9u / 10);

  RunResult r = dev.Run({"recover"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("reg_values: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 page(s) unreadable"), std::string::npos) << r.out;
  EXPECT_EQ(dev.Run({"check"}).code, 0);
  std::string error;
  auto store = zrv::host::Store::Open(db, &error);
  ASSERT_TRUE(store) << error;
  auto key = store->FindKey(zrv::HKEY_CURRENT_USER, u"software\\many");
  ASSERT_TRUE(key);
  int kept = 0;
  for (int i : readable) {
    auto v = store->GetValue(*key, name(i));
    if (v && v->data == std::vector<zrv::BYTE>(40, static_cast<zrv::BYTE>(i))) ++kept;
  }
  EXPECT_EQ(kept, static_cast<int>(readable.size()));
}

}  // namespace

namespace {

// The log folder swapped for a link out of the device, again and again, while
// starts open their logs: every log the starts make lies inside the device.
// (When each path was checked first and opened later, 47 of 300 logs went
// through the link.)
TEST(PathRace, LogFolderSwappedForALinkNeverLeadsOutside) {
  zrv::test::ScratchDevice dev("race");
  ASSERT_EQ(dev.Run({"init"}).code, 0);
  ASSERT_EQ(dev.Run({"start", "AppRunAtTime"}).code, 0);
  ASSERT_EQ(dev.Run({"reg", "set", kState, "ZRVI.State.Logging", "dword", "1"}).code, 0);
  const std::string outside = dev.scratch() + "/outside";
  const std::string card = dev.dir() + "/root/Storage Card";
  const std::string folder = card + "/zrvwatchLOG", link = card + "/swap";
  fs::create_directories(outside);
  fs::create_directories(folder);
  fs::create_directory_symlink(outside, link);

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    // One atomic exchange of the two names: the log folder's name is a folder
    // or the link at every moment.
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
        ++swaps;
    }
  });
  int starts = 0, failed = 0;
  std::string errors;
  constexpr int kStarts = 1000, kAtOnce = 8;
  while (starts < kStarts) {
    std::vector<zrv::test::ScratchDevice::Running> batch;
    for (int i = 0; i < kAtOnce && starts < kStarts; ++i, ++starts)
      batch.push_back(dev.SpawnTool("zrvwatch.exe", {"zrvwatchRun" + std::to_string(starts)}));
    for (const auto& s : batch) {
      RunResult r = zrv::test::ScratchDevice::Wait(s);
      if (r.code != 0 && ++failed <= 3) errors += r.err;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(failed, 0) << errors;
  std::vector<std::string> escaped;
  for (const auto& e : fs::directory_iterator(outside)) escaped.push_back(e.path().string());
  EXPECT_TRUE(escaped.empty()) << escaped.size() << " logs outside the device, first "
                               << escaped.front();
}

}  // namespace

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

std::string DeepKey(int depth) {
  std::string key = "HKCU\\Software";
  for (int i = 1; i < depth; ++i) key += "\\k";
  return key;
}

// Key trees and the files zrvdevice reads have bounds: the registry's depth
// (512 levels) wherever a key would be made, a size for scenario and
// registry files, refused before they are read; and a tree as deep as
// allowed is listed and exported whole, each key once, parents first.
TEST(Bounds, DeepKeysAndEndlessFilesAreRefusedAndTheDeepestTreeListsWhole) {
  zrv::test::ScratchDevice dev("bounds");
  ASSERT_EQ(dev.Run({"init"}).code, 0);
  const std::string deepest = DeepKey(512), tooDeep = DeepKey(513);
  ASSERT_EQ(dev.Run({"reg", "set", deepest, "v", "dword", "7"}).code, 0);

  RunResult list = dev.Run({"reg", "list", "-r", "HKCU\\Software"});
  ASSERT_EQ(list.code, 0) << list.err;
  std::vector<std::string> lines = Lines(list.out);
  std::string below = "k";
  std::size_t at = 0;
  for (int depth = 2; depth <= 512; ++depth, below += "\\k") {
    while (at < lines.size() && lines[at] != below + "\\") ++at;
    ASSERT_LT(at, lines.size()) << "level " << depth << " missing or out of order";
  }
  EXPECT_EQ(lines.back(), "v\tREG_DWORD\t7");
  RunResult json = dev.Run({"reg", "list", "-r", "--json", "HKCU\\Software"});
  EXPECT_EQ(json.code, 0) << json.err;
  std::string file = dev.scratch() + "/deep.reg";
  ASSERT_EQ(dev.Run({"reg", "export", "HKCU\\Software", file}).code, 0);
  std::string exported = ReadFile(file);
  EXPECT_NE(exported.find("[HKEY_CURRENT_USER\\" + deepest.substr(5) + "]\n\"v\"=dword:00000007"),
            std::string::npos);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* says;
  };
  std::string deepReg = dev.scratch() + "/toodeep.reg", deepScn = dev.scratch() + "/toodeep.scn";
  std::ofstream(deepReg) << "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\a]\n"
                            "\"x\"=dword:00000001\n\n[HKEY_CURRENT_USER\\"
                         << tooDeep.substr(5) << "]\n";
  std::ofstream(deepScn) << "reg set " << tooDeep << " v dword 1\n";
  const Case cases[] = {
      {"reg set 513 deep", {"reg", "set", tooDeep, "v", "dword", "1"}, "513 levels deep"},
      {"import of a key 513 deep", {"reg", "import", deepReg}, "513 levels deep"},
      {"scenario step 513 deep", {"play", "--on-device", deepScn}, "toodeep.scn:1: "},
      {"reg import /dev/zero", {"reg", "import", "/dev/zero"}, "larger than"},
      {"play /dev/zero", {"play", "--on-device", "/dev/zero"}, "larger than"},
  };
  for (const Case& c : cases) {
    RunResult r = dev.Run(c.args);
    EXPECT_EQ(r.code, 2) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
  }
  EXPECT_EQ(dev.Get("HKCU\\Software\\a", "x"), "");  // nothing of the file imported
  // A regular file over the bound is refused by its size, unread.
  std::string big = dev.scratch() + "/big.scn";
  std::ofstream(big) << "wait 1s\n";
  fs::resize_file(big, 2u << 20);
  RunResult r = dev.Run({"play", "--on-device", big});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("larger than"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// A full disk, on a small tmpfs that the test mounts in a mount namespace of
// its own: the case runs again in `unshare -rm`, and the outer test passes
// when it does.
constexpr const char* kInNamespace = "ZRV_FAULTS_IN_NAMESPACE";

TEST(DiskFull, EveryCommandAndAStartSucceedWithTheirEffectOrSaySo) {
  if (!std::getenv(kInNamespace)) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no mount namespace of our own here (unshare -rm fails)";
    int rc = std::system((std::string(kInNamespace) + "=1 unshare -rm " + self +
                          " --gtest_filter=DiskFull.* --gtest_brief=1 1>&2").c_str());
    EXPECT_EQ(rc, 0) << "the case failed in its namespace (its output is above)";
    return;
  }
  zrv::test::ScratchDevice dev("diskfull");
  fs::create_directories(dev.dir());
  ASSERT_EQ(::mount("tmpfs", dev.dir().c_str(), "tmpfs", 0, "size=64m"), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dev.dir()};
  ASSERT_EQ(dev.Run({"init"}).code, 0);
  ASSERT_EQ(dev.Run({"start", "AppRunAtTime"}).code, 0);
  const std::string db = dev.dir() + "/device.db", filler = dev.dir() + "/filler";
  auto fill = [&] {
    std::ofstream out(filler, std::ios::binary | std::ios::app);
    std::string block(1 << 16, '\0');
    while (out.write(block.data(), block.size())) {
    }
    out.close();
    int fd = ::open(filler.c_str(), O_WRONLY | O_APPEND);  // the last few bytes
    while (fd >= 0 && ::write(fd, "x", 1) == 1) {
    }
    if (fd >= 0) ::close(fd);
  };
  auto integrity = [&] {
    fs::remove(filler);
    RunResult check = dev.Run({"check"});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
  };
  std::string big = dev.scratch() + "/big.reg";
  {
    std::ofstream reg(big);
    reg << "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Imported]\n";
    for (int i = 0; i < 200; ++i) reg << "\"v" << i << "\"=\"" << std::string(2000, 'x') << "\"\n";
  }
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool read = false;
  };
  const std::vector<Case> cases = {
      {"reg set", {"reg", "set", "HKCU\\Software\\New", "v", "sz", "hello"}},
      {"reg del", {"reg", "del", kState}},
      {"reg import", {"reg", "import", big}},
      {"set", {"set", "battery_percent", "50"}},
      {"card add", {"card", "add", "Card2"}},
      {"start", {"start", "AppRunAtTime"}},
      {"reg get", {"reg", "get", kState, "ZRVI.State.Timeout"}, true},
      {"journal", {"journal"}, true},
  };
  // With no room at all (the WAL folded in and emptied): every command fails
  // and says why, a start runs nothing; nothing is changed.
  ASSERT_TRUE(Sql(db, "PRAGMA wal_checkpoint(TRUNCATE)"));
  std::size_t lines = dev.Journal().size();
  fill();
  for (const Case& c : cases) {
    RunResult r = dev.Run(c.args);
    // A read may still be served (the shared index mapped by a process that
    // has the store open); then with what is there.
    if (c.read && r.code == 0) {
      EXPECT_NE(r.out, "") << c.what;
      continue;
    }
    EXPECT_EQ(r.code, 2) << c.what << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("no space left on the disk of " + dev.dir()), std::string::npos)
        << c.what << ": " << r.err;
  }
  integrity();
  EXPECT_EQ(dev.Get(kState, "ZRVI.State.Timeout"), "45");
  EXPECT_EQ(dev.Get("HKCU\\Software\\New", "v"), "");
  EXPECT_EQ(dev.Journal().size(), lines);

  // With some room left in the WAL: what fits is done whole, what does not
  // (an import larger than the room) fails whole and says why.
  ASSERT_EQ(dev.Run({"reg", "set", "HKCU\\Software\\Before", "v", "dword", "1"}).code, 0);
  fill();
  for (const Case& c : cases) {
    RunResult r = dev.Run(c.args);
    if (r.code == 0) continue;  // done, with its effect (checked below for the import)
    EXPECT_EQ(r.code, 2) << c.what << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("no space left"), std::string::npos) << c.what << ": " << r.err;
  }
  integrity();
  RunResult imported = dev.Run({"reg", "list", "HKCU\\Software\\Imported"});
  if (imported.code == 0) {
    EXPECT_EQ(Lines(imported.out).size(), 200u) << "an import is whole";
  }

  // init of a second device on the full disk: why, and nothing left of it.
  fill();
  std::string other = dev.dir() + "/second";
  RunResult init = zrv::test::RunResult{};
  {
    std::string out = dev.scratch() + "/init.err";
    int rc = std::system((std::string(ZRV_BIN_DIR) + "/zrvdevice --device '" + other +
                          "' init >/dev/null 2>'" + out + "'").c_str());
    init.code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    init.err = ReadFile(out);
  }
  EXPECT_EQ(init.code, 2);
  EXPECT_NE(init.err.find("No space left"), std::string::npos) << init.err;
  EXPECT_FALSE(fs::exists(other + "/device.db"));
  fs::remove(filler);
}

}  // namespace
