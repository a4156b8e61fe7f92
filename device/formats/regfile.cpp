// Registry files: the registry editor's text format, read and written.
#include "device/formats/regfile.h"

#include <algorithm>
#include <cstdio>

#include "device/formats/args.h"
#include "shared/text.h"

namespace zrv::device::regfile {

namespace {

using U = std::u16string;
using V = std::u16string_view;

// As for `reg set`: no handset keeps larger values.
constexpr std::size_t kMaxValueBytes = 1 << 20;

// Parse accepts both headers and treats what follows alike; Format writes only this one.
const char16_t* const kHeader5 = u"Windows Registry Editor Version 5.00";
const char16_t* const kHeader4 = u"REGEDIT4";

bool Blank(char16_t c) { return c == u' ' || c == u'\t'; }

// A carriage return is dropped at the end only; elsewhere it stays and makes the line fail to
// parse.
V Trim(V s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (Blank(s.back()) || s.back() == u'\r')) s.remove_suffix(1);
  return s;
}

// For comparing file text with ASCII words, so b must be ASCII.
bool EqualNoCase(V a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i];
    char y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != static_cast<char16_t>(y)) return false;
  }
  return true;
}

// -1 marks a character that is no hex digit, which the callers test for.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// 1 to 8 hex digits.
bool HexNumber(V s, DWORD* out) {
  // Eight digits fill a DWORD exactly, so the sum below cannot overflow: 2d gives 2 * 16 + 13 =
  // 45.
  if (s.empty() || s.size() > 8) return false;
  *out = 0;
  for (char16_t c : s) {
    if (HexDigit(c) < 0) return false;
    *out = *out * 16 + static_cast<DWORD>(HexDigit(c));
  }
  return true;
}

// The file's text as lines of UTF-16; false (with *why) for bytes that are no text.
bool Decode(std::string_view bytes, std::vector<U>* lines, int* badLine, std::string* why) {
  // Both encodings end up in this one text, which is split into lines at the end. The first two
  // bytes decide: FF FE is UTF-16 little-endian, FE FF is refused, and anything else is taken as
  // UTF-8.
  U text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    if (bytes.size() % 2) {
      *badLine = 0;
      *why = "UTF-16 text of an odd number of bytes";
      return false;
    }
    // Starts after the mark and takes the low byte first, so 41 00 is 'A'.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           static_cast<unsigned char>(bytes[i + 1]) << 8));
    // Half a character is no text, as a bad byte of UTF-8 is not: taken into
    // the store, it could never be written out again as it was read.
    for (std::size_t i = 0; i < text.size(); ++i) {
      char16_t c = text[i];
      bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
      // A high half followed by a low one is a whole character, such as D83D DE00, and both are
      // passed over. Any half met otherwise stands alone.
      if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        ++i;
      } else if (high || low) {
        *badLine = 1 + static_cast<int>(std::count(text.begin(), text.begin() + i, u'\n'));
        *why = "not UTF-16 text: half a character (an unpaired surrogate)";
        return false;
      }
    }
  } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
             static_cast<unsigned char>(bytes[1]) == 0xFF) {
    *badLine = 1;
    *why = "UTF-16 big-endian text (the registry editor writes little-endian)";
    return false;
  } else {
    // The UTF-8 mark is optional and must go, or the header would not match.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    int line = 1;
    // Converted line by line, so that a bad byte can be reported with its line. Text that changes
    // on the way to UTF-16 and back was not UTF-8.
    for (std::size_t from = 0; from <= bytes.size(); ++line) {
      std::size_t end = bytes.find('\n', from);
      if (end == std::string_view::npos) end = bytes.size();
      std::string_view piece = bytes.substr(from, end - from);
      U wide = FromUtf8(piece);
      if (ToUtf8(wide) != piece) {
        *badLine = line;
        *why = "not UTF-8 text (save the file as UTF-8 or as UTF-16 with a byte order mark)";
        return false;
      }
      text += wide;
      // A line feed is put back only where there was one, so the last line gains none.
      if (end < bytes.size()) text += u'\n';
      from = end + 1;
    }
  }
  // The <= lets an empty text still give one empty line, so `lines` is never empty after success;
  // Parse counts on that when it takes lines.size() - 1.
  for (std::size_t from = 0; from <= text.size();) {
    std::size_t end = text.find(u'\n', from);
    if (end == U::npos) end = text.size();
    U line = text.substr(from, end - from);
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    lines->push_back(std::move(line));
    from = end + 1;
  }
  return true;
}

