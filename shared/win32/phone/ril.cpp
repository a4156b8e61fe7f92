// The stand-in radio interface layer of the Wine device, by ordinal: 1
// initialise, 105 cell tower, 3 de-initialise. Each radio answers its queries
// on a thread of its own, 20 to 50 ms later, from the figure "cell" as it was
// when the query was made; "none" never answers.
#include <cstdio>
#include <deque>
#include <string>
#include <type_traits>

#include "shared/bindings/device_names.h"
#include "shared/bindings/power_records.h"
#include "shared/win32/device_key.h"
#include "shared/win32/windows_api.h"

namespace zrv::phone {

namespace {

constexpr HRESULT kInvalidHandle = static_cast<HRESULT>(0x80070006u);

struct Answer {
  ::ULONGLONG due;
  HRESULT command;
  CellTowerRecord record;
};

struct Radio {
  RILRESULTCALLBACK result = nullptr;
  DWORD param = 0;
  ::CRITICAL_SECTION mu;
  ::HANDLE wake = nullptr;  // auto-reset: a new answer, or stop
  ::HANDLE thread = nullptr;
  ::DWORD threadId = 0;
  std::deque<Answer> pending;
  bool stop = false;
};

// Every radio of the process; handles are indexes + 1.
::CRITICAL_SECTION g_mu;
::INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;
Radio* g_radios[64];
HRESULT g_nextCommand = 0;
::DWORD g_seed = 0;

::BOOL CALLBACK InitGlobals(::PINIT_ONCE, ::PVOID, ::PVOID*) {
  ::InitializeCriticalSection(&g_mu);
  g_seed = ::GetTickCount() | 1;
  return TRUE;
}
void Globals() { ::InitOnceExecuteOnce(&g_once, InitGlobals, nullptr, nullptr); }

::DWORD WINAPI RadioThread(::LPVOID arg) {
  Radio* r = static_cast<Radio*>(arg);
  for (;;) {
    ::EnterCriticalSection(&r->mu);
    if (r->stop) {
      ::LeaveCriticalSection(&r->mu);
      return 0;
    }
    ::DWORD wait = INFINITE;
    if (!r->pending.empty()) {
      ::ULONGLONG now = ::GetTickCount64();
      if (now >= r->pending.front().due) {
        Answer a = r->pending.front();
        r->pending.pop_front();
        ::LeaveCriticalSection(&r->mu);
        if (r->result) r->result(RIL_RESULT_OK, a.command, &a.record, sizeof a.record, r->param);
        continue;
      }
      wait = static_cast<::DWORD>(r->pending.front().due - now);
    }
    ::LeaveCriticalSection(&r->mu);
    ::WaitForSingleObject(r->wake, wait);
  }
}

Radio* Find(HRIL h) {
  return h >= 1 && h <= std::size(g_radios) ? g_radios[h - 1] : nullptr;
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT RIL_Initialize(DWORD port, RILRESULTCALLBACK result,
                                             RILNOTIFYCALLBACK notify, DWORD classes, DWORD param,
                                             HRIL* out) {
  if (!out) return E_INVALIDARG;
  Globals();
  Radio* r = new Radio;
  r->result = result;
  r->param = param;
  ::InitializeCriticalSection(&r->mu);
  r->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ::EnterCriticalSection(&g_mu);
  HRIL h = 0;
  for (std::size_t i = 0; i < std::size(g_radios) && h == 0; ++i)
    if (!g_radios[i]) {
      g_radios[i] = r;
      h = i + 1;
    }
  ::LeaveCriticalSection(&g_mu);
  if (h != 0) r->thread = ::CreateThread(nullptr, 0, RadioThread, r, 0, &r->threadId);
  if (h == 0 || !r->wake || !r->thread) {
    if (h != 0) {
      ::EnterCriticalSection(&g_mu);
      g_radios[h - 1] = nullptr;
      ::LeaveCriticalSection(&g_mu);
    }
    if (r->wake) ::CloseHandle(r->wake);
    ::DeleteCriticalSection(&r->mu);
    delete r;
    return E_FAIL;
  }
  *out = h;
  return S_OK;
}

__declspec(dllexport) HRESULT RIL_GetCellTowerInfo(HRIL ril) {
  Globals();
  ::EnterCriticalSection(&g_mu);
  Radio* r = Find(ril);
  HRESULT command = ++g_nextCommand;
  g_seed = g_seed * 1103515245u + 12345u;
  ::DWORD delay = 20 + (g_seed >> 16) % 31;
  ::LeaveCriticalSection(&g_mu);
  if (!r) return kInvalidHandle;
  std::string cell = win32::Figure(names::figure::kCell).value_or(std::string());
  if (cell == names::figure::kNone) return command;
  std::optional<CellTowerRecord> rec = CellRecord(cell);
  if (!rec) {
    std::fprintf(stderr, "zrv: device figure %s: not MCC,LAC,CID: %s\n",
                 std::string(names::figure::kCell).c_str(), cell.c_str());
    return command;
  }
  ::EnterCriticalSection(&r->mu);
  r->pending.push_back({::GetTickCount64() + delay, command, *rec});
  ::LeaveCriticalSection(&r->mu);
  ::SetEvent(r->wake);
  return command;
}

// Drops what is still pending and ends the radio's thread; called from the
// radio's own handler it leaves the thread to end by itself.
__declspec(dllexport) HRESULT RIL_Deinitialize(HRIL ril) {
  Globals();
  ::EnterCriticalSection(&g_mu);
  Radio* r = Find(ril);
  if (r) g_radios[ril - 1] = nullptr;
  ::LeaveCriticalSection(&g_mu);
  if (!r) return kInvalidHandle;
  ::EnterCriticalSection(&r->mu);
  r->stop = true;
  r->pending.clear();
  ::LeaveCriticalSection(&r->mu);
  ::SetEvent(r->wake);
  if (r->threadId == ::GetCurrentThreadId()) {
    ::CloseHandle(r->thread);
    return S_OK;  // the radio is left to its thread, which ends on return
  }
  ::WaitForSingleObject(r->thread, INFINITE);
  ::CloseHandle(r->thread);
  ::CloseHandle(r->wake);
  ::DeleteCriticalSection(&r->mu);
  delete r;
  return S_OK;
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&RIL_Initialize), RilInitialize>);
static_assert(std::is_same_v<decltype(&RIL_GetCellTowerInfo), RilGetCellTowerInfo>);
static_assert(std::is_same_v<decltype(&RIL_Deinitialize), RilDeinitialize>);

}  // namespace zrv::phone
