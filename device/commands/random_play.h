// zrvdevice play --random SEED: a random day on fresh devices, its rules
// checked after every settled step, and with --both the host device and a
// Wine device compared step by step.
#pragma once

#include <cstdint>
#include <string>

#include "device/scenario/scenario.h"

namespace zrv::device {

struct RandomPlay {
  std::uint64_t seed = 0;
  int steps = 40;
  bool wine = false;  // a Wine device instead of a host device
  bool both = false;  // a host device and a Wine device, compared
  bool keep = false;
};

// Prints the day's scenario, then plays it; 0 when every expectation and
// rule held (and the devices agreed), 1 otherwise, 2 when a device could
// not be made.
int PlayRandomDay(const RandomPlay& play, PlayOptions options);

}  // namespace zrv::device