// A quoted name or text beginning at s[*i] == '"'; *i ends after the closing quote.
bool Quoted(V s, std::size_t* i, U* out, std::string* why) {
  out->clear();
  // The first step passes the opening quote. At an escape, *i moves on once more inside the loop.
  for (++*i; *i < s.size(); ++*i) {
    char16_t c = s[*i];
    if (c == u'"') {
      // Leaves *i after the quote, where the callers look for "=" or for stray text.
      ++*i;
      return true;
    }
    if (c == u'\\') {
      // A backslash at the very end escapes nothing, so the quote counts as unterminated.
      if (++*i >= s.size()) break;
      switch (s[*i]) {
        case u'\\': c = u'\\'; break;
        case u'"': c = u'"'; break;
        case u'n': c = u'\n'; break;
        case u'r': c = u'\r'; break;
        case u't': c = u'\t'; break;
        default:
          *why = "unknown escape \\" + ToUtf8(s.substr(*i, 1)) + " (\\\\, \\\", \\n, \\r, \\t)";
          return false;
      }
    }
    out->push_back(c);
  }
  *why = "unterminated quote";
  return false;
}

// "HKEY_CURRENT_USER\path" into hive and path.
bool ParseKey(V text, HKEY* hive, U* path, std::string* why) {
  std::size_t sep = text.find(u'\\');
  V name = text.substr(0, sep);
  V rest = sep == V::npos ? V() : text.substr(sep + 1);
  if (EqualNoCase(name, "HKEY_CURRENT_USER") || EqualNoCase(name, "HKCU")) {
    *hive = HKEY_CURRENT_USER;
  } else if (EqualNoCase(name, "HKEY_LOCAL_MACHINE") || EqualNoCase(name, "HKLM")) {
    *hive = HKEY_LOCAL_MACHINE;
  } else if (name.starts_with(u"HKEY_") || name.starts_with(u"hkey_")) {
    *why = "the device has no hive " + ToUtf8(name) +
           " (HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE only)";
    return false;
  } else {
    *why = "bad key '" + ToUtf8(text) + "': it begins with HKEY_CURRENT_USER\\ or HKEY_LOCAL_MACHINE\\";
    return false;
  }
  U folded;
  // A hive alone is a key with an empty path, but `HKEY_CURRENT_USER\` with nothing after the
  // backslash is refused.
  if ((sep != V::npos && rest.empty()) || (!rest.empty() && rest[0] == u'\\') ||
      !host::NormalizeKeyPath(rest, &folded)) {
    *why = "bad key '" + ToUtf8(text) + "': an empty part";
    return false;
  }
  if (std::string deep = ::zrv::device::KeyDepthError(rest); !deep.empty()) {
    *why = deep;
    return false;
  }
  *path = U(rest);
  return true;
}

// Comma-separated hex bytes, blanks allowed around them.
bool HexBytes(V s, std::vector<BYTE>* out, std::string* why) {
  out->clear();
  s = Trim(s);
  // No data is valid: `hex:` is a value of zero bytes.
  if (s.empty()) return true;
  std::size_t i = 0;
  while (true) {
    while (i < s.size() && Blank(s[i])) ++i;
    // -1 stands both for a character that is no digit and for the end of the text.
    int hi = i < s.size() ? HexDigit(s[i]) : -1;
    int lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    if (hi < 0) {
      *why = "bad hex data: pairs of hex digits separated by commas";
      return false;
    }
    // A single digit is a byte of its own, so `a,0b` gives 0A 0B.
    if (lo < 0) {
      out->push_back(static_cast<BYTE>(hi));
      i += 1;
    } else {
      out->push_back(static_cast<BYTE>(hi * 16 + lo));
      i += 2;
    }
    while (i < s.size() && Blank(s[i])) ++i;
    if (i == s.size()) return true;
    // Bytes must be separated: in `0a0b` the second 0 stands where a comma has to be, and the data
    // is refused.
    if (s[i] != u',') {
      *why = "bad hex data: pairs of hex digits separated by commas";
      return false;
    }
    if (++i == s.size()) return true;  // a trailing comma before a line's end
  }
}

