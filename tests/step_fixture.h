// What the steps before the snapshot start from: a test device with the shared
// state key and the run's state, the run's log going to "\trace.txt".
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "shared/names.h"
#include "tests/test_device.h"
#include "zrvwatch/run_state.h"

namespace zrv::test {

struct StepRun {
  TestDevice d;
  watch::RunState s;

  // `resources`: the program's own, for the steps that reach its windows or texts.
  explicit StepRun(const ModuleResources* resources = nullptr) : d(resources) {
    d.CreateKey(HKEY_CURRENT_USER, names::kStateKey);
    if (resources) s.Instance = d.instance();
  }
  // A new run state, as the next start has it.
  void Reset() {
    HINSTANCE instance = s.Instance;
    s = watch::RunState{};
    s.Instance = instance;
  }
  // The state key open as the run holds it, with `trace` the log on and
  // going to "\trace.txt", then a clean journal.
  void Begin(bool trace = true) {
    ASSERT_EQ(d.RegOpenKeyExW(HKEY_CURRENT_USER, names::kStateKey, 0, 0, &s.StateKey), 0);
    if (trace) {
      s.LoggingOn = 1;
      s.LogFile = d._wfopen(u"\\trace.txt", u"w");
    }
    d.ClearJournal();
  }
  std::string Trace() { return U8(d.FileText(u"\\trace.txt").value_or(u"")); }
};

}  // namespace zrv::test
