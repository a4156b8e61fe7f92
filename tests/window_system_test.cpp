/*
 * Exercises the host's WindowSystem: windows, message queues, sends between threads, accelerators,
 * dialogs, menu bars and strings. A test makes a window on its own thread and usually runs Loop
 * there, while other threads send or post to it. The window procedures are plain functions, so
 * they reach the running test through two globals that the fixture's constructor sets. Destroying
 * a window made by Make posts quit code 7, which is how Loop comes to an end. FakeMarker plays the
 * record of windows shared with other processes.
 */
#include "shared/posix/window_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "tests/wait.h"

namespace zrv::host {
namespace {

using namespace std::chrono_literals;

// Accelerator table 7: Ctrl+A -> 40002, Ctrl+Q -> 40000 (last), as four 16-bit words each.
constexpr BYTE kAccel[] = {0x09, 0, 'A', 0, 0x42, 0x9C, 0, 0,
                           0x89, 0, 'Q', 0, 0x40, 0x9C, 0, 0};
// A dialog without font or items, caption "T".
constexpr BYTE kDialog[] = {0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 10, 0,
                            0, 0, 0, 0, 'T', 0, 0, 0};
constexpr BYTE kMenuBar[] = {0};
constexpr StringResource kStrings[] = {{1, u"title"}};
// Table 7, dialog 5 and menu bar 102 are the only data resources; the tests ask for ids 8 and 101
// to see a lookup fail.
constexpr DataResource kData[] = {
    {{}, RT_ACCELERATOR, {}, 7, kAccel},
    {{}, RT_DIALOG, {}, 5, kDialog},
    {{}, RT_RCDATA, {}, 102, kMenuBar},
};
constexpr ModuleResources kResources{kStrings, kData};

// What the window procedures saw; the procedures are plain functions.
struct Seen {
  std::vector<UINT> messages;
  std::vector<WPARAM> commands;
  std::thread::id thread;
};
Seen* g_seen = nullptr;
WindowSystem* g_ws = nullptr;

// Records each message and the thread it ran on. WM_CLOSE is left to the default procedure, which
// destroys the window; the WM_DESTROY that follows posts the quit code 7 that Loop returns.
LRESULT Proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  g_seen->messages.push_back(msg);
  g_seen->thread = std::this_thread::get_id();
  if (msg == WM_COMMAND) g_seen->commands.push_back(wp & 0xFFFF);
  if (msg == WM_DESTROY) g_ws->PostQuitMessage(7);
  if (msg == 0x0400) {  // a slow handler with a result
    // Long enough that a sender which did not wait would return without the 42.
    std::this_thread::sleep_for(50ms);
    return 42;
  }
  if (msg == WM_CLOSE) return g_ws->DefWindowProcW(w, msg, wp, lp);
  return 0;
}

// Holds pairs of class and title in memory. A pair can be claimed once until it is released, and a
// test can insert one itself to act as another process.
struct FakeMarker : Marker {
  std::set<std::pair<std::u16string, std::u16string>> held;
  bool Claim(std::u16string_view c, std::u16string_view t) override {
    if (held.count({std::u16string(c), std::u16string(t)})) return false;
    held.insert({std::u16string(c), std::u16string(t)});
    return true;
  }
  bool Exists(std::u16string_view c, std::u16string_view t) override {
    return held.count({std::u16string(c), std::u16string(t)}) != 0;
  }
  void Release(std::u16string_view c, std::u16string_view t) override {
    held.erase({std::u16string(c), std::u16string(t)});
  }
};

class WindowSystemTest : public ::testing::Test {
 protected:
  WindowSystemTest() : ws(kResources, &marker) {
    g_seen = &seen;
    g_ws = &ws;
  }
  // Registers the class as "Cls" but creates with "CLS", so every window made here also relies on
  // class names matching without regard to case. The result of RegisterClassW is ignored, because
  // a test may call Make twice.
  HWND Make(std::u16string_view title = u"title") {
    static const char16_t kClass[] = u"Cls";
    WNDCLASSW wc{};
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = kClass;
    ws.RegisterClassW(&wc);
    return ws.CreateWindowExW(0, u"CLS", title, WS_DISABLED, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, ws.instance(), nullptr);
  }
  // Runs the thread's loop until the quit message; gives its exit code.
  int Loop(HACCEL accel = 0) {
    MSG m;
    // GetMessageW gives 0 for the quit message, whose wParam is the exit code.
    while (ws.GetMessageW(&m, 0, 0, 0)) {
      // A key the table takes has already been sent as a command, so it must not be dispatched as
      // well.
      if (accel != 0 && ws.TranslateAcceleratorW(m.hwnd, accel, &m)) continue;
      ws.TranslateMessage(&m);
      ws.DispatchMessageW(&m);
    }
    return static_cast<int>(m.wParam);
  }
  // Declared before ws, which gets its address: members are built in this order and destroyed in
  // reverse, so the marker outlives the window system.
  FakeMarker marker;
  Seen seen;
  WindowSystem ws;
};

TEST_F(WindowSystemTest, CloseDestroysAndQuits) {
  HWND w = Make();
  ASSERT_NE(w, 0u);
  EXPECT_EQ(ws.FindWindowW(u"cls", u"TITLE"), w);
  ws.PostMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_EQ(Loop(), 7);
  EXPECT_EQ(seen.messages, (std::vector<UINT>{WM_CREATE, WM_CLOSE, WM_DESTROY}));
  EXPECT_EQ(ws.FindWindowW(u"Cls", u"title"), 0u);
  // Destroying the window must also release its marker, or a later start would find the name
  // taken.
  EXPECT_TRUE(marker.held.empty());
}

TEST_F(WindowSystemTest, CrossThreadSendWaitsUntilHandled) {
  HWND w = Make();
  LRESULT result = 0;
  std::vector<UINT> seenAtReturn;
  std::thread sender([&] {
    result = ws.SendMessageW(w, 0x0400, 0, 0);
    // Copied before the close is posted, so it holds just what had been handled when the send
    // returned.
    seenAtReturn = seen.messages;
    ws.PostMessageW(w, WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(Loop(), 7);  // the loop handles the sent message while it waits
  sender.join();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(seenAtReturn, (std::vector<UINT>{WM_CREATE, 0x0400}));
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
}

TEST_F(WindowSystemTest, SendToAWindowThatGoesGivesZero) {
  HWND w = Make();
  // Starts at -1 so that the expected 0 must come from the send. No loop runs here, so the message
  // is never handled and 42 cannot appear.
  LRESULT result = -1;
  std::thread sender([&] { result = ws.SendMessageW(w, 0x0400, 0, 0); });
  std::this_thread::sleep_for(20ms);  // mostly queued by now; either way it must not hang
  EXPECT_EQ(ws.DestroyWindow(w), 1);
  sender.join();
  EXPECT_EQ(result, 0);
}

TEST_F(WindowSystemTest, DestroyOnlyFromOwnThread) {
  HWND w = Make();
  BOOL fromOther = 1;
  std::thread([&] { fromOther = ws.DestroyWindow(w); }).join();
  EXPECT_EQ(fromOther, 0);
  // Succeeds only if the refused call from the other thread left the window in place.
  EXPECT_EQ(ws.DestroyWindow(w), 1);
}

TEST_F(WindowSystemTest, Accelerators) {
  // Modifiers must match exactly: Ctrl+Shift+A is not Ctrl+A. Only a key press counts, not its
  // release.
  struct Case {
    UINT message;
    WPARAM key;
    LPARAM mods;
    int handled;
    WPARAM command;
  } cases[] = {
      {WM_KEYDOWN, 'A', kKeyCtrl, 1, 40002},
      {WM_KEYDOWN, 'Q', kKeyCtrl, 1, 40000},
      {WM_KEYDOWN, 'A', 0, 0, 0},
      {WM_KEYDOWN, 'A', kKeyCtrl | kKeyShift, 0, 0},
      {WM_KEYUP, 'Q', kKeyCtrl, 0, 0},
      {WM_KEYDOWN, 'B', kKeyCtrl, 0, 0},
  };
  HWND w = Make();
  HACCEL table = ws.LoadAcceleratorsW(ws.instance(), 7);
  ASSERT_NE(table, 0u);
  EXPECT_EQ(ws.LoadAcceleratorsW(ws.instance(), 8), 0u);
  for (const Case& c : cases) {
    seen.commands.clear();
    MSG m{w, c.message, c.key, c.mods, 0, {0, 0}};
    EXPECT_EQ(ws.TranslateAcceleratorW(w, table, &m), c.handled) << c.key;
    // No loop has run since the call, so the command must have been sent straight to the window,
    // not posted.
    EXPECT_EQ(seen.commands, c.handled ? std::vector<WPARAM>{c.command} : std::vector<WPARAM>{})
        << c.key;
  }
}

TEST_F(WindowSystemTest, CtrlQThroughTheLoop) {
  HWND w = Make();
  ws.PostMessageW(w, WM_KEYDOWN, 'Q', kKeyCtrl);
  ws.PostMessageW(w, WM_CLOSE, 0, 0);  // only reached if the key did nothing
  EXPECT_EQ(Loop(ws.LoadAcceleratorsW(ws.instance(), 7)), 7);
  EXPECT_EQ(seen.commands, std::vector<WPARAM>{40000});
}

// The init parameter names a message the dialog posts to itself, with IDOK as wParam; 0 posts
// nothing. WM_COMMAND ends the dialog with that IDOK, WM_CLOSE with its own number.
BOOL DialogProc(HWND d, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      if (lp != 0) g_ws->PostMessageW(d, static_cast<UINT>(lp), IDOK, 0);
      return 1;
    case WM_COMMAND:
      g_ws->EndDialog(d, wp & 0xFFFF);
      return 1;
    case WM_CLOSE:
      g_ws->EndDialog(d, WM_CLOSE);
      return 1;
  }
  return 0;
}

TEST_F(WindowSystemTest, ModalDialogEndsWithItsResult) {
  HWND owner = Make();
  // lParam: the message the dialog posts itself; 0: closed from another thread.
  struct Case {
    LPARAM post;
    std::intptr_t result;
  } cases[] = {{WM_COMMAND, IDOK}, {WM_CLOSE, WM_CLOSE}, {0, WM_CLOSE}};
  for (const Case& c : cases) {
    // Lets the closer give up as soon as the dialog call has returned, so that a dialog that never
    // appeared does not hold up the join for five seconds.
    std::atomic<bool> stop = false;
    std::thread closer;
    if (c.post == 0)
      closer = std::thread([&] {
        HWND d = 0;
        test::Eventually([&] { return stop || (d = ws.FindWindowW(kDialogClass, u"T")) != 0; },
                         5s, 1ms);
        ws.PostMessageW(d, WM_CLOSE, 0, 0);
      });
    EXPECT_EQ(ws.DialogBoxIndirectParamW(ws.instance(), kDialog, owner, DialogProc, c.post),
              c.result);
    stop = true;
    if (closer.joinable()) closer.join();
    EXPECT_EQ(ws.FindWindowW(kDialogClass, u"T"), 0u);
  }
  // A template cut to 20 bytes cannot be read, so no dialog opens and the result is -1.
  EXPECT_EQ(ws.DialogBoxIndirectParamW(ws.instance(), std::span(kDialog).first(20), owner,
                                       DialogProc, WM_CLOSE),
            -1);
}

TEST_F(WindowSystemTest, QuitDuringDialogEndsBothLoops) {
  HWND owner = Make();
  ws.PostQuitMessage(3);
  // The quit message is already waiting, so the dialog's own loop ends with 0. It must leave the
  // quit for the outer loop, which still reads code 3.
  EXPECT_EQ(ws.DialogBoxIndirectParamW(ws.instance(), kDialog, owner, DialogProc, 0), 0);
  MSG m;
  EXPECT_EQ(ws.GetMessageW(&m, 0, 0, 0), 0);
  EXPECT_EQ(m.wParam, 3u);
}

TEST_F(WindowSystemTest, WindowOfAnotherProcess) {
  // Inserted in capitals because that is the form in which WindowSystem passes names to the
  // marker, as the check for "MINE" below shows.
  marker.held.insert({u"CLS", u"OTHER"});
  HWND found = ws.FindWindowW(u"Cls", u"other");
  EXPECT_NE(found, 0u);
  // Bit 0 of a handle is ignored here. The same holds for an own window, while own + 2 names no
  // window and fails.
  EXPECT_EQ(ws.SetForegroundWindow(found | 1), 1);
  EXPECT_EQ(Make(u"other"), 0u);  // the marker is taken
  EXPECT_EQ(ws.FindWindowW(u"Cls", u"none"), 0u);
  HWND own = Make(u"mine");
  EXPECT_TRUE(marker.held.count({u"CLS", u"MINE"}));
  EXPECT_EQ(ws.SetForegroundWindow(own | 1), 1);
  EXPECT_EQ(ws.SetForegroundWindow(own + 2), 0);
}

TEST_F(WindowSystemTest, MenuBarNeedsItsResourceAndGoesWithItsWindow) {
  HWND w = Make();
  SHMENUBARINFO info{};
  info.cbSize = 36;
  info.hwndParent = w;
  info.nToolBarId = 101;
  info.hInstRes = ws.instance();
  EXPECT_EQ(ws.SHCreateMenuBar(&info), 0);
  info.nToolBarId = 102;
  ASSERT_EQ(ws.SHCreateMenuBar(&info), 1);
  HWND bar = info.hwndMB;
  EXPECT_NE(bar, 0u);
  EXPECT_EQ(ws.DestroyWindow(w), 1);
  // The bar went with its parent, so there is nothing left to destroy.
  EXPECT_EQ(ws.DestroyWindow(bar), 0);
}

TEST(DialogTemplate, TruncatedAtAnyByteFails) {
  // Tries every length from 0 to one byte short, so a read past the end at any field would show
  // up.
  for (std::size_t n = 0; n < sizeof kDialog; ++n)
    EXPECT_FALSE(ParseDialogTemplate(std::span(kDialog).first(n))) << n;
  auto t = ParseDialogTemplate(kDialog);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->caption, u"T");
  EXPECT_EQ(t->style, 0x80000000u);
}

TEST_F(WindowSystemTest, Strings) {
  char16_t buf[4] = {u'x', u'x', u'x', u'x'};
  // Four places hold three characters and the terminator, so "title" is cut to "tit" and the count
  // is 3. An unknown id gives 0 and an empty string.
  EXPECT_EQ(ws.LoadStringW(ws.instance(), 1, buf, 4), 3);
  EXPECT_EQ(std::u16string(buf), u"tit");
  EXPECT_EQ(ws.LoadStringW(ws.instance(), 9, buf, 4), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(ws.LoadStringW(ws.instance() + 1, 1, buf, 4), 0);
}

}  // namespace
}  // namespace zrv::host
