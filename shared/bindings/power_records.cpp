/*
 * Turns a device's figures into the answers of its power and radio calls. The three functions are
 * independent and keep no state; the caller brings the figures and any output buffers.
 */
#include "shared/bindings/power_records.h"

#include <algorithm>

#include "shared/text.h"

namespace zrv {

namespace {

constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr BYTE kUnknown8 = 0xFF;
constexpr DWORD kUnknown32 = 0xFFFFFFFFu;

struct PowerStateFlag {
  std::u16string_view name;
  DWORD flag;
};
constexpr PowerStateFlag kPowerStateFlags[] = {
    {u"on", 0x00010000},      {u"off", 0x00020000},        {u"idle", 0x00100000},
    {u"suspend", 0x00200000}, {u"unattended", 0x00400000}, {u"useridle", 0x01000000},
};

}  // namespace

SYSTEM_POWER_STATUS_EX2 PowerStatusRecord(const BatteryFigures& b) {
  SYSTEM_POWER_STATUS_EX2 s{};
  // The casts keep the low bits and check no range: a percent of 300 would be stored as 44.
  s.ACLineStatus = static_cast<BYTE>(b.acLine);
  s.BatteryLifePercent = static_cast<BYTE>(b.percent);
  s.BatteryLifeTime = s.BatteryFullLifeTime = kUnknown32;
  s.BackupBatteryFlag = s.BackupBatteryLifePercent = kUnknown8;
  s.BackupBatteryLifeTime = s.BackupBatteryFullLifeTime = kUnknown32;
  s.BatteryVoltage = static_cast<DWORD>(b.voltage);
  s.BatteryCurrent = static_cast<LONG>(b.current);
  s.BatteryAverageCurrent = static_cast<LONG>(b.averageCurrent);
  s.BatterymAHourConsumed = static_cast<LONG>(b.mahConsumed);
  s.BatteryTemperature = static_cast<LONG>(b.temperature);
  s.BatteryChemistry = kUnknown8;
  return s;
}

// The name comes first, so a buffer that is too small returns before `flags` is written.
DWORD AnswerPowerState(std::u16string_view state, char16_t* name, DWORD nameChars, DWORD* flags) {
  if (name) {
    // Equality fails as well, because the terminator needs a place: "on" takes 3 characters.
    if (nameChars <= state.size()) return kErrorInsufficientBuffer;
    std::copy(state.begin(), state.end(), name);
    name[state.size()] = 0;
  }
  if (flags) {
    *flags = 0;
    // The names are lower-case ASCII: folding ASCII alone compares them as
    // the device folds names.
    for (const auto& f : kPowerStateFlags)
      if (SameAscii(f.name, state)) *flags = f.flag;
  }
  return ERROR_SUCCESS;
}

std::optional<CellTowerRecord> CellRecord(std::string_view figure) {
  DWORD words[3];
  for (DWORD& w : words) {
    std::size_t comma = figure.find(',');
    // The first two numbers must be followed by a comma and the third must not, so "262,1" and
    // "262,1,2,3" both give nullopt.
    if ((&w != &words[2]) != (comma != std::string_view::npos)) return std::nullopt;
    std::string_view digits = figure.substr(0, comma);
    // Ten digits hold the largest DWORD, 4294967295, and keep the 64-bit sum from overflowing.
    // Leading zeros count towards the ten.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Ten digits can still be too large: 4294967296 is refused here and not wrapped to 0.
    if (n > 0xFFFFFFFFu) return std::nullopt;
    w = static_cast<DWORD>(n);
    figure = comma == std::string_view::npos ? std::string_view() : figure.substr(comma + 1);
  }
  CellTowerRecord r{};
  r.size = sizeof r;
  r.countryCode = words[0];
  r.areaCode = words[1];
  r.cellId = words[2];
  return r;
}

}  // namespace zrv
