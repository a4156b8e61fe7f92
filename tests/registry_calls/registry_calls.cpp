/*
 * Turns a seed into a list of registry calls and renders calls and results as text that two runs
 * can compare. Generate draws everything from one SeededRandom and tracks the state of the handle
 * slots as it goes, so adding, dropping or reordering a draw changes what existing seeds stand
 * for. Calls generates a recipe's sequence afresh and picks the kept calls from it, while Format
 * and Parse carry recipes as text. The header's Run executes the calls and builds its lines with
 * OpenLine, QueryLine and ResultLine; Describe prints a call for a reader.
 */
#include "tests/registry_calls/registry_calls.h"

#include <cstdio>
#include <cstring>

#include "device/scenario/seeded_random.h"

namespace zrv::calls {
namespace {

// The lengths straddle Win32's limits of 255 characters for a key name and 16383 for a value name:
// one of each pair just fits, the other is one too long.
const std::u16string kLong255(255, u'L');
const std::u16string kLong256(256, u'L');
const std::u16string kLongName(16383, u'n');
const std::u16string kTooLongName(16384, u'n');

// Names alike but for case, in and beyond Latin-1 (and two that Win32 keeps
// apart although lower case would join them: KELVIN SIGN and k, DOTLESS I and i).
const std::u16string_view kTops[] = {u"Zq", u"ZQ", u"Zr"};
// U+00FF is in Latin-1 but its upper case U+0178 is not, so case folding confined to Latin-1 would
// keep that pair apart.
const std::u16string_view kSubs[] = {u"b",      u"B",      u"\u03C3", u"\u03A3", u"\u00FF",
                                     u"\u0178", u"\u0434", u"\u0414", u"k",      u"\u212A",
                                     u"\u0131", u"I",      u"i",      u".",      u"a b"};
// The empty name is a key's default value. A backslash is an ordinary character in a value name,
// unlike in a key path.
const std::u16string_view kValueNames[] = {u"",       u"v",      u"V",      u"Value",  u"VALUE",
                                           u"\u03C3", u"\u03A3", u"\u00FF", u"\u0178", u"\u0434",
                                           u"\u0414", u"k",      u"\u212A", u"a\\b"};
// REG_SZ and REG_DWORD stand twice, which weights the pick towards them. The last number is no
// predefined type.
const DWORD kTypes[] = {REG_SZ,       REG_SZ,       REG_DWORD, REG_DWORD, REG_BINARY, REG_NONE,
                        REG_EXPAND_SZ, REG_MULTI_SZ, REG_QWORD, 0x12345678u};
// The last two sizes claim far more than the kRoom bytes a query's buffer has. That works only
// while values stay smaller: WriteData makes at most 700 bytes (349 units and a terminator), and
// raising its lengths beyond kRoom would let a query overrun the buffer.
const DWORD kQuerySizes[] = {0,   1,   2,   3,    4,     5,           6,          7,  8,
                             16,  100, 511, 512,  513,   700,         kRoom,     10, 12,
                             0x7FFFFFFFu, 0xFFFFFFFFu};

// Wine makes a key of 256 characters where Win32 stops at 255: the party
// makes none, the calls only look for one.
std::u16string Component(SeededRandom& rnd, bool top, bool party = false) {
  int pick = static_cast<int>(rnd.Below(100));
  if (pick < 2) return kLong255;
  if (pick < 4) return party ? kLong255 : kLong256;
  return std::u16string(top ? rnd.Pick(kTops) : rnd.Pick(kSubs));
}

// A path of the party's: canonical, 1 to 3 components.
std::u16string PartyPath(SeededRandom& rnd) {
  // The first component is one of kTops or kLong255, exactly the names TopKeys returns; a top name
  // from elsewhere would be missing from that list.
  std::u16string path = Component(rnd, true, true);
  for (std::uint32_t n = rnd.Below(3); n > 0; --n) path += u"\\" + Component(rnd, false, true);
  return path;
}

// A sub key as a caller may write one.
std::u16string SubKey(SeededRandom& rnd, bool fromHive) {
  int shape = static_cast<int>(rnd.Below(100));
  if (shape < 6) return u"";
  if (shape < 9) return u"\\";
  if (shape < 11) return u"\\\\";
  std::u16string s;
  if (rnd.Chance(20)) s += u"\\";
  if (rnd.Chance(5)) s += u"\\";
  std::uint32_t n = 1 + rnd.Below(3);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (i) s += rnd.Chance(88) ? u"\\" : u"\\\\";
    // Only the first component below a hive comes from the top names, since that is where the
    // party's keys begin.
    s += Component(rnd, fromHive && i == 0);
  }
  if (rnd.Chance(12)) s += u"\\";
  // The length 5 keeps the embedded NUL, at which the plain constructor would stop. A reader of
  // NUL-terminated text sees the path without "junk".
  if (rnd.Chance(3)) s += std::u16string(u"\0junk", 5);
  return s;
}

std::u16string ValueName(SeededRandom& rnd) {
  int pick = static_cast<int>(rnd.Below(100));
  if (pick < 2) return kLongName;
  if (pick < 4) return kTooLongName;
  // Three units with a NUL in the middle: a reader that stops at the NUL takes this for "v", which
  // is also in kValueNames.
  if (pick < 6) return std::u16string(u"v\0x", 3);
  return std::u16string(rnd.Pick(kValueNames));
}

void Put16(std::vector<BYTE>* b, char16_t c) {
  b->push_back(static_cast<BYTE>(c & 0xFF));
  b->push_back(static_cast<BYTE>(c >> 8));
}

// A write's buffer: a text or bytes of `size`, then two bytes that are, or are not, a terminator.
void WriteData(SeededRandom& rnd, Call* c) {
  static const char16_t kChars[] = {u'a', u'Z', 0x03C3, 0x00FF, 0x4E2D, u'\\'};
  std::vector<BYTE>& b = c->bytes;
  // The choice between text and bytes ignores the call's type, so a REG_DWORD may well receive
  // text and a REG_SZ raw bytes.
  if (rnd.Chance(55)) {
    std::uint32_t n = rnd.Chance(5) ? 200 + rnd.Below(150) : rnd.Below(9);
    for (std::uint32_t i = 0; i < n; ++i) Put16(&b, rnd.Chance(8) ? 0 : rnd.Pick(kChars));
    bool terminated = rnd.Chance(60);
    if (terminated) Put16(&b, 0);
    c->size = static_cast<DWORD>(b.size());
    // Cuts 1 to 3 bytes, but never more than there are, which can leave an odd size or half a
    // terminator: 6 bytes less 3 leaves 3.
    if (rnd.Chance(15) && c->size) c->size -= 1 + rnd.Below(c->size < 3 ? c->size : 3);
  } else {
    std::uint32_t n = rnd.Chance(4) ? 400 + rnd.Below(300) : rnd.Below(10);
    for (std::uint32_t i = 0; i < n; ++i) b.push_back(static_cast<BYTE>(rnd.Below(256)));
    c->size = n;
  }
  // Drops the bytes cut off above, so that the pair appended next directly follows the data.
  b.resize(c->size);
  bool text = c->type == REG_SZ || c->type == REG_EXPAND_SZ || c->type == REG_MULTI_SZ;
  // Win32 reads a terminator past a text's size, the host device reads nothing past it.
  if (!text && rnd.Chance(50)) {
    b.push_back(0);
    b.push_back(0);
  } else {
    // The low byte is 1 to 255, so this pair is never a zero unit.
    b.push_back(static_cast<BYTE>(1 + rnd.Below(255)));
    b.push_back(static_cast<BYTE>(rnd.Below(256)));
  }
  b.push_back(0);
  b.push_back(0);
  // The buffer holds size + 4 bytes at this point, so raising the size from 1 to 2 stays inside it
  // and takes the first byte of the tail as data.
  if (text && c->size == 1) c->size = 2;
}

}  // namespace

