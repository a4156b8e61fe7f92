// The window system of one process: windows, message queues, dialogs,
// resources and the shell calls, with exactly the signatures of Platform so a
// binding can hand those calls straight on. Nothing is drawn; the shell behaves
// as on a device whose shell shows nothing.
//
// Threads: each thread has its own queue. A window belongs to the thread that
// made it; PostMessageW queues on that thread, SendMessageW calls the window
// procedure directly on the same thread and otherwise waits until the window's
// thread has handled the message inside GetMessageW (or inside a modal dialog,
// or while that thread itself waits in SendMessageW); a send still waiting
// when the window is destroyed gives 0. DestroyWindow works only on the
// window's own thread, as on the platform.
//
// Resources come from the program's ModuleResources, served for instance():
//   icons            typeId RT_ICON, numeric id
//   dialogs          typeId RT_DIALOG, numeric id: a DLGTEMPLATE (see ParseDialogTemplate)
//   accelerators     typeId RT_ACCELERATOR, numeric id: entries of four 16-bit words
//                    (flags, key, command, 0); flag 0x80 marks the last entry
//   menu bars        typeId RT_RCDATA, numeric id (what SHCreateMenuBar looks for)
//
// Keys: no keyboard exists, so a key message carries its modifiers in lParam:
// kKeyCtrl, kKeyShift, and kKeyAlt (the platform's own context-code bit).
//
// Windows of other processes: FindWindowW looks at the process's own top-level
// windows first, then asks the Marker. A window found through the marker gets a
// handle that SetForegroundWindow accepts; messages are not carried across
// processes (SendMessageW gives 0, PostMessageW fails).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shared/platform.h"

namespace zrv::host {

inline constexpr LPARAM kKeyCtrl = LPARAM{1} << 28;
inline constexpr LPARAM kKeyShift = LPARAM{1} << 27;
inline constexpr LPARAM kKeyAlt = LPARAM{1} << 29;

// The class name of modal dialogs, by which FindWindowW finds a dialog with
// its caption as the title.
inline constexpr std::u16string_view kDialogClass = u"Dialog";

// A device-wide single-instance marker for top-level windows: findable from
// every process of the device, gone when its holder ends. Names arrive with
// ASCII letters upper-cased, so a marker may compare them exactly.
struct Marker {
  virtual ~Marker() = default;
  // False when another process holds it.
  virtual bool Claim(std::u16string_view cls, std::u16string_view title) = 0;
  virtual bool Exists(std::u16string_view cls, std::u16string_view title) = 0;
  virtual void Release(std::u16string_view cls, std::u16string_view title) = 0;
};

// A dialog template as the platform stores it (DLGTEMPLATE, then the items,
// each aligned to 4 bytes). A name or ordinal field is either text or, when
// `ordinal` is set, a number.
struct NameOrOrdinal {
  std::u16string text;
  std::optional<WORD> ordinal;
  bool operator==(const NameOrOrdinal&) const = default;
};
struct DialogItem {
  DWORD style = 0, exStyle = 0;
  std::int16_t x = 0, y = 0, cx = 0, cy = 0;
  WORD id = 0;
  NameOrOrdinal windowClass, title;
};
struct DialogTemplate {
  DWORD style = 0, exStyle = 0;
  std::int16_t x = 0, y = 0, cx = 0, cy = 0;
  NameOrOrdinal menu, windowClass;
  std::u16string caption;
  WORD pointSize = 0;  // with the font, when style has DS_SETFONT (0x40)
  std::u16string font;
  std::vector<DialogItem> items;
};
// Nothing when the bytes are not a whole template.
std::optional<DialogTemplate> ParseDialogTemplate(std::span<const BYTE> bytes);

class WindowSystem {
 public:
  // `marker` may be null: then only the process's own windows are found.
  WindowSystem(ModuleResources resources, Marker* marker);
  ~WindowSystem();  // releases the markers still held
  WindowSystem(const WindowSystem&) = delete;
  WindowSystem& operator=(const WindowSystem&) = delete;

  // The instance handle the program's resources are served for.
  HINSTANCE instance() const;

  // --- Resources ---
  int LoadStringW(HINSTANCE instance, UINT id, char16_t* buffer, int maxChars);
  HICON LoadIconW(HINSTANCE instance, UINT id);
  HBRUSH GetStockObject(int object);
  HACCEL LoadAcceleratorsW(HINSTANCE instance, UINT id);
  HRSRC FindResourceW(HINSTANCE instance, UINT id, DWORD type);
  std::span<const BYTE> LoadResource(HINSTANCE instance, HRSRC resource);

