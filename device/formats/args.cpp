/*
 * Turns argument text into keys, UTF-16 and numbers, and reads a named file whole within a limit.
 * The parsers return false for bad input, and those that take a `why` put the message there, so
 * the caller decides how to report it. ParseKeyArg builds on ArgText for the encoding and on
 * KeyDepthError for the depth.
 */
#include "device/formats/args.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "shared/posix/registry.h"
#include "shared/text.h"

namespace zrv::device {

namespace {
// For ASCII names such as the hives; letters beyond a to z are not folded.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}
}  // namespace

bool ParseKeyArg(std::string_view text, KeyArg* out, std::string* why) {
  std::size_t sep = text.find('\\');
  std::string_view hive = text.substr(0, sep);
  std::string_view rest = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 1);
  if (EqualNoCase(hive, "HKCU") || EqualNoCase(hive, "HKEY_CURRENT_USER")) {
    out->hive = HKEY_CURRENT_USER;
  } else if (EqualNoCase(hive, "HKLM") || EqualNoCase(hive, "HKEY_LOCAL_MACHINE")) {
    out->hive = HKEY_LOCAL_MACHINE;
  } else {
    *why = "bad key '" + std::string(text) + "': it begins with HKCU\\ or HKLM\\";
    return false;
  }
  std::u16string folded;
  // A second backslash straight after the hive is refused here, before the depth is counted, since
  // KeyDepth would pass over a leading one.
  if (!ArgText(rest, &out->path) || !host::NormalizeKeyPath(out->path, &folded) ||
      (!rest.empty() && rest[0] == '\\')) {
    *why = "bad key '" + std::string(text) + "'";
    return false;
  }
  // The message shows only the first 60 bytes, as a path this deep has more than 500 separators.
  if (std::string deep = KeyDepthError(out->path); !deep.empty()) {
    *why = "bad key '" + std::string(text.substr(0, 60)) + "...': " + deep;
    return false;
  }
  return true;
}

// Counts the separators and adds one: `A\B\C` has two and is 3 levels deep. One leading backslash
// is ignored, so `\A\B` counts 2 like `A\B`.
std::size_t KeyDepth(std::u16string_view path) {
  if (!path.empty() && path[0] == u'\\') path.remove_prefix(1);
  if (path.empty()) return 0;
  return 1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), u'\\'));
}

std::string KeyDepthError(std::u16string_view path) {
  std::size_t depth = KeyDepth(path);
  if (depth <= kMaxKeyDepth) return "";
  return "a key " + std::to_string(depth) + " levels deep: more than the registry's " +
         std::to_string(kMaxKeyDepth);
}

bool ReadArgFile(const std::string& file, std::size_t max, std::string* text, std::string* why) {
  // The standard input is duplicated, so the close calls below can be the same for both cases and
  // leave descriptor 0 open.
  int fd = file == "-" ? ::dup(0) : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const std::string name = file == "-" ? "the standard input" : file;
  if (fd < 0) {
    *why = "cannot read " + name + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // Opening a folder for reading succeeds and only the read fails, so it is caught here with a
  // clearer message.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    *why = name + " is a folder, not a file";
    return false;
  }
  auto tooLarge = [&] {
    *why = name + " is larger than " + std::to_string(max) + " bytes, more than any such file " +
           "holds; nothing of it was used";
    return false;
  };
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max) {
    ::close(fd);
    return tooLarge();
  }
  text->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before it gave data; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = "cannot read " + name + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    // Counts what is kept plus what just came, so exactly `max` bytes pass. This also catches a
    // regular file that grew after its size was taken.
    if (text->size() + static_cast<std::size_t>(n) > max) {
      ::close(fd);
      // The part already read is dropped, as the message promises.
      text->clear();
      return tooLarge();
    }
    text->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

std::string_view HiveName(HKEY hive) {
  return hive == HKEY_CURRENT_USER ? "HKCU" : hive == HKEY_LOCAL_MACHINE ? "HKLM" : "?";
}

bool ArgText(std::string_view text, std::u16string* out) {
  *out = FromUtf8(text);
  return ToUtf8(*out) == text;
}

bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t* out) {
  // The largest 64-bit number, 18446744073709551615, has 20 digits. Leading zeros count towards
  // the limit.
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Asks whether v * 10 + d would pass max without computing it: for a max of 100 and v = 10,
    // digit 0 passes and digit 1 does not.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace zrv::device
