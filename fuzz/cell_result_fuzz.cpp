// The cell tool's result handling: a whole start on the test device, the radio
// answering with results of any size and content (on its own thread or
// inline), over a stored cell value of any type and size. The tool always
// ends, and when the first result holds a cell-tower record the stored value
// afterwards holds that record's text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/names.h"
#include "tests/test_device.h"
#include "zrvcell/cell_query.h"
#include "zrvcell/resources.h"

namespace zrv {
namespace {

// Registry types the tool may meet, and now and then any number at all.
DWORD AnyType(FuzzedDataProvider& in) {
  static const DWORD kTypes[] = {REG_SZ, REG_DWORD, REG_BINARY, 0, 2, 7, 11};
  if (in.ConsumeIntegralInRange(0, 7) == 7) return in.ConsumeIntegral<DWORD>();
  return kTypes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kTypes) - 1)];
}

// The stored bytes read as the tool reads a text: up to the first terminator.
std::u16string AsText(const std::vector<BYTE>& bytes) {
  std::u16string s(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return s.substr(0, s.find(u'\0'));
}

}  // namespace
}  // namespace zrv

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zrv;
  FuzzedDataProvider in(data, size);
  test::TestDevice d(&cell::Resources());
  d.CreateKey(HKEY_CURRENT_USER, names::kStateKey);
  if (in.ConsumeBool()) {
    DWORD type = AnyType(in);
    std::vector<BYTE> stored = in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange(0, 300));
    HKEY key = 0;
    d.RegOpenKeyExW(HKEY_CURRENT_USER, names::kStateKey, 0, 0, &key);
    // Win32 looks one character past a text's size for a terminator it may
    // add: the buffer has room for that look and no NUL in it, so the bytes
    // are stored as given.
    DWORD n = static_cast<DWORD>(stored.size());
    stored.insert(stored.end(), {0xff, 0xff});
    d.RegSetValueExW(key, names::kCell, 0, type, stored.data(), n);
    d.RegCloseKey(key);
  }
  d.radioOnOwnThread = in.ConsumeBool();
  // At least one result: a radio that never answers keeps the tool waiting, as on the phone.
  d.radioResults.clear();
  do {
    std::size_t n = in.ConsumeBool() ? 28 : in.ConsumeIntegralInRange(0, 64);
    d.radioResults.push_back(in.ConsumeBytes<BYTE>(n));
  } while (d.radioResults.size() < 8 && in.remaining_bytes() > 0 && in.ConsumeBool());

  if (cell::RunCell(d, d.instance(), names::kCellParameters, 0) != 0) std::abort();

  const std::vector<BYTE>& first = d.radioResults.front();
  if (first.size() >= 24) {
    std::u16string text = cell::CellText(first);
    auto stored = d.Binary(HKEY_CURRENT_USER, names::kStateKey, names::kCell);
    if (!stored || AsText(*stored).find(text) == std::u16string::npos) std::abort();
  }
  return 0;
}
