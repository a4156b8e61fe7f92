// Under Wine: holds a top-level window of the given class and title, as
// another start of a tool would, until it is ended. Prints "ready" once the
// window exists.
//   zrv_window_holder CLASS TITLE
#include <cstdio>

#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = argv[1];
  wc.hInstance = GetModuleHandleW(nullptr);
  if (!RegisterClassW(&wc)) return 1;
  if (!CreateWindowExW(0, argv[1], argv[2], WS_DISABLED, 0, 0, 0, 0, nullptr, nullptr,
                       wc.hInstance, nullptr))
    return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}
