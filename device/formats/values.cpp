// Registry values in zrvdevice's own words: how `reg set` reads them and how
// `reg get`, `reg list`, the scenarios and the tab's view show them.
#include <cctype>
#include <cstdio>
#include <iterator>

#include "device/formats/args.h"
#include "device/formats/values.h"
#include "shared/posix/store.h"
#include "shared/text.h"
#include "shared/value_types.h"

namespace zrv::device {

namespace {

// Larger values are refused rather than stored: no handset keeps such data.
constexpr std::size_t kMaxValueBytes = 1 << 20;

// Works pair by pair, so "0aFF" gives the bytes 10 and 255. An odd length is refused before *out
// is touched, while a bad digit found later leaves the pairs already read in it. Empty text
// succeeds with no bytes, which is how a zero-length binary value is written.
bool ParseHex(std::string_view text, std::vector<BYTE>* out) {
  if (text.size() % 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return true;
}

std::string Hex(const std::vector<BYTE>& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (BYTE b : data) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// Compares byte by byte. The casts to unsigned char matter because tolower is undefined for
// negative char values, which UTF-8 bytes can be.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// `reg set`'s type word: dword, sz, binary, or the registry editor's names.
std::string_view TypeWord(std::string_view type) {
  // The short words must match exactly in lower case, while the REG_ names match in any case:
  // "reg_sz" gives "sz", but "SZ" gives nothing. The returned view points into a string literal,
  // so it stays valid after the call.
  for (std::string_view t : {"dword", "sz", "binary"})
    if (type == t || EqualNoCase(type, "REG_" + std::string(t))) return t;
  return {};
}

}  // namespace

// Unsigned, 0x and hex digits, or negative as two's complement.
bool ParseDword(std::string_view text, DWORD* out) {
  std::uint64_t v;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // Ten characters are the prefix and eight digits, the most that fit 32 bits; without this
    // limit the shifts by 16 below would silently drop the high digits. Leading zeros count
    // towards the limit too.
    if (text.size() > 10) return false;
    DWORD n = 0;
    for (char c : text.substr(2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      // The isxdigit test has already passed, so anything above '9' is a letter: 'F' becomes 'f'
      // and gives 15.
      int d = c <= '9' ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
      n = n * 16 + static_cast<DWORD>(d);
    }
    *out = n;
    return true;
  }
  if (!text.empty() && text[0] == '-') {
    // The magnitude may reach 2147483648, one more than the positive half of a signed number.
    // Subtracting from 2^32 gives the two's complement: "-1" becomes 4294967295 and "-2147483648"
    // becomes 0x80000000. For "-0" the result is 2^32 itself, which the cast wraps to 0.
    if (!ParseUnsigned(text.substr(1), 0x80000000u, &v)) return false;
    *out = static_cast<DWORD>(0x100000000ull - v);
    return true;
  }
  if (!ParseUnsigned(text, 0xFFFFFFFFu, &v)) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

std::vector<BYTE> DwordBytes(DWORD v) {
  // Lowest byte first, whatever the host's own order: 0x01020304 is stored as 04 03 02 01. DwordOf
  // reads the same order back.
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
          static_cast<BYTE>(v >> 24)};
}

std::optional<DWORD> DwordOf(const std::vector<BYTE>& data) {
  if (data.size() != 4) return std::nullopt;
  // Each byte is widened to DWORD before its shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<DWORD>(data[0]) | static_cast<DWORD>(data[1]) << 8 |
         static_cast<DWORD>(data[2]) << 16 | static_cast<DWORD>(data[3]) << 24;
}

std::string TextOf(const std::vector<BYTE>& data) {
  std::u16string s;
  // Pairs of bytes form UTF-16 units, low byte first. The bound i + 1 leaves out a last odd byte
  // instead of reading past the end.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2)
    s.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  return ToUtf8(std::u16string_view(s).substr(0, TerminatedLength(s.data(), s.size())));
}

bool ParseTypedValue(std::string_view type, std::string_view value, DWORD* regType,
                     std::vector<BYTE>* data, std::string* why) {
  // TypeWord folds both spellings into one word, so each type has a single branch below; an
  // unknown type comes back empty and reaches the last branch.
  std::string_view word = TypeWord(type);
  if (word == "dword") {
    DWORD n;
    if (!ParseDword(value, &n)) {
      *why = "bad dword '" + std::string(value) + "' (-2147483648..4294967295, or 0x and hex digits)";
      return false;
    }
    *regType = REG_DWORD;
    *data = DwordBytes(n);
  } else if (word == "sz") {
    std::u16string text;
    if (!ArgText(value, &text)) {
      *why = "bad text: not UTF-8";
      return false;
    }
    *regType = REG_SZ;
    *data = TextData(text);
  } else if (word == "binary") {
    // The bytes go straight into *data, so after a failure it may hold the pairs before the bad
    // one. Callers must go by the return value.
    if (!ParseHex(value, data)) {
      *why = "bad hex '" + std::string(value) + "' (pairs of hex digits)";
      return false;
    }
    *regType = REG_BINARY;
  } else {
    *why = "bad type '" + std::string(type) + "' (dword, sz or binary; REG_DWORD, REG_SZ, REG_BINARY)";
    return false;
  }
  // The limit is on the converted bytes, not on the typed text, so it is checked once for all
  // types. By now *regType and *data are already filled, even when the value is refused.
  if (data->size() > kMaxValueBytes) {
    *why = "value too large (at most 1 MiB)";
    return false;
  }
  return true;
}

std::string FormatValue(const host::StoredValue& v, std::string* type) {
  std::optional<DWORD> n = DwordOf(v.data);
  // Both the type and the length must fit. A REG_DWORD of, say, 3 bytes has no number and falls
  // through to the hex form, with "binary" as its type.
  if (v.type == REG_DWORD && n) {
    if (type) *type = "dword";
    return std::to_string(*n);
  }
  if (v.type == REG_SZ) {
    if (type) *type = "sz";
    return TextOf(v.data);
  }
  if (type) *type = "binary";
  return Hex(v.data);
}

std::string ListedValue(const host::StoredValue& v, std::string* type) {
  // Indexed by the registry's type number, 0 to 11, so the order of the names must not change. A
  // number past the end is shown as "type 12" and so on.
  static const char* const kNames[] = {"REG_NONE",
                                       "REG_SZ",
                                       "REG_EXPAND_SZ",
                                       "REG_BINARY",
                                       "REG_DWORD",
                                       "REG_DWORD_BIG_ENDIAN",
                                       "REG_LINK",
                                       "REG_MULTI_SZ",
                                       "REG_RESOURCE_LIST",
                                       "REG_FULL_RESOURCE_DESCRIPTOR",
                                       "REG_RESOURCE_REQUIREMENTS_LIST",
                                       "REG_QWORD"};
  *type = v.type < std::size(kNames) ? kNames[v.type] : "type " + std::to_string(v.type);
  // Unlike in FormatValue, the type name is already settled here: data of the wrong length for its
  // type keeps that name and is shown as hex.
  std::optional<DWORD> n = DwordOf(v.data);
  if (v.type == 4 && n) return std::to_string(*n);
  if (v.type == 11 && v.data.size() == 8) {
    std::uint64_t q = 0;
    // Goes from the highest byte down, since the data is stored lowest byte first: 01 02 and six
    // zeros give 513. The test comes before the decrement, so the unsigned index stops after 0
    // without wrapping.
    for (std::size_t i = 8; i-- > 0;) q = q << 8 | v.data[i];
    return std::to_string(q);
  }
  if (v.type == 1 || v.type == 2) return TextOf(v.data);
  if (v.type == 7) {
    // Texts, each ended by a terminator, the list by an empty one.
    std::u16string all;
    for (std::size_t i = 0; i + 1 < v.data.size(); i += 2)
      all.push_back(static_cast<char16_t>(v.data[i] | v.data[i + 1] << 8));
    while (!all.empty() && all.back() == u'\0') all.pop_back();
    std::string out;
    std::size_t from = 0;
    // With <= the loop runs once even for an empty list. For "a", terminator, "b" the size is 3:
    // the passes start at 0 and 2, and the next start, 4, ends the loop.
    while (from <= all.size()) {
      std::size_t end = all.find(u'\0', from);
      if (end == std::u16string::npos) end = all.size();
      // The separator goes before each text but the first, as a visible backslash and zero. An
      // empty text between two others still gets its place.
      out += (from ? "\\0" : "") + ToUtf8(std::u16string_view(all).substr(from, end - from));
      from = end + 1;
    }
    return out;
  }
  return Hex(v.data);
}

std::string ListedName(std::u16string_view name) {
  return name.empty() ? "(default)" : ToUtf8(name);
}

std::string StampText(DWORD stamp) {
  char buf[16];
  // 93005 splits into 9, 30 and 5 and gives "09:30:05". Even the largest DWORD needs only 12
  // characters, so the buffer suffices.
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", stamp / 10000, stamp / 100 % 100, stamp % 100);
  return buf;
}

}  // namespace zrv::device

namespace zrv::device {

std::string TypeWarning(HKEY hive, std::u16string_view path, std::u16string_view name,
                        DWORD type) {
  // Drops one leading backslash and folds the name, so that a path matches the table whether or
  // not it was written with one.
  auto folded = [](std::u16string_view p) {
    if (!p.empty() && p[0] == u'\\') p.remove_prefix(1);
    return host::FoldName(p);
  };
  std::u16string key = folded(path), value = host::FoldName(name);
  for (const names::ValueType& t : names::kValueTypes) {
    HKEY h = t.hive == names::Hive::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    // Hive, key and value name must all match; the first entry that does decides the answer, and
    // the table is not searched further.
    if (h != hive || folded(t.key) != key || host::FoldName(t.name) != value) continue;
    static const struct {
      names::Form form;
      DWORD type;
      const char* words;
    } kForms[] = {{names::Form::kNumber, REG_DWORD, "a number (dword)"},
                  {names::Form::kText, REG_SZ, "a text (sz)"},
                  {names::Form::kBytes, REG_BINARY, "bytes (binary)"}};
    for (const auto& f : kForms) {
      // Passes over the rows for other forms as well as a row whose type already fits, so a
      // fitting type ends the loop without a warning.
      if (f.form != t.form || f.type == type) continue;
      return "the tools read " + std::string(HiveName(hive)) + "\\" + ToUtf8(path) + " " +
             ToUtf8(name) + " as " + f.words + ", not as " +
             (type == REG_DWORD ? "dword" : type == REG_SZ ? "sz" : type == REG_BINARY ? "binary"
                                                                      : "type " + std::to_string(type));
    }
    return "";
  }
  return "";
}

}  // namespace zrv::device
