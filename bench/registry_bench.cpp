// The registry of a file-backed host device: what one platform call costs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/names.h"
#include "shared/posix/registry.h"

namespace {

using namespace zrv;

// A device database in a fresh temporary folder, removed again at the end.
struct BenchDevice {
  BenchDevice() {
    char tmpl[] = "/tmp/zrv-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::string error;
    store = host::Store::Create(dir + "/device.db", &error);
    // As the tools have it: the device clock stamps queued starts inside the write.
    registry = std::make_unique<host::Registry>(*store);
    const BYTE v[4] = {45, 0, 0, 0};
    registry->SetValue(HKEY_CURRENT_USER, names::kStateKey, names::kTimeout, REG_DWORD, v);
  }
  ~BenchDevice() {
    registry.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<host::Store> store;
  std::unique_ptr<host::Registry> registry;
};

void BM_OpenKey(benchmark::State& state) {
  BenchDevice d;
  for (auto _ : state) {
    HKEY k = 0;
    d.registry->RegOpenKeyExW(HKEY_CURRENT_USER, names::kStateKey, 0, 0, &k);
    d.registry->RegCloseKey(k);
  }
}
BENCHMARK(BM_OpenKey);

void BM_ReadNumber(benchmark::State& state) {
  BenchDevice d;
  HKEY k = 0;
  d.registry->RegOpenKeyExW(HKEY_CURRENT_USER, names::kStateKey, 0, 0, &k);
  for (auto _ : state) {
    DWORD v = 0, size = 4, type = 0;
    d.registry->RegQueryValueExW(k, names::kTimeout, &type, reinterpret_cast<BYTE*>(&v), &size);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadNumber);

// Each write stores a new number, so every one is a real commit.
void BM_WriteNumber(benchmark::State& state) {
  BenchDevice d;
  HKEY k = 0;
  d.registry->RegOpenKeyExW(HKEY_CURRENT_USER, names::kStateKey, 0, 0, &k);
  DWORD n = 0;
  for (auto _ : state) {
    ++n;
    d.registry->RegSetValueExW(k, names::kUpdated, 0, REG_DWORD, reinterpret_cast<BYTE*>(&n), 4);
  }
}
BENCHMARK(BM_WriteNumber);

// A write of the value already there: a read, no commit.
void BM_WriteSameNumber(benchmark::State& state) {
  BenchDevice d;
  HKEY k = 0;
  d.registry->RegOpenKeyExW(HKEY_CURRENT_USER, names::kStateKey, 0, 0, &k);
  DWORD n = 7;
  for (auto _ : state)
    d.registry->RegSetValueExW(k, names::kUpdated, 0, REG_DWORD, reinterpret_cast<BYTE*>(&n), 4);
}
BENCHMARK(BM_WriteSameNumber);

// Bare SQLite on a database of its own beside the device's, set up as the
// device's store is (WAL, synchronous=NORMAL, 1 KiB pages, a checkpoint every
// 128 frames and the WAL cut back to 256 KiB after it), with its
// statements prepared once: a keyed read and an autocommit upsert of one row.
class RawTable {
 public:
  explicit RawTable(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db_,
                 "PRAGMA page_size=1024; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 " PRAGMA wal_autocheckpoint=128; PRAGMA journal_size_limit=262144;"
                 " CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB NOT NULL);"
                 " INSERT INTO t VALUES(1, x'2d000000')",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "SELECT v FROM t WHERE k = ?", -1, &read_, nullptr);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO t(k, v) VALUES(?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v",
                       -1, &write_, nullptr);
  }
  ~RawTable() {
    sqlite3_finalize(read_);
    sqlite3_finalize(write_);
    sqlite3_close(db_);
  }
  DWORD Read() {
    DWORD v = 0;
    sqlite3_bind_int64(read_, 1, 1);
    if (sqlite3_step(read_) == SQLITE_ROW && sqlite3_column_bytes(read_, 0) == 4)
      std::memcpy(&v, sqlite3_column_blob(read_, 0), 4);
    sqlite3_reset(read_);
    return v;
  }
  void Write(DWORD v) {
    sqlite3_bind_int64(write_, 1, 1);
    sqlite3_bind_blob(write_, 2, &v, 4, SQLITE_TRANSIENT);
    sqlite3_step(write_);
    sqlite3_reset(write_);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* read_ = nullptr;
  sqlite3_stmt* write_ = nullptr;
};

void BM_RawRead(benchmark::State& state) {
  BenchDevice d;
  RawTable raw(d.dir + "/raw.db");
  for (auto _ : state) benchmark::DoNotOptimize(raw.Read());
}
BENCHMARK(BM_RawRead);

void BM_RawUpsert(benchmark::State& state) {
  BenchDevice d;
  RawTable raw(d.dir + "/raw.db");
  DWORD n = 0;
  for (auto _ : state) raw.Write(++n);
}
BENCHMARK(BM_RawUpsert);

// The registry against bare SQLite, in alternating runs of 16 calls of each,
// so that both see the same machine from one moment to the next: the
// medians of each call's own time (a checkpoint's syncs, which both make at the same rate,
// and a busy moment fall on single calls and move no median), their ratios
// read_ratio (a 4-byte query / the raw read), write_ratio (a new number / the
// raw upsert) and same_write_per_read (a write of the value already there /
// the registry's own read), and the means beside them, syncs and all.
void BM_RegistryAgainstRawSqlite(benchmark::State& state) {
  BenchDevice d;
  RawTable raw(d.dir + "/raw.db");
  HKEY k = 0;
  d.registry->RegOpenKeyExW(HKEY_CURRENT_USER, names::kStateKey, 0, 0, &k);
  using Clock = std::chrono::steady_clock;
  constexpr int kRounds = 40, kRun = 16;
  enum { kRawRead, kRead, kRawWrite, kWrite, kSame, kKinds };
  std::vector<double> us[kKinds];
  auto time = [&](int kind, auto&& op) {
    double spent = 0;
    for (int i = 0; i < kRun; ++i) {
      auto began = Clock::now();
      op();
      double t = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
      us[kind].push_back(t);
      spent += t / 1e6;
    }
    return spent;
  };
  DWORD n = 0;
  const DWORD same = 7;
  d.registry->RegSetValueExW(k, names::kWaitingForLock, 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&same), 4);
  for (auto _ : state) {
    double spent = 0;
    for (int i = 0; i < kRounds; ++i) {
      spent += time(kRawRead, [&] { benchmark::DoNotOptimize(raw.Read()); });
      spent += time(kRead, [&] {
        DWORD v = 0, size = 4, type = 0;
        d.registry->RegQueryValueExW(k, names::kTimeout, &type, reinterpret_cast<BYTE*>(&v), &size);
        benchmark::DoNotOptimize(v);
      });
      spent += time(kRawWrite, [&] { raw.Write(++n); });
      spent += time(kWrite, [&] {
        ++n;
        d.registry->RegSetValueExW(k, names::kUpdated, 0, REG_DWORD, reinterpret_cast<BYTE*>(&n),
                                   4);
      });
      spent += time(kSame, [&] {
        d.registry->RegSetValueExW(k, names::kWaitingForLock, 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&same), 4);
      });
    }
    state.SetIterationTime(spent);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0.0 : sum / v.size();
  };
  double m[kKinds];
  for (int i = 0; i < kKinds; ++i) m[i] = median(us[i]);
  state.counters["raw_read_us"] = m[kRawRead];
  state.counters["read_us"] = m[kRead];
  state.counters["raw_write_us"] = m[kRawWrite];
  state.counters["write_us"] = m[kWrite];
  state.counters["same_write_us"] = m[kSame];
  state.counters["read_ratio"] = m[kRawRead] > 0 ? m[kRead] / m[kRawRead] : 0;
  state.counters["write_ratio"] = m[kRawWrite] > 0 ? m[kWrite] / m[kRawWrite] : 0;
  state.counters["same_write_per_read"] = m[kRead] > 0 ? m[kSame] / m[kRead] : 0;
  state.counters["mean_raw_write_us"] = mean(us[kRawWrite]);
  state.counters["mean_write_us"] = mean(us[kWrite]);
}
BENCHMARK(BM_RegistryAgainstRawSqlite)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

// The one main of zrv_bench.
BENCHMARK_MAIN();
