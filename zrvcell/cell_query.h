// The cell tool's start: the radio is asked once for the cell tower, the
// answer is published as ZRVI.State.Cell and the tool's window closed.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <string_view>

#include "shared/platform.h"

namespace zrv::cell {

// What the radio's handlers need for the whole process; the radio calls them
// through plain function pointers, possibly on a thread of its own.
struct Radio {
  HMODULE library = 0;
  HRIL handle = 0;
  std::atomic<DWORD> results{0};
};
extern Radio g_radio;

// The whole start; gives the exit code. The command line is not read.
int RunCell(Platform& p, HINSTANCE instance, std::u16string_view commandLine, int showMode);

// The radio's result handler: the first result with a cell-tower record
// publishes it; every result closes the tool's window.
void OnRadioResult(DWORD code, HRESULT cmdId, const void* data, DWORD size, DWORD param);
// Unsolicited notifications are of no interest.
void OnRadioNotify(DWORD code, const void* data, DWORD size, DWORD param);

// "MCC-LAC-CID" from a record of at least 24 bytes.
std::u16string CellText(std::span<const BYTE> record);
// Writes the text unless the stored one (10 characters or more) contains it.
void PublishCell(Platform& p, std::u16string_view text);

}  // namespace zrv::cell
