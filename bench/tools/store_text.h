// A name as the device store keeps it, for the bench programs that write the
// store with plain SQL: UTF-16 big-endian, ASCII only.
#pragma once

#include <string>

inline std::string Utf16(const std::string& s) {
  std::string out;
  for (char c : s) {
    out.push_back('\0');
    out.push_back(c);
  }
  return out;
}
