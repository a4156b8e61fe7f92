// The journal lines of program starts, written alike by `start` and the system
// service, so that scripts and scenarios read one form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/names.h"
#include "shared/posix/host_platform.h"
#include "shared/text.h"

namespace zrv::device {

// Builds journal lines as plain strings with a common front: the event's word, the program and the
// quoted command line, separated by single spaces. The command line is turned from UTF-8 into
// UTF-16 for the host's quoting, and all the builders take it from here, so one command line looks
// the same in each kind of line.
inline std::string JournalQuote(std::string_view commandLine) {
  return host::QuoteForJournal(FromUtf8(commandLine));
}

inline std::string StartLine(std::string_view app, std::string_view commandLine) {
  return std::string(names::figure::kJournalStart) + " " + std::string(app) + " " +
         JournalQuote(commandLine);
}

// The reason comes last and unquoted, so it may contain spaces.
inline std::string StartFailedLine(std::string_view app, std::string_view commandLine,
                                   std::string_view why) {
  return std::string(names::figure::kJournalStartFailed) + " " + std::string(app) + " " +
         JournalQuote(commandLine) + " " + std::string(why);
}

// Code 0 after 125 ms ends the line with "0 (125 ms)"; a time-out line has no code before its
// parentheses.
inline std::string ExitLine(std::string_view app, std::string_view commandLine, int code,
                            std::int64_t ms) {
  return std::string(names::figure::kJournalExit) + " " + std::string(app) + " " +
         JournalQuote(commandLine) + " " + std::to_string(code) + " (" + std::to_string(ms) +
         " ms)";
}

inline std::string TimeoutLine(std::string_view app, std::string_view commandLine,
                               std::int64_t ms) {
  return std::string(names::figure::kJournalTimeout) + " " + std::string(app) + " " +
         JournalQuote(commandLine) + " (" + std::to_string(ms) + " ms)";
}

}  // namespace zrv::device
