// How zrvdevice speaks to a person: every error and warning in one form
// ("zrvdevice: ..." on stderr), and colour only where a terminal shows it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace zrv::device {

enum class ColourMode { kAuto, kAlways, kNever };
// auto, always or never; false for another word.
bool ParseColourMode(std::string_view word, ColourMode* mode);
void SetColourMode(ColourMode mode);

enum class Tone { kOk, kFailed, kWarning, kError };
// Whether `stream` gets colour: always, never, or (auto) a terminal, unless
// NO_COLOR is set or TERM is dumb.
bool Coloured(std::FILE* stream);
// `text` in the tone's colour when `stream` gets colour, else as it is.
std::string Tinted(Tone tone, std::string_view text, std::FILE* stream);

// "zrvdevice: message" on stderr.
void PrintError(std::string_view message);
// "zrvdevice: STEP ..." on stderr: a phase of a command that takes seconds
// (init --wine, recover), so that a wait is never silent.
void PrintProgress(std::string_view step);
// "zrvdevice: warning: message" on stderr; with `where` (FILE:LINE)
// "zrvdevice: FILE:LINE: warning: message".
void PrintWarning(std::string_view message, std::string_view where = {});

}  // namespace zrv::device
