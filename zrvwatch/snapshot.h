// The snapshot run: the second half of a start that passed the run driver.
#pragma once

#include <string>

#include "shared/platform.h"
#include "zrvwatch/run_state.h"

namespace zrv::watch {

// The run's current report: neither part is set when the run begins.
struct Report {
  bool hasNumber = false;
  DWORD number = 0;
  bool hasText = false;
  std::u16string text;
};

struct SnapshotState {
  HKEY Key = 0;  // the shared state key as opened again by the snapshot run; 0 when that failed
  DWORD StartValue = 0;
  DWORD HomeTabValue = 0;
  DWORD CellInterval = 0;
  bool HomeTabFigures = false;
  bool CellReschedule = false;
  Report Current;
};

// snapshot.cpp: the opening and the gate, then every later step in order.
void Snapshot(Platform& p, RunState& s);

// Makes a report and writes it at once (text first, then number).
void MakeReportNow(Platform& p, RunState& s, SnapshotState& r, DWORD number,
                   std::u16string_view text);

void Figures(Platform& p, RunState& s, SnapshotState& r);        // figures.cpp
void Storage(Platform& p, RunState& s, SnapshotState& r);        // storage.cpp
void Alarm(Platform& p, RunState& s, SnapshotState& r);          // alarm.cpp
void Census(Platform& p, RunState& s, SnapshotState& r);         // census.cpp
void NextRun(Platform& p, RunState& s, SnapshotState& r);        // next_run.cpp
void Notifications(Platform& p, RunState& s, SnapshotState& r);  // notifications.cpp

// census.cpp
bool StartProgramAndWait(Platform& p, std::u16string_view program,
                         std::u16string_view parameters, DWORD ms);

}  // namespace zrv::watch
