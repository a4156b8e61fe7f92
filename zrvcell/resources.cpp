/*
 * Builds the cell tool's resources in memory, in the binary layouts Windows uses for compiled
 * resources. The accelerator, dialog and icon builders append little-endian fields to a byte
 * buffer. One static object holds the results and the tables that list them, and Resources() hands
 * out its module entry.
 */
#include "zrvcell/resources.h"

#include <string_view>
#include <vector>

#include "shared/names.h"

namespace zrv::cell {

namespace {

namespace res = names::res;

constexpr WORD kVkA = 0x41;
constexpr WORD kVkQ = 0x51;
constexpr BYTE kLastEntry = 0x80;
constexpr WORD kOrdinal = 0xFFFF;
constexpr WORD kStaticClass = 0x0082;
constexpr DWORD kAboutStyle = 0x80C00048;    // pop-up with caption and font
constexpr DWORD kAboutExStyle = 0x80000000;  // OK button in the caption bar
constexpr DWORD kIconItemStyle = 0x50000003;  // visible child, icon
constexpr DWORD kTextItemStyle = 0x50020000;  // visible child, group, left-aligned text

// Little-endian resource bytes.
struct Bytes {
  std::vector<BYTE> b;
  void U16(WORD v) {
    b.push_back(static_cast<BYTE>(v));
    b.push_back(static_cast<BYTE>(v >> 8));
  }
  void U32(DWORD v) {
    U16(static_cast<WORD>(v));
    U16(static_cast<WORD>(v >> 16));
  }
  void Text(std::u16string_view s) {
    for (char16_t c : s) U16(c);
    U16(0);
  }
  // Pads relative to the start of the buffer, so the buffer must begin with the template itself.
  void Align4() {
    while (b.size() % 4 != 0) b.push_back(0);
  }
};

std::vector<BYTE> Accelerators() {
  Bytes a;
  // Only the last entry carries kLastEntry, since it ends the table; new entries go before it.
  for (const auto& [flags, key, cmd] : {ACCEL{FVIRTKEY | FCONTROL, kVkA, res::kCmdInfo},
                                        ACCEL{FVIRTKEY | FCONTROL | kLastEntry, kVkQ, res::kCmdOk}}) {
    a.U16(flags);
    a.U16(key);
    a.U16(cmd);
    a.U16(0);
  }
  return a.b;
}

// Writes an item up to its class; the caller must append the title and the creation data size.
void Item(Bytes& d, DWORD style, std::int16_t x, std::int16_t y, std::int16_t cx, std::int16_t cy,
          WORD id) {
  d.Align4();
  d.U32(style);
  d.U32(0);
  for (std::int16_t v : {x, y, cx, cy}) d.U16(static_cast<WORD>(v));
  d.U16(id);
  d.U16(kOrdinal);
  d.U16(kStaticClass);
}

std::vector<BYTE> AboutDialog() {
  Bytes d;
  d.U32(kAboutStyle);
  d.U32(kAboutExStyle);
  // Must match the number of Item calls below.
  d.U16(2);  // items
  for (WORD v : {0, 0, 156, 129}) d.U16(v);
  d.U16(0);  // no menu
  d.U16(0);  // the default dialog class
  d.Text(res::kAboutCaption);
  d.U16(8);
  d.Text(res::kAboutFont);
  Item(d, kIconItemStyle, 12, 12, 21, 20, res::kAboutIconItem);
  d.U16(kOrdinal);
  d.U16(res::kIcon);
  d.U16(0);  // no creation data
  Item(d, kTextItemStyle, 12, 36, 70, 8, res::kAboutTextItem);
  d.Text(res::kAboutText);
  d.U16(0);
  return d.b;
}

// A 16 x 16 two-colour icon image: header, palette, colour mask, transparency mask.
std::vector<BYTE> Icon() {
  Bytes i;
  i.U32(40);
  i.U32(16);
  // 16 colour rows plus 16 mask rows.
  i.U32(32);  // both masks
  i.U16(1);
  i.U16(1);
  for (int n = 0; n < 6; ++n) i.U32(0);
  i.U32(0x00000000);
  i.U32(0x00FFFFFF);
  // One bit per pixel: 16 pixels fill two bytes, and each row is padded to four. Rows 0, 4, 8 and
  // 12 are all white.
  for (int row = 0; row < 16; ++row) i.U32(row % 4 == 0 ? 0x0000FFFF : 0x00008181);
  for (int row = 0; row < 16; ++row) i.U32(0);
  return i.b;
}

constexpr BYTE kHiResAware[] = {1, 0};

// Members initialise in declaration order, so the byte vectors must stay above the tables, and the
// tables above module.
struct Data {
  std::vector<BYTE> icon = Icon();
  std::vector<BYTE> accelerators = Accelerators();
  std::vector<BYTE> about = AboutDialog();
  StringResource strings[2] = {{res::kTitle, res::kCellTitle}, {res::kClass, res::kCellClass}};
  DataResource data[4] = {
      {{}, RT_ICON, {}, res::kIcon, icon},
      {res::kCeuxType, 0, res::kHiResAware, 0, kHiResAware},
      {{}, RT_ACCELERATOR, {}, res::kAccelerators, accelerators},
      {{}, RT_DIALOG, {}, res::kAboutDialog, about},
  };
  ModuleResources module{strings, data};
};

}  // namespace

const ModuleResources& Resources() {
  static const Data data;
  return data.module;
}

}  // namespace zrv::cell
