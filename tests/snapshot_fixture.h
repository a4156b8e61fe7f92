// What every snapshot step's test starts from: a test device with the shared
// state key, opened as the snapshot run holds it.
#pragma once

#include <gtest/gtest.h>

#include "shared/names.h"
#include "tests/test_device.h"
#include "zrvwatch/run_state.h"
#include "zrvwatch/snapshot.h"

namespace zrv::test {

template <class Device = TestDevice>
struct SnapshotStepTest : ::testing::Test {
  Device d;
  watch::RunState s;
  watch::SnapshotState r;

  SnapshotStepTest() {
    d.CreateKey(HKEY_CURRENT_USER, names::kStateKey);
    d.RegOpenKeyExW(HKEY_CURRENT_USER, names::kStateKey, 0, 0, &r.Key);
  }
  ~SnapshotStepTest() override { d.RegCloseKey(r.Key); }
};

}  // namespace zrv::test
