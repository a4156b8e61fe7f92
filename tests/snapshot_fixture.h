// What every snapshot step's test starts from: a test device with the shared
// state key, opened as the snapshot run holds it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "shared/names.h"
#include "tests/test_device.h"
#include "zrvwatch/diag_log.h"
#include "zrvwatch/run_state.h"
#include "zrvwatch/snapshot.h"

namespace zrv::test {

// The text of every run log on the fresh device's card, in name order.
inline std::string CardLogs(TestDevice& d) {
  std::string all;
  for (const auto& path : d.Paths())
    if (path.starts_with(u"\\Storage Card\\zrvwatchLOG\\log."))
      all += U8(d.FileText(path).value_or(u""));
  return all;
}

template <class Device = TestDevice>
struct SnapshotStepTest : ::testing::Test {
  Device d;
  watch::RunState s;
  watch::SnapshotState r;

  SnapshotStepTest() {
    d.CreateKey(HKEY_CURRENT_USER, names::kStateKey);
    d.RegOpenKeyExW(HKEY_CURRENT_USER, names::kStateKey, 0, 0, &r.Key);
  }
  ~SnapshotStepTest() override {
    watch::CloseLog(d, s);
    if (r.Key) d.RegCloseKey(r.Key);  // some steps close it themselves
  }
  // The run's log on, on the card, written through the snapshot's key.
  void LogOn() {
    d.SetState(names::kLogging, 1);
    d.SetStateText(names::kSDCardName, u"Storage Card");
    s.StateKey = r.Key;
    watch::OpenLog(d, s);
    ASSERT_NE(s.LoggingOn, 0u);
  }
  std::string LogText() { return CardLogs(d); }
};

}  // namespace zrv::test
