// UTF-8 <-> UTF-16 on bytes of any kind: what decodes without a replacement
// encodes back to the very same bytes (so no other form of a character gets
// through), no ASCII byte is ever lost or made up, and every UTF-16 text, lone
// surrogates aside, survives the round trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Ascii(std::string_view s) {
  std::string out;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x80) out += c;
  return out;
}

std::string Ascii(std::u16string_view s) {
  std::string out;
  for (char16_t c : s)
    if (c < 0x80) out += static_cast<char>(c);
  return out;
}

// The text with each unpaired surrogate replaced, as encoding it must do.
std::u16string Paired(std::u16string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t c = s[i];
    bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
    if (high && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      out += c;
      out += s[++i];
    } else {
      out += high || low ? u'\uFFFD' : c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::u16string decoded = zrv::FromUtf8(bytes);
  Check(Ascii(decoded) == Ascii(bytes));
  if (decoded.find(u'\uFFFD') == std::u16string::npos) Check(zrv::ToUtf8(decoded) == bytes);
  Check(zrv::FromUtf8(zrv::ToUtf8(decoded)) == decoded);

  std::u16string units(size / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  Check(zrv::FromUtf8(zrv::ToUtf8(units)) == Paired(units));
  return 0;
}
