// The journal lines of program starts, written alike by `start` and the system
// service, so that scripts and scenarios read one form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/bindings/device_names.h"
#include "shared/posix/platform.h"
#include "shared/text.h"

namespace zrv::device {

inline std::string JournalQuote(std::string_view commandLine) {
  // The service quotes the same few command lines at every start and exit.
  thread_local std::string lastLine, lastQuoted;
  if (lastQuoted.empty() || commandLine != lastLine) {
    lastQuoted = QuoteForJournal(FromUtf8(commandLine));
    lastLine = commandLine;
  }
  return lastQuoted;
}

// WORD APP "COMMANDLINE", the head of every line of a program start.
inline std::string ProgramLine(std::string_view word, std::string_view app,
                               std::string_view commandLine) {
  return std::string(word) + " " + std::string(app) + " " + JournalQuote(commandLine);
}

inline std::string StartLine(std::string_view app, std::string_view commandLine) {
  return ProgramLine(names::figure::kJournalStart, app, commandLine);
}

inline std::string StartFailedLine(std::string_view app, std::string_view commandLine,
                                   std::string_view why) {
  return ProgramLine(names::figure::kJournalStartFailed, app, commandLine) + " " +
         std::string(why);
}

inline std::string ExitLine(std::string_view app, std::string_view commandLine, int code,
                            std::int64_t ms) {
  return ProgramLine(names::figure::kJournalExit, app, commandLine) + " " +
         std::to_string(code) + " (" + std::to_string(ms) + " ms)";
}

inline std::string TimeoutLine(std::string_view app, std::string_view commandLine,
                               std::int64_t ms) {
  return ProgramLine(names::figure::kJournalTimeout, app, commandLine) + " (" +
         std::to_string(ms) + " ms)";
}

inline std::string LostLine(std::string_view app, std::string_view commandLine,
                            std::string_view why) {
  return ProgramLine(names::figure::kJournalLost, app, commandLine) + " (" + std::string(why) + ")";
}

// `how`: "N ms", or why the time is not known.
inline std::string EndedLine(std::string_view app, std::string_view commandLine,
                             std::string_view how) {
  return ProgramLine(names::figure::kJournalEnded, app, commandLine) + " (" + std::string(how) + ")";
}

}  // namespace zrv::device
