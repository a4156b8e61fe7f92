#include "zrvcell/cell_query.h"

#include <cstring>

#include "shared/names.h"
#include "shared/platform_io.h"
#include "shared/registry_io.h"
#include "shared/text.h"
#include "zrvcell/window_shell.h"

namespace zrv::cell {

Radio g_radio;

namespace {

namespace res = names::res;

constexpr DWORD kRadioPort = 1;
constexpr DWORD kNotificationClasses = 0x00FF0000;
constexpr DWORD kUserParameter = 0x55AA55AA;
// A record too short to hold the cell is no answer.
constexpr DWORD kRecordMinSize = offsetof(CellTowerRecord, cellId) + sizeof(DWORD);
constexpr std::size_t kMccOffset = offsetof(CellTowerRecord, countryCode);
constexpr std::size_t kLacOffset = offsetof(CellTowerRecord, areaCode);
constexpr std::size_t kCidOffset = offsetof(CellTowerRecord, cellId);
constexpr DWORD kStoredCellBytes = 184;
constexpr std::size_t kShortStoredCell = 10;

DWORD WordAt(std::span<const BYTE> record, std::size_t offset) {
  DWORD w = 0;
  std::memcpy(&w, record.data() + offset, sizeof w);
  return w;
}

void CloseOwnWindow(Platform& p) {
  WindowNames w = LoadWindowNames(p, g_shell.instance);
  HWND found = p.FindWindowW(w.cls, w.title);
  // The window found first may be another cell tool's, made after this one's
  // (on top): closing it would end that tool and leave this one waiting for
  // ever. Sent, not posted: the handler returns once the window has handled it.
  HWND own = g_shell.window;
  if (found != 0 && own != 0) p.SendMessageW(own, WM_CLOSE, 0, 0);
}

}  // namespace

std::u16string CellText(std::span<const BYTE> record) {
  std::u16string text = ItowWord(WordAt(record, kMccOffset));
  text += names::kCellSeparator;
  text += ItowWord(WordAt(record, kLacOffset));
  text += names::kCellSeparator;
  text += ItowWord(WordAt(record, kCidOffset));
  return text;
}

void PublishCell(Platform& p, std::u16string_view text) {
  HKEY key = 0;
  if (p.RegOpenKeyExW(HKEY_CURRENT_USER, names::kStateKey, 0, 0, &key) != ERROR_SUCCESS) return;
  std::optional<std::u16string> stored = ReadText(p, key, names::kCell, kStoredCellBytes);
  if (!stored || stored->size() < kShortStoredCell || !Contains(*stored, text))
    WriteText(p, key, names::kCell, text);
  p.RegCloseKey(key);
}

void OnRadioResult(DWORD code, HRESULT cmdId, const void* data, DWORD size, DWORD param) {
  Platform& p = *g_shell.platform;
  // Claiming the first result and counting it are one step, so two results
  // arriving at once cannot both publish.
  bool first = g_radio.results.fetch_add(1) == 0;
  if (first && data != nullptr && size >= kRecordMinSize)
    PublishCell(p, CellText({static_cast<const BYTE*>(data), size}));
  CloseOwnWindow(p);
}

void OnRadioNotify(DWORD code, const void* data, DWORD size, DWORD param) {}

int RunCell(Platform& p, HINSTANCE instance, std::u16string_view commandLine, int showMode) {
  g_radio.library = 0;
  g_radio.handle = 0;
  g_radio.results = 0;
  if (!InitInstance(p, instance, showMode)) return 0;
  HACCEL accelerators = p.LoadAcceleratorsW(instance, res::kAccelerators);

  g_radio.library = p.LoadLibraryW(names::kRadioLibrary);
  RilDeinitialize deinitialize = nullptr;
  if (g_radio.library != 0) {
    auto initialize = reinterpret_cast<RilInitialize>(
        p.GetProcAddressW(g_radio.library, names::kRilInitializeOrdinal));
    auto query = reinterpret_cast<RilGetCellTowerInfo>(
        p.GetProcAddressW(g_radio.library, names::kRilCellTowerOrdinal));
    deinitialize = reinterpret_cast<RilDeinitialize>(
        p.GetProcAddressW(g_radio.library, names::kRilDeinitializeOrdinal));
    // A library without the entries is treated like one that gave no handle.
    if (initialize != nullptr) {
      HRIL handle = 0;
      initialize(kRadioPort, OnRadioResult, OnRadioNotify, kNotificationClasses, kUserParameter,
                 &handle);
      g_radio.handle = handle;
    }
    if (g_radio.handle != 0 && query != nullptr) query(g_radio.handle);
  }

  int exitCode = MessageLoop(p, accelerators);

  if (g_radio.handle != 0 && deinitialize != nullptr) deinitialize(g_radio.handle);
  if (g_radio.library != 0) p.FreeLibrary(g_radio.library);
  return exitCode;
}

}  // namespace zrv::cell
