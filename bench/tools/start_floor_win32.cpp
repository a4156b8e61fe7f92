// The floor a warm start on a Wine device is measured against: a Windows
// program of the same prefix and server that opens the tool's key and reads
// one value with RegQueryValueExW, then exits.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\HTC\\Manila", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return 1;
  DWORD type = 0, value = 0, size = sizeof value;
  LONG rc = RegQueryValueExW(key, L"ZRVI.State.Start", nullptr, &type,
                             reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? 0 : 1;
}
