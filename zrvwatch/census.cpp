// The process census and the cell refresh: counts the device's processes and,
// when the refresh is due, replaces a running copy of the cell tool by a new one.
#include <cstdint>
#include <string>

#include "shared/names.h"
#include "shared/registry_io.h"
#include "shared/text.h"
#include "zrvwatch/diag_log.h"
#include "zrvwatch/snapshot.h"

namespace zrv::watch {

namespace n = names;

namespace {

constexpr DWORD kShellExecuteInfoSize = 60;  // the record's size on the phone
constexpr DWORD kProcessEntrySize = 564;
constexpr DWORD kCellWaitMs = 50;

// Lists the processes, logging each; gives the count and a handle to the last
// copy of the cell tool listed (0 when none, or it could not be opened).
DWORD CountProcesses(Platform& p, RunState& s, bool findCell, HANDLE* cell) {
  DWORD count = 0;
  HANDLE snapshot = p.CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPNOHEAPS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = kProcessEntrySize;
  for (BOOL more = p.Process32First(snapshot, &entry); more;
       more = p.Process32Next(snapshot, &entry)) {
    std::u16string name(FieldText(entry.szExeFile));
    if (findCell && Contains(name, n::kCellExeName)) {
      if (*cell != 0) p.CloseHandle(*cell);  // an earlier match, superseded
      *cell = p.OpenProcess(PROCESS_ALL_ACCESS, 0, entry.th32ProcessID);
    }
    Log(p, s, name + std::u16string(n::log::kNewline));
    ++count;
  }
  p.CloseHandle(snapshot);
  return count;
}

std::uint64_t StoredNextCellTime(Platform& p, SnapshotState& r) {
  std::uint64_t low = ReadNumber(p, r.Key, n::kCellNextStartLow).value_or(0);
  std::uint64_t high = ReadNumber(p, r.Key, n::kCellNextStartHigh).value_or(0);
  if (low == 0 || high == 0) return 0;
  return high << 32 | low;
}

void RefreshCell(Platform& p, RunState& s, SnapshotState& r, HANDLE& running) {
  std::uint64_t stored = StoredNextCellTime(p, r);
  if (stored == 0) {  // never scheduled: the next run after one interval refreshes
    r.CellReschedule = true;
    return;
  }
  FILETIME next = ToFileTime(stored);
  SYSTEMTIME nextCalendar{};
  p.FileTimeToSystemTime(&next, &nextCalendar);
  SYSTEMTIME nowCalendar{};
  p.GetLocalTime(&nowCalendar);
  FILETIME now{};
  p.SystemTimeToFileTime(&nowCalendar, &now);
  if (p.CompareFileTime(&now, &next) == -1) {
    r.CellReschedule = false;
    LogWord(p, s, ClockStamp(nextCalendar), n::log::kNotReachedForCell);
    return;
  }
  if (running != 0) {
    p.TerminateProcess(running, 0);
    p.Sleep(5);
    p.CloseHandle(running);
    running = 0;
    p.Sleep(10);
  }
  r.CellReschedule = true;
  bool finished = StartProgramAndWait(p, n::kCellPath, n::kCellParameters, kCellWaitMs);
  if (!finished) p.Sleep(10);
  Log(p, s, finished ? n::log::kCellCall : n::log::kCellCallAsync);
}

}  // namespace

bool StartProgramAndWait(Platform& p, std::u16string_view program,
                         std::u16string_view parameters, DWORD ms) {
  std::u16string file(program), params(parameters), verb(n::kVerbOpen);
  SHELLEXECUTEINFOW info{};
  info.cbSize = kShellExecuteInfoSize;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = verb.c_str();
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  p.ShellExecuteEx(&info);
  if (info.hProcess == 0) return true;  // nothing started, nothing to wait for
  bool timedOut = p.WaitForSingleObject(info.hProcess, ms) == WAIT_TIMEOUT;
  p.CloseHandle(info.hProcess);
  return !timedOut;
}

void Census(Platform& p, RunState& s, SnapshotState& r) {
  HANDLE running = 0;
  bool refresh = r.CellInterval != 0;
  WriteNumber(p, r.Key, n::kProcessCount, CountProcesses(p, s, refresh, &running));
  if (refresh) RefreshCell(p, s, r, running);
  if (running != 0) p.CloseHandle(running);  // left running; only the handle goes
}

}  // namespace zrv::watch
