/*
 * Writes messages to stderr and decides whether they carry terminal colour. One mode, shared by
 * the whole process and automatic until SetColourMode changes it, steers Coloured. Tinted asks
 * Coloured about the stream it is given, and the error and warning printers pass just their prefix
 * word through Tinted, so the message itself stays plain.
 */
#include "device/formats/report.h"

#include <unistd.h>

#include <cstdlib>

namespace zrv::device {

namespace {
ColourMode g_mode = ColourMode::kAuto;

const char* Code(Tone tone) {
  switch (tone) {
    case Tone::kOk: return "\033[32m";
    case Tone::kFailed: return "\033[1;31m";
    case Tone::kWarning: return "\033[33m";
    case Tone::kError: return "\033[31m";
  }
  return "";
}
}  // namespace

// An unknown word leaves *mode untouched.
bool ParseColourMode(std::string_view word, ColourMode* mode) {
  if (word == "auto") *mode = ColourMode::kAuto;
  else if (word == "always") *mode = ColourMode::kAlways;
  else if (word == "never") *mode = ColourMode::kNever;
  else return false;
  return true;
}

void SetColourMode(ColourMode mode) { g_mode = mode; }

bool Coloured(std::FILE* stream) {
  if (g_mode != ColourMode::kAuto) return g_mode == ColourMode::kAlways;
  const char* no = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // An empty NO_COLOR counts as unset, and TERM must be exactly "dumb" to turn colour off.
  if ((no && *no) || (term && std::string_view(term) == "dumb")) return false;
  return ::isatty(::fileno(stream)) == 1;
}

std::string Tinted(Tone tone, std::string_view text, std::FILE* stream) {
  if (!Coloured(stream)) return std::string(text);
  // The reset at the end keeps the colour from running into whatever is printed next.
  return Code(tone) + std::string(text) + "\033[0m";
}

void PrintError(std::string_view message) {
  std::fprintf(stderr, "%s %s\n", Tinted(Tone::kError, "zrvdevice:", stderr).c_str(),
               std::string(message).c_str());
}

void PrintProgress(std::string_view step) {
  std::fprintf(stderr, "zrvdevice: %s ...\n", std::string(step).c_str());
  std::fflush(stderr);
}

void PrintWarning(std::string_view message, std::string_view where) {
  std::string at = where.empty() ? "" : std::string(where) + ": ";
  std::fprintf(stderr, "zrvdevice: %s%s %s\n", at.c_str(),
               Tinted(Tone::kWarning, "warning:", stderr).c_str(), std::string(message).c_str());
}

}  // namespace zrv::device
