// The state tool on the Windows API (run under Wine): its resources are the
// program's own, compiled in.
#include "shared/win32/platform.h"
#include "zrvwatch/steps.h"
// After the tool's headers: <windows.h> only for the entry's types.
#include "shared/win32/windows_api.h"

int WINAPI wWinMain(::HINSTANCE instance, ::HINSTANCE, ::LPWSTR commandLine, int show) {
  auto self = reinterpret_cast<zrv::HINSTANCE>(instance);
  zrv::win32::Win32Platform platform(self);
  return zrv::watch::RunStart(platform, self, reinterpret_cast<const char16_t*>(commandLine), show);
}
