// The registry of a file-backed host device: what one platform call costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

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
    store = host::Store::Open(dir + "/device.db", &error);
    registry = std::make_unique<host::Registry>(*store, [this] { return host::DeviceNowMs(*store); });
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

}  // namespace

// The one main of zrv_bench.
BENCHMARK_MAIN();