std::vector<Call> Generate(std::uint64_t seed) {
  SeededRandom rnd(seed);
  // What the sequence knows of its slots: a handle assigned, and closed
  // since; after an open a closed one may be another's (Win32 reuses them).
  enum class Slot { kEmpty, kAssigned, kClosed, kDead };
  Slot slots[kSlots];
  for (Slot& s : slots) s = Slot::kEmpty;
  // One draw of 0 to 99 decides. With live slots and preferHive, 0-34 take a live slot, 35-81 HKCU
  // or HKLM, 82-87 HKCR or HKU, 88-93 a closed or empty slot and 94-99 a bad number. Without live
  // slots the first share goes to HKCU and HKLM; without closed or empty ones, theirs goes to the
  // bad numbers.
  auto pickKey = [&](bool preferHive) {
    std::vector<int> live;
    for (int i = 0; i < kSlots; ++i)
      if (slots[i] == Slot::kAssigned) live.push_back(i);
    int pick = static_cast<int>(rnd.Below(100));
    if (!live.empty() && pick < (preferHive ? 35 : 70))
      return live[rnd.Below(static_cast<std::uint32_t>(live.size()))];
    if (pick < 82) return kSlots + 1 + static_cast<int>(rnd.Below(2));  // HKCU, HKLM
    if (pick < 88) return kSlots + (rnd.Chance(50) ? 0 : 3);             // HKCR, HKU
    std::vector<int> other;
    for (int i = 0; i < kSlots; ++i)
      if (slots[i] == Slot::kClosed || slots[i] == Slot::kEmpty) other.push_back(i);
    if (!other.empty() && pick < 94)
      return other[rnd.Below(static_cast<std::uint32_t>(other.size()))];
    return kSlots + 4 + static_cast<int>(rnd.Below(3));  // NULL, past the hives, never handed out
  };
  std::vector<Call> calls;
  std::uint32_t n = 1 + rnd.Below(30);
  for (std::uint32_t i = 0; i < n; ++i) {
    Call c;
    std::uint32_t what = rnd.Below(100);
    if (what < 28) {
      c.kind = Kind::kOpen;
      c.key = pickKey(true);
      c.text = SubKey(rnd, c.key >= kSlots);
      c.out = rnd.Chance(4) ? -1 : static_cast<int>(rnd.Below(kSlots));
      // The key was picked before this, so the open itself may still use a closed handle; later
      // calls may not.
      for (Slot& s : slots)
        if (s == Slot::kClosed) s = Slot::kDead;
      if (c.out >= 0) slots[c.out] = Slot::kAssigned;
    } else if (what < 58) {
      c.kind = Kind::kQuery;
      c.key = pickKey(false);
      c.text = ValueName(rnd);
      c.data = rnd.Chance(75) ? 1 : 0;
      c.sizeOut = rnd.Chance(92);
      c.size = rnd.Pick(kQuerySizes);
      int t = static_cast<int>(rnd.Below(100));
      // The type may share the size's DWORD only when a size pointer is passed; without one, that
      // share falls to a DWORD of its own.
      c.typeOut = t < 20 ? 0 : (t < 90 || !c.sizeOut) ? 1 : 2;
    } else if (what < 82) {
      c.kind = Kind::kSet;
      c.key = pickKey(false);
      c.text = ValueName(rnd);
      c.type = rnd.Pick(kTypes);
      // Drawn before WriteData, whose number of draws varies.
      int shape = static_cast<int>(rnd.Below(100));
      WriteData(rnd, &c);
      if (shape < 8) {
        // The size is cleared only half the time, so a null pointer also comes with a size that
        // promises data.
        c.data = 0;
        if (rnd.Chance(50)) c.size = 0;
      } else if (shape < 12) {
        c.data = 2;
      }
    } else if (what < 86) {
      c.kind = Kind::kFlush;
      c.key = pickKey(false);
    } else if (what < 92) {
      c.kind = Kind::kClose;
      c.key = pickKey(false);
      if (c.key < kSlots && slots[c.key] == Slot::kAssigned) slots[c.key] = Slot::kClosed;
    } else {
      c.kind = what < 96 ? Kind::kMake : Kind::kRemove;
      c.hive = rnd.Chance(70) ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
      c.text = PartyPath(rnd);
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

// Seed 7 with all calls gives "7", with calls 0 and 3 "7:0,3". With none kept it gives "7:", which
// Parse reads back as no calls, not as all.
std::string Format(const Recipe& recipe) {
  std::string out = std::to_string(recipe.seed);
  if (recipe.all) return out;
  out += ':';
  for (std::size_t i = 0; i < recipe.kept.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(recipe.kept[i]);
  }
  return out;
}

bool Parse(std::string_view text, Recipe* recipe) {
  *recipe = Recipe{};
  std::size_t colon = text.find(':');
  std::string seed(text.substr(0, colon));
  // Checked by hand because std::stoull would accept leading spaces, a sign and trailing text.
  if (seed.empty() || seed.find_first_not_of("0123456789") != std::string::npos) return false;
  recipe->seed = std::stoull(seed);
  if (colon == std::string_view::npos) return true;
  recipe->all = false;
  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string n(rest.substr(0, comma));
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return false;
    recipe->kept.push_back(std::stoi(n));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return true;
}

// The indices count in the seed's full sequence, so a call stays the same whichever others are
// left out. Indices out of range are skipped; order and repeats follow the recipe.
std::vector<Call> Calls(const Recipe& recipe) {
  std::vector<Call> all = Generate(recipe.seed);
  if (recipe.all) return all;
  std::vector<Call> kept;
  for (int i : recipe.kept)
    if (i >= 0 && static_cast<std::size_t>(i) < all.size()) kept.push_back(all[i]);
  return kept;
}

namespace {

std::string Hex(const BYTE* p, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string Number(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// A name for reading: ASCII as it is, others as \uXXXX, long runs counted.
std::string Shown(std::u16string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = 1;
    while (i + run < s.size() && s[i + run] == s[i]) ++run;
    if (run > 8) {
      // The inner call gets a single character, so it does not recurse further. Its quotes are
      // stripped again: 255 times L becomes L{255}, while a run of 8 is written out.
      out += Shown(s.substr(i, 1)).substr(1, std::string::npos);
      out.pop_back();
      out += "{" + std::to_string(run) + "}";
      i += run;
      continue;
    }
    char16_t c = s[i++];
    if (c >= 0x20 && c < 0x7F && c != u'"') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out + "\"";
}

std::string KeyName(int key) {
  // In the order of kFixed, which the same index addresses: key kSlots + 1 is HKCU in both.
  static const char* const kNames[] = {"HKCR", "HKCU", "HKLM", "HKU", "NULL", "0x80000007",
                                       "never-opened"};
  return key < kSlots ? "slot" + std::to_string(key) : kNames[key - kSlots];
}

}  // namespace

std::string Describe(const Call& c) {
  switch (c.kind) {
    case Kind::kOpen:
      return "RegOpenKeyExW(" + KeyName(c.key) + ", " + Shown(c.text) + ", out " +
             (c.out < 0 ? std::string("NULL") : "slot" + std::to_string(c.out)) + ")";
    case Kind::kQuery:
      return "RegQueryValueExW(" + KeyName(c.key) + ", " + Shown(c.text) + ", type " +
             (c.typeOut == 0 ? "NULL" : c.typeOut == 1 ? "own" : "the size's") + ", data " +
             (c.data ? "buffer" : "NULL") + ", size " +
             (c.sizeOut ? Number(c.size) : std::string("NULL")) + ")";
    // Prints the whole buffer, including the bytes behind the size, since these can affect the
    // result of a text write.
    case Kind::kSet:
      return "RegSetValueExW(" + KeyName(c.key) + ", " + Shown(c.text) + ", type " +
             Number(c.type) + ", data " +
             (c.data == 0   ? std::string("NULL")
              : c.data == 1 ? Hex(c.bytes.data(), c.bytes.size())
                            : std::string("1")) +
             ", size " + Number(c.size) + ")";
    case Kind::kFlush: return "RegFlushKey(" + KeyName(c.key) + ")";
    case Kind::kClose: return "RegCloseKey(" + KeyName(c.key) + ")";
    case Kind::kMake:
    case Kind::kRemove:
      return std::string(c.kind == Kind::kMake ? "party makes " : "party deletes ") +
             (c.hive == HKEY_CURRENT_USER ? "HKCU\\" : "HKLM\\") + Shown(c.text);
  }
  return "?";
}

std::vector<std::u16string> TopKeys() {
  std::vector<std::u16string> out;
  for (auto t : kTops) out.emplace_back(t);
  out.push_back(kLong255);
  return out;
}

// Leaves out kTooLongName, which is over the limit for a value name.
std::vector<std::u16string> ValueNames() {
  std::vector<std::u16string> out;
  for (auto v : kValueNames) out.emplace_back(v);
  out.push_back(kLongName);
  return out;
}

std::string OpenLine(LONG rc, const HKEY* out) {
  std::string line = "open " + std::to_string(rc) + " out ";
  if (!out) return line + "-";
  if (*out == kUntouched) return line + "untouched";
  // Handle numbers may differ between two runs that agree otherwise, so a real one shows only as
  // "a handle". The fixed numbers are the same everywhere and are printed.
  for (HKEY f : kFixed)
    if (*out == f) return line + Number(f);
  return line + "a handle";
}

std::string QueryLine(LONG rc, const Call& c, DWORD type, DWORD size, const BYTE* buffer) {
  std::string line = "query " + std::to_string(rc);
  if (c.typeOut == 1) line += " type " + Number(type);
  if (c.sizeOut) line += " size " + Number(size);
  if (c.data) {
    // Expects a buffer of kRoom + 8 bytes filled with 0xCD before the query. Scanning back from
    // the end shows what was written, whatever the size claims, even past kRoom; a written 0xCD at
    // the very end counts as untouched.
    std::size_t n = kRoom + 8;
    while (n > 0 && buffer[n - 1] == 0xCD) --n;
    line += " bytes " + Hex(buffer, n);
  }
  return line;
}

std::string ResultLine(const char* what, LONG rc) { return std::string(what) + " " + std::to_string(rc); }

}  // namespace zrv::calls
