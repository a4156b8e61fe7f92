// zrvdevice play --random SEED: a random day on fresh devices, its rules
// checked after every settled step, and with --both the host device and a
// Wine device compared step by step.
#pragma once

#include <cstdint>
#include <string>

#include "device/scenario/scenario.h"

namespace zrv::device {

struct DayPlay {
  std::string name;   // for messages: seed-N.scn or the file
  std::string what;   // how the devices' disagreements name the day: "seed N", the file
  std::string text;   // the scenario
  bool wine = false;  // a Wine device instead of a host device
  bool both = false;  // a host device and a Wine device, compared
  bool keep = false;
};

// Plays the day on a fresh device (or two), checking the rules of a random
// day after every settled step; 0 when every expectation and rule held (and
// the devices agreed), 1 otherwise, 2 when a device could not be made.
int PlayDay(const DayPlay& play, PlayOptions options);
// The random day of the seed: its text printed first, then played.
int PlayRandomDay(std::uint64_t seed, int steps, DayPlay play, PlayOptions options);

}  // namespace zrv::device
