// A line of a Wine device's own journal (the device key's Journal values):
// the device's local time to the millisecond, one space, then the line as the
// host device journals it. Prefixes made before the milliseconds carry the
// whole second alone; their lines are read as well.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/platform.h"

namespace zrv {

// "YYYY-MM-DD HH:MM:SS.mmm text"
std::string DeviceJournalText(const SYSTEMTIME& at, std::string_view line);

struct DeviceJournalLine {
  std::string_view seconds;  // "YYYY-MM-DD HH:MM:SS"
  int ms = 0;
  bool wholeSecond = false;  // an older line: only its second is known
  std::string_view text;
};

// nullopt when `stored` does not begin with a stamp of either form.
std::optional<DeviceJournalLine> SplitDeviceJournalText(std::string_view stored);

}  // namespace zrv
