/*
 * Simulates two loadable libraries with no real module behind them. LoadLibraryW hands out a
 * number and counts the load, GetProcAddressW turns number and ordinal into a free function, and
 * that function forwards to the object in g_current. RilInitialize gives a radio its own thread;
 * RilGetCellTowerInfo queues an answer, and Run passes it to the result handler once it is due.
 * mu_ guards the load counts, the radios and the counters, while a radio's own mu guards its queue
 * and stop flag.
 */
#include "shared/posix/host_libraries.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <random>

#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/posix/host_paths.h"
#include "shared/posix/store.h"
#include "shared/bindings/power_records.h"

namespace zrv::host {

namespace {

// Atomic, since an entry may run on a radio's thread while another thread sets or clears it. It
// does not own the object.
std::atomic<DeviceLibraries*> g_current{nullptr};

// A module number is this base plus the Library value plus 1: kShell gives 0x50000001, kRadio
// 0x50000002, and 0 stays free for a failed load.
constexpr HMODULE kModuleBase = 0x50000000;
constexpr HRESULT kInvalidHandle = static_cast<HRESULT>(0x80070006u);

DWORD LockEntry(DWORD how) {
  DeviceLibraries* l = g_current.load();
  return l ? l->Lock(how) : 0;
}
HRESULT InitEntry(DWORD port, RILRESULTCALLBACK result, RILNOTIFYCALLBACK notify, DWORD classes,
                  DWORD param, HRIL* out) {
  DeviceLibraries* l = g_current.load();
  return l ? l->RilInitialize(port, result, notify, classes, param, out) : E_FAIL;
}
HRESULT CellEntry(HRIL ril) {
  DeviceLibraries* l = g_current.load();
  return l ? l->RilGetCellTowerInfo(ril) : E_FAIL;
}
HRESULT DeinitEntry(HRIL ril) {
  DeviceLibraries* l = g_current.load();
  return l ? l->RilDeinitialize(ril) : E_FAIL;
}


}  // namespace

// result, param and idle are set before the thread starts and only read afterwards, so they need
// no lock; pending and stop are touched under mu.
struct DeviceLibraries::Radio {
  struct Answer {
    std::chrono::steady_clock::time_point due;
    HRESULT command;
    CellTowerRecord record;
  };
  RILRESULTCALLBACK result;
  DWORD param;
  Idle idle;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Answer> pending;
  bool stop = false;
  std::thread thread;

  // Answers leave in the order of the queries, not by due time: with one due at 50 ms and a later
  // one at 21 ms, the second waits behind the first.
  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (stop) return;
      if (pending.empty()) {
        cv.wait(lock);
        continue;
      }
      // A notify for a new answer does not end this wait: it returns true on stop, and false once
      // the due time has passed.
      if (cv.wait_until(lock, pending.front().due, [&] { return stop; })) return;
      if (std::chrono::steady_clock::now() < pending.front().due) continue;
      Answer a = pending.front();
      pending.pop_front();
      // The handler may query or end this very radio, and both lock mu, which is not recursive.
      lock.unlock();
      // The record is a local of this loop pass, so a handler must copy whatever it wants to keep.
      if (result) result(RIL_RESULT_OK, a.command, &a.record, sizeof a.record, param);
      if (idle) idle();
      lock.lock();
    }
  }
};

DeviceLibraries::DeviceLibraries(Figure figure, Journal journal, Idle idle)
    : figure_(std::move(figure)), journal_(std::move(journal)), idle_(std::move(idle)) {}

DeviceLibraries::~DeviceLibraries() {
  // Handles are collected first because RilDeinitialize locks mu_ itself and erases from radios_.
  std::vector<HRIL> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [h, r] : radios_) open.push_back(h);
  }
  for (HRIL h : open) RilDeinitialize(h);
  DeviceLibraries* self = this;
  // Clears the pointer only while it still names this object; one set later stays.
  g_current.compare_exchange_strong(self, nullptr);
}

void DeviceLibraries::SetCurrent(DeviceLibraries* libraries) { g_current.store(libraries); }

HMODULE DeviceLibraries::LoadLibraryW(std::u16string_view name) {
  Library lib;
  std::string_view figure;
  if (SameName(name, names::kShellLibrary)) {
    lib = kShell;
    figure = names::figure::kLockService;
  } else if (SameName(name, names::kRadioLibrary)) {
    lib = kRadio;
    figure = names::figure::kRadio;
  } else {
    return 0;
  }
  if (figure_(figure) == names::figure::kAbsent) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  ++loaded_[lib];
  return kModuleBase + lib + 1;
}

