#include "shared/platform_io.h"

#include "shared/names.h"
#include "shared/text.h"

namespace zrv {

namespace {

constexpr int kResourceChars = 100;
constexpr DWORD kPowerStateChars = 260;

std::u16string LoadText(Platform& p, HINSTANCE instance, UINT id) {
  char16_t buffer[kResourceChars] = {};
  p.LoadStringW(instance, id, buffer, kResourceChars);
  return std::u16string(FieldText(buffer));
}

}  // namespace

WindowNames LoadWindowNames(Platform& p, HINSTANCE instance) {
  WindowNames w;
  w.title = LoadText(p, instance, names::res::kTitle);
  w.cls = LoadText(p, instance, names::res::kClass);
  return w;
}

std::optional<std::u16string> SystemPowerStateName(Platform& p) {
  char16_t name[kPowerStateChars] = {};
  DWORD flags = 0;
  if (p.GetSystemPowerState(name, kPowerStateChars, &flags) != ERROR_SUCCESS) return std::nullopt;
  return std::u16string(FieldText(name));
}

}  // namespace zrv
