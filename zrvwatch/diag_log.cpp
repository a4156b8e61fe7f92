/*
 * Writes diagnostic lines to a file named after the moment of the start. OpenLog needs s.StateKey
 * open; once it has read the switch, LoggingOn stays nonzero only with an open LogFile. Log and
 * CloseLog test that one flag, so a failed open costs the run its log and nothing else.
 */
#include "zrvwatch/diag_log.h"

#include <string>

#include "shared/names.h"
#include "shared/registry_io.h"
#include "shared/text.h"

namespace zrv::watch {

namespace n = names;

namespace {

constexpr DWORD kCardNameBytes = 1024;
constexpr std::size_t kShortestCardName = 7;
constexpr std::size_t kLongestPath = 255;

}  // namespace

void OpenLog(Platform& p, RunState& s) {
  auto logging = ReadNumber(p, s.StateKey, n::kLogging);
  if (!logging) return;
  s.LoggingOn = *logging;
  auto card = ReadText(p, s.StateKey, n::kSDCardName, kCardNameBytes);
  if (!card || card->size() < kShortestCardName) {
    s.LoggingOn = 0;
    return;
  }
  if (s.LoggingOn == 0) return;

  std::u16string folder = std::u16string(n::kRootPath) + *card + std::u16string(n::kLogFolder);
  // The name is stamped before the folder is made so that a path too long
  // for the card is refused before anything is written.
  SYSTEMTIME now{};
  p.GetLocalTime(&now);
  std::u16string path = folder;
  path += n::kLogPrefix;
  path += ItowWord(ClockStamp(now));
  path += n::kLogStampSeparator;
  path += ItowWord(now.wMilliseconds);
  path += n::kLogSuffix;
  // A path of 255 characters passes; 256 switches the log off.
  if (path.size() > kLongestPath) {
    s.LoggingOn = 0;
    return;
  }
  // The result is not checked: the folder may exist from an earlier start, and _wfopen shows
  // whether the path is usable.
  p.CreateDirectoryW(folder, nullptr);
  s.LogFile = p._wfopen(path, n::kLogFileMode);
  if (s.LogFile == 0) s.LoggingOn = 0;
}

void Log(Platform& p, RunState& s, std::u16string_view text) {
  if (s.LoggingOn == 0) return;
  s.LineBuffer.assign(text);
  p.fputws(s.LineBuffer, s.LogFile);
}

// Nothing is put between number and text, and fputws adds no line end, so the text has to bring
// both.
void Log(Platform& p, RunState& s, std::int32_t number, std::u16string_view text) {
  if (s.LoggingOn == 0) return;
  s.LineBuffer = Itow(number);
  s.LineBuffer += text;
  p.fputws(s.LineBuffer, s.LogFile);
}

void CloseLog(Platform& p, RunState& s) {
  if (s.LoggingOn == 0) return;
  p.fclose(s.LogFile);
  // Nothing may reach a closed file.
  s.LogFile = 0;
  s.LoggingOn = 0;
}

}  // namespace zrv::watch