BOOL DeviceLibraries::FreeLibrary(HMODULE module) {
  std::lock_guard<std::mutex> lock(mu_);
  // Keeps the index below within 0 and 1. Unloading only lowers the count; radios already running
  // go on.
  if (module <= kModuleBase || module > kModuleBase + kLibraries) return 0;
  int& count = loaded_[module - kModuleBase - 1];
  if (count == 0) return 0;
  --count;
  return 1;
}

FARPROC DeviceLibraries::GetProcAddressW(HMODULE module, WORD ordinal) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (module <= kModuleBase || module > kModuleBase + kLibraries ||
        loaded_[module - kModuleBase - 1] == 0)
      return nullptr;
  }
  if (module == kModuleBase + kShell + 1) {
    if (ordinal == names::kDeviceLockOrdinal) return reinterpret_cast<FARPROC>(&LockEntry);
    return nullptr;
  }
  switch (ordinal) {
    case names::kRilInitializeOrdinal: return reinterpret_cast<FARPROC>(&InitEntry);
    case names::kRilCellTowerOrdinal: return reinterpret_cast<FARPROC>(&CellEntry);
    case names::kRilDeinitializeOrdinal: return reinterpret_cast<FARPROC>(&DeinitEntry);
    default: return nullptr;
  }
}

DWORD DeviceLibraries::Lock(DWORD how) {
  journal_(std::string(names::figure::kJournalLock) + " " + std::to_string(how));
  return 0;
}

HRESULT DeviceLibraries::RilInitialize(DWORD port, RILRESULTCALLBACK result,
                                       RILNOTIFYCALLBACK notify, DWORD classes, DWORD param,
                                       HRIL* out) {
  if (!out) return E_INVALIDARG;
  auto radio = std::make_shared<Radio>();
  radio->result = result;
  radio->param = param;
  radio->idle = idle_;
  // The thread keeps its radio alive: a radio ended from its own handler is
  // destroyed only once the handler has returned.
  radio->thread = std::thread([radio] { radio->Run(); });
  // The handle is published after the thread has started; no answer can be queued sooner, as
  // queries find the radio through radios_.
  std::lock_guard<std::mutex> lock(mu_);
  HRIL h = ++nextRadio_;
  radios_[h] = std::move(radio);
  *out = h;
  return S_OK;
}

HRESULT DeviceLibraries::RilGetCellTowerInfo(HRIL ril) {
  std::shared_ptr<Radio> radio;
  HRESULT command;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = radios_.find(ril);
    if (it == radios_.end()) return kInvalidHandle;
    // This copy keeps the radio alive should another thread de-initialise it once mu_ is released.
    radio = it->second;
    command = ++nextCommand_;
  }
  std::string cell = figure_(names::figure::kCell);
  if (cell == names::figure::kNone) return command;
  auto record = CellRecord(cell);
  if (!record) {
    std::fprintf(stderr, "zrv: device figure %s: not MCC,LAC,CID: %s\n",
                 std::string(names::figure::kCell).c_str(), cell.c_str());
    return command;
  }
  // One generator per thread, so drawing needs no lock.
  static thread_local std::minstd_rand rng{static_cast<std::minstd_rand::result_type>(
      std::chrono::steady_clock::now().time_since_epoch().count() | 1)};
  // The remainder is 0 to 30; a draw of 61 leaves 30 and so gives 50 ms.
  auto delay = std::chrono::milliseconds(20 + rng() % 31);
  std::lock_guard<std::mutex> lock(radio->mu);
  radio->pending.push_back({std::chrono::steady_clock::now() + delay, command, *record});
  radio->cv.notify_all();
  return command;
}

HRESULT DeviceLibraries::RilDeinitialize(HRIL ril) {
  std::shared_ptr<Radio> radio;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = radios_.find(ril);
    if (it == radios_.end()) return kInvalidHandle;
    radio = std::move(it->second);
    // Erased before the thread is stopped, so a second call with the same handle gets
    // kInvalidHandle and cannot join twice.
    radios_.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(radio->mu);
    // Set under mu, or Run could test stop, miss the notify and then sleep on.
    radio->stop = true;
    radio->cv.notify_all();
  }
  // Called from a handler, this is the radio's own thread, which cannot join itself; detached, it
  // leaves Run at the next test of stop.
  if (radio->thread.get_id() == std::this_thread::get_id()) radio->thread.detach();
  else radio->thread.join();
  return S_OK;
}

}  // namespace zrv::host
