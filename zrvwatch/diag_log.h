// The diagnostic log: one file per start on the memory card.
#pragma once

#include <cstdint>
#include <string_view>

#include "shared/platform.h"
#include "zrvwatch/run_state.h"

namespace zrv::watch {

// Reads the switch and the card name and opens the file; called in the middle
// of the settings, after the lock-screen proximity setting.
void OpenLog(Platform& p, RunState& s);
// A fixed text; written only while the log is on.
void Log(Platform& p, RunState& s, std::u16string_view text);
// A signed decimal number followed by a text.
void Log(Platform& p, RunState& s, std::int32_t number, std::u16string_view text);
inline void LogWord(Platform& p, RunState& s, DWORD word, std::u16string_view text) {
  Log(p, s, static_cast<std::int32_t>(word), text);
}
// Closes the file when the log is on.
void CloseLog(Platform& p, RunState& s);

}  // namespace zrv::watch
