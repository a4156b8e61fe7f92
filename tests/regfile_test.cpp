// Registry files: what a file says, what is wrong with a bad one, and that a
// written file reads back byte for byte.
#include "device/formats/regfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/text.h"

namespace {

using namespace std::string_literals;
using zrv::FromUtf8;
using zrv::ToUtf8;
using zrv::device::regfile::Change;
using zrv::device::regfile::Parse;
using Kind = Change::Kind;

const std::string kHead = "Windows Registry Editor Version 5.00\n\n";

// A change in a line: "set HKCU\A\B name 4 2d000000", "delkey HKLM\A", ...
std::string Show(const Change& c) {
  // Indexed by the numeric value of the change's kind, so the words must stand in the order in
  // which Change::Kind numbers its members.
  static const char* const kWords[] = {"key", "delkey", "set", "delvalue"};
  std::string out = kWords[static_cast<int>(c.kind)];
  // A hive other than HKEY_CURRENT_USER shows as HKLM. An empty path adds no backslash, so a
  // change on the hive itself reads "key HKLM".
  out += c.hive == zrv::HKEY_CURRENT_USER ? " HKCU" : " HKLM";
  if (!c.path.empty()) out += "\\" + ToUtf8(c.path);
  if (c.kind == Kind::kSetValue || c.kind == Kind::kDeleteValue) out += " [" + ToUtf8(c.name) + "]";
  if (c.kind == Kind::kSetValue) {
    out += " " + std::to_string(c.type) + " ";
    static const char kDigits[] = "0123456789abcdef";
    // Bytes go out in stored order, high digit first: a dword of 0x2d is stored as 2d 00 00 00 and
    // shows as 2d000000. Empty data leaves the line ending in a space, which the expected strings
    // must keep, as in "[None] 3 ".
    for (zrv::BYTE b : c.data) out += std::string{kDigits[b >> 4], kDigits[b & 15]};
  }
  return out;
}

std::vector<std::string> Changes(const std::string& text) {
  auto parsed = Parse(text);
  std::vector<std::string> out;
  for (const auto& e : parsed.errors) out.push_back("error " + std::to_string(e.line) + ": " + e.message);
  for (const auto& c : parsed.changes) out.push_back(Show(c));
  return out;
}

// Each case pairs a whole file with the complete list it must give, so a change too many fails as
// surely as one missing. Some expectations pin down rules that are easily broken: dword:1F may be
// short and in capitals, @ is the value with the empty name, quoted text gains a two-byte
// terminator, and a file that is not UTF-8 yields its error alone, without the key from the line
// above.
TEST(RegFile, ReadsWhatTheRegistryEditorWrites) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> changes;
  } cases[] = {
      {"every kind of value",
       kHead + "[HKEY_CURRENT_USER\\SOFTWARE\\HTC\\Manila]\n"
               "\"ZRVI.State.Timeout\"=dword:0000002d\n"
               "\"Short\"=dword:1F\n"
               "\"ZRVI.State.Cell\"=\"262-2-3010\"\n"
               "@=\"default\"\n"
               "\"Bytes\"=hex:a4,01\n"
               "\"None\"=hex:\n"
               "\"Multi\"=hex(7):61,00,00,00,00,00\n"
               "\"Gone\"=-\n",
       {"key HKCU\\SOFTWARE\\HTC\\Manila", "set HKCU\\SOFTWARE\\HTC\\Manila [ZRVI.State.Timeout] 4 2d000000",
        "set HKCU\\SOFTWARE\\HTC\\Manila [Short] 4 1f000000",
        "set HKCU\\SOFTWARE\\HTC\\Manila [ZRVI.State.Cell] 1 3200360032002d0032002d0033003000310030000000",
        "set HKCU\\SOFTWARE\\HTC\\Manila [] 1 640065006600610075006c0074000000",
        "set HKCU\\SOFTWARE\\HTC\\Manila [Bytes] 3 a401", "set HKCU\\SOFTWARE\\HTC\\Manila [None] 3 ",
        "set HKCU\\SOFTWARE\\HTC\\Manila [Multi] 7 610000000000",
        "delvalue HKCU\\SOFTWARE\\HTC\\Manila [Gone]"}},
      {"escapes in names and texts",
       kHead + "[HKLM\\K]\n\"a \\\"b\\\" c\\\\\"=\"x\\\\y\\\"z\\n\\t\"\n",
       {"key HKLM\\K", "set HKLM\\K [a \"b\" c\\] 1 78005c00790022007a000a0009000000"}},
      {"hex data continued over lines, CRLF, comments and blanks",
       "\xEF\xBB\xBFREGEDIT4\r\n; a comment\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n"
       "\"B\"=hex:01,02,\\\r\n  03,04,\\\r\n  05\r\n  \"C\" = dword:00000001  \r\n",
       {"key HKLM\\K", "set HKLM\\K [B] 3 0102030405", "set HKLM\\K [C] 4 01000000"}},
      {"deleting keys, the hive alone",
       kHead + "[-HKEY_CURRENT_USER\\Old\\Key]\n[HKEY_LOCAL_MACHINE]\n\"Top\"=dword:00000000\n",
       {"delkey HKCU\\Old\\Key", "key HKLM", "set HKLM [Top] 4 00000000"}},
      {"every wrong line reported, nothing else",
       kHead + "\"Early\"=dword:1\n"
               "[HKEY_CLASSES_ROOT\\X]\n"
               "[HKEY_CURRENT_USER\\A\\\\B]\n"
               "[HKEY_CURRENT_USER\\Good]\n"
               "\"N\"=dword:123456789\n"
               "\"T\"=\"open\n"
               "\"H\"=hex:1,zz\n"
               "\"Q\"=qword:1\n"
               "\"E\"=\"bad \\q escape\"\n"
               "just words\n"
               "[-HKEY_LOCAL_MACHINE]\n"
               "[HKEY_CURRENT_USER\\Unclosed\n",
       {"error 3: a value before any [KEY] line",
        "error 4: the device has no hive HKEY_CLASSES_ROOT (HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE only)",
        "error 5: bad key 'HKEY_CURRENT_USER\\A\\\\B': an empty part",
        "error 7: bad dword: 1 to 8 hex digits, as dword:0000002d", "error 8: unterminated quote",
        "error 9: bad hex data: pairs of hex digits separated by commas",
        "error 10: bad value: \"text\", dword:, hex:, hex(N): or -",
        "error 11: unknown escape \\q (\\\\, \\\", \\n, \\r, \\t)",
        "error 12: neither a [KEY] line, a value line nor a ; comment",
        "error 13: a hive cannot be deleted", "error 14: a key line ends with ]",
        "key HKCU\\Good"}},
      {"values under a deleted key",
       kHead + "[-HKEY_CURRENT_USER\\Old]\n\"V\"=dword:1\n",
       {"error 4: a value under a deleted key", "delkey HKCU\\Old"}},
      {"not a registry file", "[HKEY_CURRENT_USER\\K]\n\"V\"=dword:1\n",
       {"error 1: not a registry file: it begins with \"Windows Registry Editor Version 5.00\" or "
        "\"REGEDIT4\""}},
      {"empty", "", {"error 1: not a registry file: it begins with \"Windows Registry Editor "
                     "Version 5.00\" or \"REGEDIT4\""}},
      {"not UTF-8", kHead + "[HKEY_CURRENT_USER\\K]\n\"V\"=\"\xff\"\n",
       {"error 4: not UTF-8 text (save the file as UTF-8 or as UTF-16 with a byte order mark)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Changes(c.text), c.changes) << c.name;
}

TEST(RegFile, ReadsUtf16WithItsByteOrderMarkAsPlainText) {
  // The accented letters take two bytes each in UTF-8 but one 16-bit unit in UTF-16, so a
  // conversion that merely widened bytes would give another key name and other data than the plain
  // text does.
  std::string text = kHead + "[HKEY_CURRENT_USER\\K\xc3\xa9]\r\n\"V\"=\"w\xc3\xb6rld\"\r\n";
  std::string utf16 = zrv::device::regfile::ToUtf16File(text);
  // The length is given because the literal holds a zero byte: FF FE is the little-endian byte
  // order mark, 57 00 the W after it.
  ASSERT_EQ(utf16.substr(0, 4), std::string("\xFF\xFEW\0", 4));
  EXPECT_EQ(Changes(utf16), Changes(text));
  // Two changes, the key and its value. Without this count the comparison above would also pass if
  // both forms failed with the same single error.
  EXPECT_EQ(Changes(utf16).size(), 2u);
  EXPECT_EQ(Changes(utf16.substr(0, utf16.size() - 1))[0], "error 0: UTF-16 text of an odd number of bytes");
  // Half a character is refused as a bad byte of UTF-8 is: the store could not write it out again.
  for (std::string half : {std::string("\x00\xD8", 2), std::string("\x3D\xDC", 2)})
    EXPECT_EQ(Changes(utf16 + half + std::string("\r\0\n\0", 4)),
              std::vector<std::string>{"error 5: not UTF-16 text: half a character (an unpaired surrogate)"});
}

// Data that the plain forms cannot carry falls back to hex(N) and reads back
// byte for byte, as does every plain form.
TEST(RegFile, WrittenValuesReadBackByteForByte) {
  // Lays out each unit low byte first and adds no terminator: a case that wants one writes \0 in
  // its literal, which the s suffix keeps by taking the literal's full length.
  auto text = [](std::u16string s) {
    std::vector<zrv::BYTE> d;
    for (char16_t c : s) d.push_back(static_cast<zrv::BYTE>(c)), d.push_back(static_cast<zrv::BYTE>(c >> 8));
    return d;
  };
  // 200 bytes take about 600 characters as hex, so this value has to wrap and puts the width check
  // below to work.
  std::vector<zrv::BYTE> big(200);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<zrv::BYTE>(i);
  struct Case {
    std::u16string name;
    zrv::DWORD type;
    std::vector<zrv::BYTE> data;
    const char* line;  // as written; nullptr: not checked
  } cases[] = {
      {u"Number", zrv::REG_DWORD, {0x2d, 0, 0, 0}, "\"Number\"=dword:0000002d"},
      {u"Minus", zrv::REG_DWORD, {0x88, 0xff, 0xff, 0xff}, "\"Minus\"=dword:ffffff88"},
      {u"Short number", zrv::REG_DWORD, {1, 2, 3}, "\"Short number\"=hex(4):01,02,03"},
      {u"Text", zrv::REG_SZ, text(u"#0 \"Surveillance\" C:\\x\u00e9\0"s), "\"Text\"=\"#0 \\\"Surveillance\\\" C:\\\\x\xc3\xa9\""},
      {u"", zrv::REG_SZ, text(u"\0"s), "@=\"\""},
      {u"Lines", zrv::REG_SZ, text(u"a\nb\0"s), "\"Lines\"=hex(1):61,00,0a,00,62,00,00,00"},
      {u"Unterminated", zrv::REG_SZ, text(u"ab"s), "\"Unterminated\"=hex(1):61,00,62,00"},
      {u"Odd", zrv::REG_SZ, {0x61}, "\"Odd\"=hex(1):61"},
      {u"Lone surrogate", zrv::REG_SZ, text(u"\xd800\0"s), nullptr},
      {u"Empty", zrv::REG_BINARY, {}, "\"Empty\"=hex:"},
      {u"Alarm", zrv::REG_BINARY, {0xa4, 0x01}, "\"Alarm\"=hex:a4,01"},
      {u"Big", zrv::REG_BINARY, big, nullptr},
      {u"Quad", 11, {1, 0, 0, 0, 0, 0, 0, 0}, "\"Quad\"=hex(b):01,00,00,00,00,00,00,00"},
      {u"None", zrv::REG_NONE, {}, "\"None\"=hex(0):"},
      {u"tab\tand \"quote\"", zrv::REG_DWORD, {0, 0, 0, 0}, "\"tab\\tand \\\"quote\\\"\"=dword:00000000"},
  };
  zrv::device::regfile::Key key{zrv::HKEY_CURRENT_USER, u"SOFTWARE\\HTC\\Manila", {}};
  for (const Case& c : cases) key.values.push_back({c.name, c.type, c.data});
  // The second key has no values and must be written all the same: the last check expects it back.
  std::string file = zrv::device::regfile::Format({key, {zrv::HKEY_LOCAL_MACHINE, u"Empty\\Key", {}}});
  for (const Case& c : cases) {
    if (!c.line) continue;
    // The newlines on both sides demand the whole line, so a value written with anything before or
    // after the expected text does not match.
    EXPECT_NE(file.find(std::string("\n") + c.line + "\n"), std::string::npos) << c.line << "\n" << file;
  }
  std::size_t width = 0;
  for (std::size_t from = 0, end; (end = file.find('\n', from)) != std::string::npos; from = end + 1)
    width = std::max(width, end - from);
  EXPECT_LE(width, 80u) << "hex data wraps as the registry editor wraps it";

  auto parsed = Parse(file);
  // The streamed text is evaluated only on failure, so errors[0] is not touched while the list is
  // empty.
  ASSERT_TRUE(parsed.errors.empty()) << parsed.errors[0].line << ": " << parsed.errors[0].message;
  // One change for each case and one for each of the two keys. This has to be an ASSERT, because
  // the loop below indexes changes by that count.
  ASSERT_EQ(parsed.changes.size(), std::size(cases) + 2);
  EXPECT_EQ(Show(parsed.changes[0]), "key HKCU\\SOFTWARE\\HTC\\Manila");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Shifted by one, since changes[0] is the key line; the values must come back in the order
    // they were given.
    const Change& c = parsed.changes[i + 1];
    EXPECT_EQ(c.kind, Kind::kSetValue);
    EXPECT_EQ(c.name, cases[i].name);
    // The hex(N) fallback carries the type in its parentheses: unterminated text written as hex(1)
    // must return as REG_SZ, not as REG_BINARY.
    EXPECT_EQ(c.type, cases[i].type) << ToUtf8(cases[i].name);
    EXPECT_EQ(c.data, cases[i].data) << ToUtf8(cases[i].name);
  }
  EXPECT_EQ(Show(parsed.changes.back()), "key HKLM\\Empty\\Key");
}

}  // namespace