// The data after "=": its type and bytes, or a deletion.
bool ParseData(V data, bool* remove, DWORD* type, std::vector<BYTE>* bytes, std::string* why) {
  *remove = false;
  // Only a bare minus deletes; type and bytes are then left as they were.
  if (data == u"-") {
    *remove = true;
    return true;
  }
  if (!data.empty() && data[0] == u'"') {
    std::size_t i = 0;
    U text;
    if (!Quoted(data, &i, &text, why)) return false;
    // Blanks may follow the closing quote, but nothing else.
    if (!Trim(data.substr(i)).empty()) {
      *why = "text after the closing quote";
      return false;
    }
    *type = REG_SZ;
    *bytes = TextData(text);
    return true;
  }
  std::size_t colon = data.find(u':');
  V kind = data.substr(0, colon == V::npos ? data.size() : colon);
  V rest = colon == V::npos ? V() : data.substr(colon + 1);
  if (colon != V::npos && EqualNoCase(kind, "dword")) {
    DWORD n = 0;
    // The bytes are then stored low byte first, so dword:0000002d becomes 2D 00 00 00.
    if (!HexNumber(Trim(rest), &n)) {
      *why = "bad dword: 1 to 8 hex digits, as dword:0000002d";
      return false;
    }
    *type = REG_DWORD;
    *bytes = {static_cast<BYTE>(n), static_cast<BYTE>(n >> 8), static_cast<BYTE>(n >> 16),
              static_cast<BYTE>(n >> 24)};
    return true;
  }
  if (colon != V::npos && EqualNoCase(kind, "hex")) {
    *type = REG_BINARY;
    return HexBytes(rest, bytes, why);
  }
  // More than five characters means at least one digit between the parentheses. In `hex(2)` the
  // six characters leave one, and substr(4, 1) takes the 2 as the type.
  if (colon != V::npos && kind.size() > 5 && EqualNoCase(kind.substr(0, 4), "hex(") &&
      kind.back() == u')') {
    DWORD n = 0;
    if (!HexNumber(kind.substr(4, kind.size() - 5), &n)) {
      *why = "bad type in " + ToUtf8(kind) + ": hex(N) with N a hex number";
      return false;
    }
    *type = n;
    return HexBytes(rest, bytes, why);
  }
  *why = "bad value: \"text\", dword:, hex:, hex(N): or -";
  return false;
}

}  // namespace

