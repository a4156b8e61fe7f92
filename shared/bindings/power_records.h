// What both devices' power and radio calls answer from their figures, built
// alike wherever the figures are kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "shared/platform.h"

namespace zrv {

// The battery figures a power status record is made from.
struct BatteryFigures {
  std::int64_t acLine, percent, voltage, current, averageCurrent, mahConsumed, temperature;
};

// The record as the phone fills it: what it does not measure is marked unknown.
SYSTEM_POWER_STATUS_EX2 PowerStatusRecord(const BatteryFigures& b);

// GetSystemPowerState's answer for the state named `state`: the name into
// `name` (nameChars with its terminator, else ERROR_INSUFFICIENT_BUFFER) and
// the state's flag into `flags` (0 for a name of no flag), each when given.
DWORD AnswerPowerState(std::u16string_view state, char16_t* name, DWORD nameChars, DWORD* flags);

// The radio's answer for the figure "MCC,LAC,CID" (three numbers of 32 bits);
// none for any other text.
std::optional<CellTowerRecord> CellRecord(std::string_view figure);

}  // namespace zrv
