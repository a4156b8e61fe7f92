// Seeded sequences of the five registry calls of the platform layer, with keys
// made and deleted beside them by another party, run alike on either binding:
// the host registry natively, the Windows binding under Wine. Each call leaves
// one line (its result, and the type, size, bytes and handle it gave back), so
// two runs agree when their lines do.
//
// Only what a caller can do safely on Win32 is generated: a write reads no
// more than its buffer holds (and the terminator Win32 looks for after a
// text), a query's buffer holds whatever it may receive, a closed handle is
// used only until the next open (Win32 hands its number out again), and no
// pointer is wild except a write's data pointer 1, which Win32 refuses unread.
// A text value of one byte is left out: Win32 reads before the buffer for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform.h"

namespace zrv::calls {

// Makes and deletes keys between the calls: the device's side on the host
// device, Win32 itself under Wine. Paths are from the hive, "\"-separated.
class KeyParty {
 public:
  virtual ~KeyParty() = default;
  virtual void Make(HKEY hive, std::u16string_view path) = 0;
  virtual void Remove(HKEY hive, std::u16string_view path) = 0;
};

enum class Kind : std::uint8_t { kOpen, kQuery, kSet, kFlush, kClose, kMake, kRemove };

constexpr int kSlots = 6;              // handles a sequence keeps
constexpr std::size_t kRoom = 1024;    // every query's buffer; no value is larger
constexpr HKEY kUntouched = 0x5A5A5A5Au;  // an out handle before the open

// The numbers a call may take for its key besides the slots: the four hives,
// NULL, a number past the hives, one never handed out.
inline constexpr HKEY kFixed[] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE,
                                  HKEY_USERS,        0,                 0x80000007u,
                                  0x00FFFF00u};

struct Call {
  Kind kind = Kind::kFlush;
  int key = 0;  // < kSlots: a slot's handle; otherwise kFixed[key - kSlots]
  int out = 0;  // kOpen: the slot that receives the handle; -1: a null pointer
  HKEY hive = 0;          // kMake, kRemove
  std::u16string text;    // the sub key, the value name, or the party's path
  DWORD type = 0;         // kSet
  std::vector<BYTE> bytes;  // kSet: the buffer, the data and what follows it
  int data = 1;           // 0 null, 1 the buffer, 2 the pointer 1 (kSet only)
  int typeOut = 1;        // kQuery: 0 null, 1 a DWORD of its own, 2 the size's DWORD
  bool sizeOut = true;    // kQuery
  DWORD size = 0;
};

std::vector<Call> Generate(std::uint64_t seed);

// A sequence: a seed's calls, or only those at `kept` ("SEED" or "SEED:0,3-5").
struct Recipe {
  std::uint64_t seed = 0;
  std::vector<int> kept;  // empty: all
  bool all = true;
};
std::string Format(const Recipe& recipe);
bool Parse(std::string_view text, Recipe* recipe);
std::vector<Call> Calls(const Recipe& recipe);

std::string Describe(const Call& call);

// What a sequence may leave in a registry: the first components of the
// party's keys (below HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE) and the value
// names (written anywhere, the hives themselves included).
std::vector<std::u16string> TopKeys();
std::vector<std::u16string> ValueNames();

// The lines of the calls' results.
std::string OpenLine(LONG rc, const HKEY* out);
std::string QueryLine(LONG rc, const Call& c, DWORD type, DWORD size, const BYTE* buffer);
std::string ResultLine(const char* what, LONG rc);

// Runs the calls on `r`, any class with the platform's five registry calls;
// `left` receives the handles the sequence was left with.
template <typename Registry>
std::vector<std::string> Run(Registry& r, KeyParty& party, const std::vector<Call>& calls,
                             HKEY (*left)[kSlots] = nullptr) {
  std::vector<std::string> lines;
  HKEY slots[kSlots] = {};
  for (const Call& c : calls) {
    HKEY key = c.key < kSlots ? slots[c.key] : kFixed[c.key - kSlots];
    switch (c.kind) {
      case Kind::kOpen: {
        HKEY got = kUntouched;
        LONG rc = r.RegOpenKeyExW(key, c.text, 0, 0, c.out < 0 ? nullptr : &got);
        if (c.out >= 0) slots[c.out] = got;
        lines.push_back(OpenLine(rc, c.out < 0 ? nullptr : &got));
        break;
      }
      case Kind::kQuery: {
        BYTE buffer[kRoom + 8];
        for (BYTE& b : buffer) b = 0xCD;
        DWORD type = 0x77, size = c.size;
        DWORD* typeOut = c.typeOut == 0 ? nullptr : c.typeOut == 1 ? &type : &size;
        LONG rc = r.RegQueryValueExW(key, c.text, typeOut, c.data ? buffer : nullptr,
                                     c.sizeOut ? &size : nullptr);
        lines.push_back(QueryLine(rc, c, type, size, buffer));
        break;
      }
      case Kind::kSet: {
        const BYTE* data = c.data == 0   ? nullptr
                           : c.data == 1 ? c.bytes.data()
                                         : reinterpret_cast<const BYTE*>(std::uintptr_t{1});
        lines.push_back(ResultLine("set", r.RegSetValueExW(key, c.text, 0, c.type, data, c.size)));
        break;
      }
      case Kind::kFlush: lines.push_back(ResultLine("flush", r.RegFlushKey(key))); break;
      case Kind::kClose: lines.push_back(ResultLine("close", r.RegCloseKey(key))); break;
      case Kind::kMake:
        party.Make(c.hive, c.text);
        lines.push_back("make");
        break;
      case Kind::kRemove:
        party.Remove(c.hive, c.text);
        lines.push_back("remove");
        break;
    }
  }
  if (left)
    for (int i = 0; i < kSlots; ++i) (*left)[i] = slots[i];
  return lines;
}

}  // namespace zrv::calls