// Goes on after a bad line and gathers the errors with their line numbers, so one run shows as
// many as it can. The good lines are still in `changes`, so a caller that wants all or nothing
// must look at `errors` first. A file that cannot be decoded or lacks the header stops at once.
Parsed Parse(std::string_view bytes) {
  Parsed out;
  std::vector<U> lines;
  int badLine = 0;
  std::string why;
  if (!Decode(bytes, &lines, &badLine, &why)) {
    out.errors.push_back({badLine, why});
    return out;
  }
  std::size_t i = 0;
  while (i < lines.size() && Trim(lines[i]).empty()) ++i;
  if (i == lines.size() || (Trim(lines[i]) != kHeader5 && Trim(lines[i]) != kHeader4)) {
    // In a file of blank lines only, i is past the end, so the last line is named.
    out.errors.push_back({static_cast<int>(std::min(i, lines.size() - 1) + 1),
                          "not a registry file: it begins with \"Windows Registry Editor "
                          "Version 5.00\" or \"REGEDIT4\""});
    return out;
  }
  // The key that the value lines belong to. inKey is false until a good [KEY] line, and again
  // after a bad one, so that no value lands under the key before it.
  bool inKey = false, deleted = false;
  HKEY hive = 0;
  U path;
  for (++i; i < lines.size(); ++i) {
    int line = static_cast<int>(i) + 1;
    V s = Trim(lines[i]);
    auto fail = [&](const std::string& message) { out.errors.push_back({line, message}); };
    if (s.empty() || s[0] == u';') continue;
    if (s[0] == u'[') {
      // A lone "[" fails here too, so the length less 2 below cannot wrap.
      if (s.back() != u']') {
        fail("a key line ends with ]");
        inKey = false;
        continue;
      }
      V inner = s.substr(1, s.size() - 2);
      // `[-HKEY_CURRENT_USER\X]` deletes the key; the minus is removed before the name is parsed.
      deleted = !inner.empty() && inner[0] == u'-';
      if (deleted) inner.remove_prefix(1);
      inKey = ParseKey(inner, &hive, &path, &why);
      if (!inKey) {
        fail(why);
        continue;
      }
      if (deleted && path.empty()) {
        fail("a hive cannot be deleted");
        inKey = false;
        continue;
      }
      Change c;
      c.kind = deleted ? Change::Kind::kDeleteKey : Change::Kind::kCreateKey;
      c.line = line;
      c.hive = hive;
      c.path = path;
      out.changes.push_back(std::move(c));
      continue;
    }
    if (s[0] != u'"' && s[0] != u'@') {
      fail("neither a [KEY] line, a value line nor a ; comment");
      continue;
    }
    // The value's name, then "=", then its data, which hex data may continue
    // on the next lines after a trailing "\".
    U name;
    // Where the text after the name begins. For @ it is 1 and the name stays empty, which stands
    // for the key's default value.
    std::size_t at = 0;
    bool named = s[0] == u'@' ? (at = 1, true) : Quoted(s, &at, &name, &why);
    U data(Trim(s.substr(std::min(at, s.size()))));
    bool hasEquals = named && !data.empty() && data[0] == u'=';
    if (hasEquals) data = U(Trim(V(data).substr(1)));
    bool hex = data.size() >= 3 && EqualNoCase(V(data).substr(0, 3), "hex");
    // Lines are joined before the errors are reported, so that a refused value does not leave its
    // data lines to be taken for lines of their own. `hex:01,\` followed by `  02` becomes
    // `hex:01,02`. An error still names the first line, as `line` was set before.
    while (hex && !data.empty() && data.back() == u'\\' && i + 1 < lines.size()) {
      data.pop_back();
      data += Trim(lines[++i]);
    }
    if (!named) {
      fail(why);
      continue;
    }
    if (!hasEquals) {
      fail("a value line is \"name\"=DATA or @=DATA");
      continue;
    }
    if (!inKey) {
      fail(deleted ? "a value under a deleted key" : "a value before any [KEY] line");
      continue;
    }
    if (deleted) {
      fail("a value under a deleted key");
      continue;
    }
    Change c;
    bool remove;
    if (!ParseData(data, &remove, &c.type, &c.data, &why)) {
      fail(why);
      continue;
    }
    // Measured on the decoded bytes, so the length of the file's text does not matter. A deletion
    // has no data and passes.
    if (c.data.size() > kMaxValueBytes) {
      fail("value too large (at most 1 MiB)");
      continue;
    }
    c.kind = remove ? Change::Kind::kDeleteValue : Change::Kind::kSetValue;
    c.line = line;
    c.hive = hive;
    c.path = path;
    c.name = std::move(name);
    out.changes.push_back(std::move(c));
  }
  return out;
}

// --- Writing ---

