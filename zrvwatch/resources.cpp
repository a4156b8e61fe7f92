#include "zrvwatch/resources.h"

#include <array>
#include <string_view>

#include "shared/names.h"

namespace zrv::watch {

namespace {

namespace r = names::res;

template <std::size_t N>
std::span<const BYTE> Bytes(const std::array<WORD, N>& words) {
  return {reinterpret_cast<const BYTE*>(words.data()), N * sizeof(WORD)};
}

// A 16 x 16 two-colour icon image: header, palette, colour and mask rows.
constexpr std::array<BYTE, 176> MakeIcon() {
  std::array<BYTE, 176> b{};
  auto put32 = [&b](std::size_t at, DWORD v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
  };
  put32(0, 40);       // header size
  put32(4, 16);       // width
  put32(8, 32);       // height: colour and mask
  b[12] = 1;          // planes
  b[14] = 1;          // bits per pixel
  put32(44, 0x00FFFFFF);  // palette: black, white
  for (std::size_t row = 0; row < 16; ++row) {
    BYTE bits = row < 2 || row > 13 ? 0xFF : 0x81;  // a frame
    b[48 + row * 4] = bits;
    b[48 + row * 4 + 1] = bits;
  }
  return b;
}
constexpr std::array<BYTE, 176> kIcon = MakeIcon();

// Menu template: one popup holding one item.
constexpr WORD kPopupEnd = 0x0010 | 0x0080;  // popup, last item of its level
constexpr WORD kItemEnd = 0x0080;
constexpr std::size_t kMenuWords = 2 + 1 + r::kHelpMenu.size() + 1 + 2 + r::kInfoItem.size() + 1;
constexpr std::array<WORD, kMenuWords> MakeMenu() {
  std::array<WORD, kMenuWords> w{};
  std::size_t at = 2;  // version and header size stay 0
  auto text = [&](std::u16string_view t) {
    for (char16_t c : t) w[at++] = c;
    w[at++] = 0;
  };
  w[at++] = kPopupEnd;
  text(r::kHelpMenu);
  w[at++] = kItemEnd;
  w[at++] = static_cast<WORD>(r::kCmdInfo);
  text(r::kInfoItem);
  return w;
}
constexpr std::array<WORD, kMenuWords> kMenu = MakeMenu();

// Menu bar: menu id, button count, then per button image, command, state,
// style, string id, 0, sub-menu index.
constexpr WORD kNoImage = 0xFFFE;
constexpr WORD kEnabled = 4;
constexpr WORD kButton = 0x10;
constexpr WORD kDropDown = 0x18;
constexpr WORD kNoSubMenu = 0xFFFF;
constexpr std::array<WORD, 16> kMenuBar = {
    static_cast<WORD>(r::kMenu), 2,
    kNoImage, static_cast<WORD>(r::kCmdOk), kEnabled, kButton, static_cast<WORD>(r::kOkText), 0,
    kNoSubMenu,
    kNoImage, static_cast<WORD>(r::kCmdHelp), kEnabled, kDropDown,
    static_cast<WORD>(r::kHelpText), 0, 0,
};

constexpr std::array<WORD, 1> kHiResAware = {1};

const StringResource kStrings[] = {
    {r::kTitle, r::kWatchTitle},
    {r::kClass, r::kWatchClass},
    {r::kOkText, r::kOk},
    {r::kHelpText, r::kHelp},
};

const DataResource kData[] = {
    {{}, RT_ICON, {}, r::kIcon, kIcon},
    {{}, RT_MENU, {}, r::kMenu, Bytes(kMenu)},
    {{}, RT_RCDATA, {}, r::kMenu, Bytes(kMenuBar)},
    {r::kCeuxType, 0, r::kHiResAware, 0, Bytes(kHiResAware)},
};

const ModuleResources kResources{kStrings, kData};

}  // namespace

const ModuleResources& Resources() { return kResources; }

}  // namespace zrv::watch