  // --- Windows ---
  HWND FindWindowW(std::u16string_view className, std::u16string_view title);
  ATOM RegisterClassW(const WNDCLASSW* wc);
  // A top-level window claims the marker; it is not made when another process
  // holds it. WM_CREATE (lParam: the creation data) reaches the procedure
  // before the call returns; -1 from it destroys the window again.
  HWND CreateWindowExW(DWORD exStyle, std::u16string_view className, std::u16string_view title,
                       DWORD style, int x, int y, int width, int height, HWND parent,
                       std::uintptr_t menu, HINSTANCE instance, void* param);
  LRESULT DefWindowProcW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
  BOOL DestroyWindow(HWND window);
  BOOL ShowWindow(HWND window, int cmd);
  // Accepts a handle with its lowest bit set (the platform's "last active popup" form).
  BOOL SetForegroundWindow(HWND window);
  void PostQuitMessage(int exitCode);
  LRESULT SendMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
  // Window 0 posts to the calling thread.
  BOOL PostMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
  // Waits; gives 0 for WM_QUIT (its wParam the exit code), which comes once
  // the posted messages are gone.
  BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
  // WM_KEYDOWN (virtual-key entries) or WM_CHAR (character entries) with the
  // entry's modifiers: sends WM_COMMAND (command, 1) to `window`, gives 1.
  int TranslateAcceleratorW(HWND window, HACCEL table, MSG* msg);
  // WM_KEYDOWN of a letter, digit or space posts its WM_CHAR.
  BOOL TranslateMessage(const MSG* msg);
  LRESULT DispatchMessageW(const MSG* msg);
  HDC BeginPaint(HWND window, PAINTSTRUCT* ps);
  BOOL EndPaint(HWND window, const PAINTSTRUCT* ps);
  // WM_INITDIALOG (wParam 0, lParam param) to the dialog procedure, then a
  // nested message loop until EndDialog; gives its result, -1 for a template
  // that does not parse. A WM_QUIT ends the loop and is posted again.
  std::intptr_t DialogBoxIndirectParamW(HINSTANCE instance, std::span<const BYTE> dialogTemplate,
                                        HWND owner, DLGPROC proc, LPARAM param);
  BOOL EndDialog(HWND dialog, std::intptr_t result);

  // --- Shell ---
  BOOL SHInitExtraControls();
  // Makes a hidden menu bar window, a child of hwndParent, when the menu bar
  // resource exists in hInstRes.
  BOOL SHCreateMenuBar(SHMENUBARINFO* info);
  BOOL SHHandleWMActivate(HWND window, WPARAM wParam, LPARAM lParam, SHACTIVATEINFO* info,
                          DWORD flags);
  BOOL SHHandleWMSettingChange(HWND window, WPARAM wParam, LPARAM lParam,
                               SHACTIVATEINFO* info);
  BOOL SHInitDialog(SHINITDLGINFO* info);

 private:
  struct Window {
    std::thread::id thread;
    WNDPROC proc = nullptr;   // none: the default procedure (menu bars)
    DLGPROC dialog = nullptr; // set for a modal dialog
    HWND parent = 0;
    std::u16string cls, title;
    bool visible = false;
    bool claimed = false;     // holds its share of the marker
    bool ended = false;       // a dialog after EndDialog
    bool destroying = false;
    std::intptr_t result = 0;
  };
  struct Sent {
    HWND window;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false;
  };
  struct Queue {
    std::deque<MSG> posted;
    std::deque<Sent*> sent;
    bool quit = false;
    int quitCode = 0;
  };
  struct Class {
    std::u16string name;
    WNDPROC proc;
    ATOM atom;
  };
  enum class Got { kMessage, kQuit, kStopped };

  const DataResource* FindData(HINSTANCE instance, DWORD type, UINT id) const;
  Queue& QueueOf(std::thread::id thread);  // with mu_ held
  HWND NewWindow(Window w);                // with mu_ held
  // Calls the window's procedure (or the dialog's) without mu_ held.
  LRESULT Deliver(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
  // Handles the sent messages waiting for this thread; with lock held, unlocks around calls.
  void HandleSent(std::unique_lock<std::mutex>& lock, Queue& q);
  Got Retrieve(MSG* msg, HWND window, UINT filterMin, UINT filterMax, HWND stopDialog);
  void ReleaseMarker(const Window& w);  // with mu_ held

  ModuleResources resources_;
  Marker* marker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<HWND, Window> windows_;
  std::map<std::thread::id, Queue> queues_;
  std::vector<Class> classes_;
  std::vector<std::vector<ACCEL>> accelerators_;
  using Names = std::pair<std::u16string, std::u16string>;  // folded class and title
  std::map<Names, HWND> foreign_;
  std::map<Names, int> claims_;  // own top-level windows holding each marker
  HWND nextWindow_;
};

}  // namespace zrv::host