namespace {

// The counterpart of Quoted, with the same five escapes. Working on UTF-8 bytes is sound because
// the bytes of a longer character are 0x80 or more and cannot equal one of these.
std::string Escaped(V text) {
  std::string out = "\"";
  for (char c : ToUtf8(text)) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The text of REG_SZ data that reads back to the same bytes as "text": one
// terminator at the end, no other zero, no control character, whole UTF-16.
bool PlainText(const std::vector<BYTE>& data, U* out) {
  // The terminator alone takes two bytes, and UTF-16 has an even number of them. Data that fails
  // here is written as hex by Format, so nothing is lost.
  if (data.size() < 2 || data.size() % 2) return false;
  out->clear();
  // Stops before the last two bytes, which are tested as the terminator below: 41 00 00 00 gives
  // "A". A zero earlier in the data is refused as a control character.
  for (std::size_t i = 0; i + 2 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c < 0x20 || c == 0x7F) return false;
    out->push_back(c);
  }
  if (data[data.size() - 2] || data[data.size() - 1]) return false;
  for (std::size_t i = 0; i < out->size(); ++i) {
    char16_t c = (*out)[i];
    bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
    // The low half of a pair is skipped together with its high half, so one met here has no
    // partner.
    if (low) return false;
    if (high) {
      if (i + 1 >= out->size() || (*out)[i + 1] < 0xDC00 || (*out)[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

// "hex:" or "hex(N):" and the bytes, wrapped at 80 columns as the registry
// editor wraps them: a trailing ",\" and two blanks on the next line.
void AppendHex(std::string* out, std::size_t column, const std::string& head,
               const std::vector<BYTE>& data) {
  static const char kDigits[] = "0123456789abcdef";
  *out += head;
  // The caller passes the width of the name and "=", so the first line is wrapped with them
  // counted in.
  column += head.size();
  for (std::size_t i = 0; i < data.size(); ++i) {
    bool last = i + 1 == data.size();
    // A byte takes two columns and its comma a third; stopping at 78 leaves room for the
    // backslash. At column 76 a further byte with its comma would reach 79, so it goes on the next
    // line.
    if (column + (last ? 2 : 3) > 78) {
      *out += "\\\n  ";
      // A continuation line begins after its two blanks, and so holds 25 bytes: 2 + 25 * 3 = 77.
      column = 2;
    }
    out->push_back(kDigits[data[i] >> 4]);
    out->push_back(kDigits[data[i] & 15]);
    if (!last) out->push_back(',');
    column += last ? 2 : 3;
  }
}

}  // namespace

// A hive other than HKEY_CURRENT_USER is written as HKEY_LOCAL_MACHINE, so keys must carry one of
// the two.
std::string_view HiveFullName(HKEY hive) {
  return hive == HKEY_CURRENT_USER ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

// Keys and values are written in the order given. A value takes the readable form only when that
// form reads back to the same bytes; otherwise it is written as hex with its type.
std::string Format(const std::vector<Key>& keys) {
  std::string out = ToUtf8(kHeader5) + "\n";
  for (const Key& k : keys) {
    out += "\n[" + std::string(HiveFullName(k.hive)) + (k.path.empty() ? "" : "\\") +
           ToUtf8(k.path) + "]\n";
    for (const host::StoredValue& v : k.values) {
      // An unnamed value is written as @, which Parse turns back into an empty name.
      std::string line = v.name.empty() ? "@" : Escaped(v.name);
      line += "=";
      U text;
      if (v.type == REG_SZ && PlainText(v.data, &text)) {
        line += Escaped(text);
      } else if (v.type == REG_DWORD && v.data.size() == 4) {
        char buf[16];
        // The top byte is made unsigned before the shift, because 0x80 or more shifted by 24 does
        // not fit an int.
        std::snprintf(buf, sizeof buf, "dword:%08x",
                      static_cast<unsigned>(v.data[0] | v.data[1] << 8 | v.data[2] << 16 |
                                            static_cast<unsigned>(v.data[3]) << 24));
        line += buf;
      } else {
        char head[24];
        // Only REG_BINARY has the short head. A string without its terminator, for instance,
        // becomes hex(1), and a DWORD of the wrong length hex(4).
        if (v.type == REG_BINARY) std::snprintf(head, sizeof head, "hex:");
        else std::snprintf(head, sizeof head, "hex(%x):", static_cast<unsigned>(v.type));
        std::string hex;
        AppendHex(&hex, line.size(), head, v.data);
        line += hex;
      }
      out += line + "\n";
    }
  }
  return out;
}

// Begins with the mark FF FE that Decode looks for and writes the low byte first, so 'A' is 41 00.
std::string ToUtf16File(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  for (char16_t c : FromUtf8(utf8)) {
    if (c == u'\n') {
      // Line feeds become CR LF, each half two bytes wide; Decode drops the carriage return again.
      out.push_back('\r');
      out.push_back('\0');
    }
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

}  // namespace zrv::device::regfile
