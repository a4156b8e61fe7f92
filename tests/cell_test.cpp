/*
 * Runs the whole cell tool inside the test's process against a simulated device and checks the
 * text it publishes, the calls it makes and how it ends. RunCell normally opens a window, asks the
 * radio for a cell record, writes the record's text to the shared state and closes the window,
 * which lets it return. Where a test must act while the tool waits, Start runs it on a second
 * thread, Await finds its window and messages are posted there. The journal gives the calls in
 * order. The About box and its template are also checked without RunCell.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/names.h"
#include "shared/posix/window_system.h"
#include "tests/test_device.h"
#include "tests/wait.h"
#include "zrvcell/cell_query.h"
#include "zrvcell/resources.h"
#include "zrvcell/window_shell.h"

namespace zrv::cell {
namespace {

using namespace std::chrono_literals;
using test::CellRecord;
using test::TestDevice;
using test::U8;
namespace res = names::res;

struct Device : TestDevice {
  // The tool writes under this key but does not create it: with the key deleted, as in
  // SharedStateKeyMissingStillCloses, nothing is written.
  Device() : TestDevice(&Resources()) { CreateKey(HKEY_CURRENT_USER, names::kStateKey); }
  // Runs the whole tool on a thread of its own, as the system would start it.
  std::future<int> Start() {
    // A future from std::async waits in its destructor until the thread ends. So the tool has to
    // be brought to its end before the future goes, and the device must be declared before the
    // future to outlive the thread.
    return std::async(std::launch::async, [this] { return RunCell(*this, instance(), u"-short", 0); });
  }
  // Waits until the running tool's window (or another of its windows) exists.
  HWND Await(std::u16string_view cls, std::u16string_view title) {
    // Stays 0 when no such window shows up within five seconds.
    HWND w = 0;
    test::Eventually([&] { return (w = FindWindowW(cls, title)) != 0; }, 5s, 1ms);
    return w;
  }
  HWND AwaitWindow() { return Await(res::kCellClass, res::kCellTitle); }
  // True once the tool has returned, for which it has five seconds; get() then gives the exit code
  // without blocking.
  static bool Ends(std::future<int>& run) { return run.wait_for(5s) == std::future_status::ready; }
};

// The words print as signed 32-bit numbers: 0xFFFFFFFF is -1 and 0x80000000 is -2147483648. The
// doubled dash in the last row is the separator followed by the minus sign.
TEST(CellText, WordsAsSignedDecimal) {
  struct Case {
    DWORD mcc, lac, cid;
    std::u16string text;
  } cases[] = {
      {262, 101, 999, u"262-101-999"},
      {0, 0, 0, u"0-0-0"},
      {0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, u"-1--2147483648-2147483647"},
  };
  for (const Case& c : cases) EXPECT_EQ(U8(CellText(CellRecord(c.mcc, c.lac, c.cid))), U8(c.text));
}

// Stored text stays when it contains the new text and has at most 91 characters; otherwise the new
// text replaces it. k91 is the 11 characters of 262-101-999 and 80 more, so it is kept; one more x
// makes 92, and it is replaced although it contains the cell.
TEST(CellTool, StoredText) {
  const std::u16string k91 = u"262-101-999" + std::u16string(80, u'x');
  struct Case {
    const char* name;
    std::optional<std::u16string> stored;
    std::u16string after;
  } cases[] = {
      {"missing", std::nullopt, u"262-101-999"},
      {"9 characters", u"262-1-999", u"262-101-999"},
      {"extended", u"262-101-999-7", u"262-101-999-7"},
      {"different", u"262-101-998", u"262-101-999"},
      {"91 characters containing", k91, k91},
      {"92 characters containing", k91 + u"x", u"262-101-999"},
  };
  for (const Case& c : cases) {
    Device d;
    if (c.stored) d.SetStateText(names::kCell, *c.stored);
    EXPECT_EQ(RunCell(d, d.instance(), u"-short", 0), 0) << c.name;
    EXPECT_EQ(U8(d.StateText(names::kCell).value_or(u"(none)")), U8(c.after)) << c.name;
  }
}

// The first answer decides, usable or not. With 23 bytes, one short of the 24 needed, nothing is
// published and the good record after it is ignored too. The window still closes, or RunCell would
// not return.
TEST(CellTool, OnlyTheFirstResultWithARecordPublishes) {
  auto first = [](std::vector<BYTE> record, std::size_t n) {
    record.resize(n);
    return record;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<BYTE>> results;
    std::optional<std::u16string> published;
  } cases[] = {
      {"second result", {CellRecord(1, 2, 3), CellRecord(4, 5, 6)}, u"1-2-3"},
      {"23 bytes first", {first(CellRecord(1, 2, 3), 23), CellRecord(4, 5, 6)}, std::nullopt},
      {"no data first", {{}, CellRecord(4, 5, 6)}, std::nullopt},
      {"24 bytes", {first(CellRecord(7, 8, 9), 24)}, u"7-8-9"},
  };
  // Both ways of delivering the answer, on a thread of the radio's own or not, must give the same
  // outcome.
  for (bool ownThread : {true, false}) {
    for (const Case& c : cases) {
      Device d;
      d.radioOnOwnThread = ownThread;
      d.radioResults = c.results;
      EXPECT_EQ(RunCell(d, d.instance(), u"", 0), 0) << c.name;
      EXPECT_EQ(d.StateText(names::kCell), c.published) << c.name;
      // A second publication would open the state key again.
      EXPECT_LE(d.JournalLines("RegOpenKeyExW").size(), 1u) << c.name;
      EXPECT_EQ(d.JournalLines("SendMessageW 16").size(), 1u) << c.name;  // WM_CLOSE once
    }
  }
}

TEST(CellTool, OrderOfTheStart) {
  Device d;
  EXPECT_EQ(RunCell(d, d.instance(), u"anything", 0), 0);
  // The first FindWindowW looks for a running instance, the second finds the window to close once
  // the text is written. All three radio functions are looked up before the first is called. The
  // radio is released before its library is unloaded, as the library's code must still be there
  // for that call.
  EXPECT_EQ(d.JournalLines({"FindWindowW", "RegisterClassW", "CreateWindowExW", "ShowWindow",
                            "LoadAcceleratorsW", "LoadLibraryW", "GetProcAddressW", "RIL_",
                            "FreeLibrary", "RegSetValueExW"}),
            (std::vector<std::string>{
                "FindWindowW ZRVCELL zrvcell", "RegisterClassW ZRVCELL",
                "CreateWindowExW ZRVCELL zrvcell", "ShowWindow 0", "LoadAcceleratorsW 2",
                "LoadLibraryW ril.dll",
                "GetProcAddressW ril.dll 1", "GetProcAddressW ril.dll 105",
                "GetProcAddressW ril.dll 3", "RIL_Initialize", "RIL_GetCellTowerInfo",
                "RegSetValueExW ZRVI.State.Cell \"262-101-999\"", "FindWindowW ZRVCELL zrvcell",
                "RIL_Deinitialize", "FreeLibrary ril.dll"}));
  EXPECT_EQ(d.radioPort, 1u);
  EXPECT_EQ(d.radioClasses, 0x00FF0000u);
  EXPECT_EQ(d.radioParam, 0x55AA55AAu);
  EXPECT_TRUE(d.JournalLines("RegFlushKey").empty());
}

TEST(CellTool, SharedStateKeyMissingStillCloses) {
  Device d;
  d.DeleteKey(HKEY_CURRENT_USER, names::kStateKey);
  // Runs on the test's own thread, so its return shows that the window closed although nothing
  // could be written.
  EXPECT_EQ(RunCell(d, d.instance(), u"", 0), 0);
  EXPECT_TRUE(d.JournalLines("RegSetValueExW").empty());
}

TEST(CellTool, SecondInstanceEndsAtOnce) {
  Device d;
  // Makes FindWindowW find a window of the tool's class and title before the tool starts. The tool
  // must bring that one forward and leave before it makes a window or loads the radio library.
  d.HoldMarker(res::kCellClass, res::kCellTitle);
  EXPECT_EQ(RunCell(d, d.instance(), u"-short", 0), 0);
  EXPECT_EQ(d.JournalLines("SetForegroundWindow").size(), 1u);
  EXPECT_TRUE(d.JournalLines("CreateWindowExW").empty());
  EXPECT_TRUE(d.JournalLines("LoadLibraryW").empty());
}

// Two cell tools started at once can both get past the single-instance
// check. The other's window, made after this one's, is on top and found first
// by name; the answer must still close this tool's own window, or it waits
// for ever.
constexpr HWND kOtherToolsWindow = 0x7FFF0000;

TEST(CellTool, TheAnswerClosesItsOwnWindowWhenAnotherToolsIsFoundFirst) {
  struct TwoTools : Device {
    HWND own = 0;
    // Atomic, since the tool runs on another thread than the test that reads it.
    std::atomic<int> sentToOther{0};
    HWND FindWindowW(std::u16string_view cls, std::u16string_view title) override {
      // Finds nothing until the tool has made its own window, so the single-instance check is
      // passed. From then on the real handle is kept in own and the other tool's is returned.
      HWND found = Device::FindWindowW(cls, title);
      if (found == 0) return 0;
      own = found;
      return kOtherToolsWindow;
    }
    LRESULT SendMessageW(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) override {
      // A message to the other window is counted and goes no further, so a close sent there would
      // leave this tool waiting.
      if (window != kOtherToolsWindow) return Device::SendMessageW(window, msg, wParam, lParam);
      ++sentToOther;
      return 0;
    }
  } d;
  auto run = d.Start();
  bool ended = Device::Ends(run);
  // Closes the window by hand when the tool did not: the failing assertion below returns, and the
  // future's destructor would then wait for ever.
  if (!ended && d.own != 0) d.PostMessageW(d.own, WM_CLOSE, 0, 0);
  ASSERT_TRUE(ended) << "still waiting with its own window open";
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(d.sentToOther, 0);
  EXPECT_EQ(U8(d.StateText(names::kCell).value_or(u"(none)")), "262-101-999");
}

// With no answer nothing closes the window: the tool must still be running after 20 ms and end
// when WM_CLOSE is posted. RIL_Deinitialize goes with a handle, so it is absent where
// RIL_Initialize gave none.
TEST(CellTool, WithoutAnAnswerItWaitsUntilClosed) {
  struct Case {
    const char* name;
    bool radioPresent, givesHandle;
    std::vector<std::string> radioCalls;
  } cases[] = {
      {"radio absent", false, true, {}},
      {"no handle", true, false, {"RIL_Initialize"}},
      {"never answered", true, true, {"RIL_Initialize", "RIL_GetCellTowerInfo", "RIL_Deinitialize"}},
  };
  for (const Case& c : cases) {
    Device d;
    d.radioPresent = c.radioPresent;
    d.radioGivesHandle = c.givesHandle;
    d.radioResults.clear();
    auto run = d.Start();
    HWND w = d.AwaitWindow();
    ASSERT_NE(w, 0u) << c.name;
    EXPECT_EQ(run.wait_for(20ms), std::future_status::timeout) << c.name;
    d.PostMessageW(w, WM_CLOSE, 0, 0);
    ASSERT_TRUE(Device::Ends(run)) << c.name;
    EXPECT_EQ(run.get(), 0) << c.name;
    EXPECT_EQ(d.JournalLines("RIL_"), c.radioCalls) << c.name;
    EXPECT_FALSE(d.StateText(names::kCell)) << c.name;
  }
}

TEST(CellTool, KeysThroughTheMessageLoop) {
  Device d;
  // With no radio answer to close it, the window stays up while the keys are tried.
  d.radioResults.clear();
  auto run = d.Start();
  HWND w = d.AwaitWindow();
  ASSERT_NE(w, 0u);
  d.PostMessageW(w, WM_COMMAND, res::kCmdNothing, 0);
  d.PostMessageW(w, WM_KEYDOWN, 'A', host::kKeyCtrl);  // the About box
  HWND about = d.Await(host::kDialogClass, res::kAboutCaption);
  ASSERT_NE(about, 0u);
  EXPECT_EQ(run.wait_for(10ms), std::future_status::timeout);
  d.PostMessageW(about, WM_COMMAND, IDOK, 0);
  d.PostMessageW(w, WM_KEYDOWN, 'Q', host::kKeyCtrl);
  ASSERT_TRUE(Device::Ends(run));
  EXPECT_EQ(run.get(), 0);
  // One box was set up, by Ctrl+A; kCmdNothing opened none.
  EXPECT_EQ(d.JournalLines("SHInitDialog").size(), 1u);
}

// IDOK ends the box with 1, WM_CLOSE with 16, the message's own number.
TEST(CellTool, AboutBoxResult) {
  struct Case {
    UINT msg;
    WPARAM wParam;
    std::intptr_t result;
  } cases[] = {{WM_COMMAND, IDOK, 1}, {WM_CLOSE, 0, 16}};
  for (const Case& c : cases) {
    Device d;
    // RunCell does not run here, so the test itself sets the platform AboutProc works on, anew for
    // each row's device.
    g_shell.platform = &d;
    HRSRC r = d.FindResourceW(d.instance(), res::kAboutDialog, RT_DIALOG);
    // The box holds up its caller until it ends, so its messages come from another thread, which
    // is joined before the device goes.
    std::thread closer([&] {
      HWND about = d.Await(host::kDialogClass, res::kAboutCaption);
      d.PostMessageW(about, WM_COMMAND, 2, 0);  // not handled: the box stays
      d.PostMessageW(about, c.msg, c.wParam, 0);
    });
    EXPECT_EQ(d.DialogBoxIndirectParamW(d.instance(), d.LoadResource(d.instance(), r), 0,
                                        AboutProc, 0),
              c.result);
    closer.join();
  }
}

TEST(CellResources, AboutBoxTemplate) {
  Device d;
  HRSRC r = d.FindResourceW(d.instance(), res::kAboutDialog, RT_DIALOG);
  auto t = host::ParseDialogTemplate(d.LoadResource(d.instance(), r));
  ASSERT_TRUE(t);
  // The bytes C3 BC are a u-umlaut in UTF-8. The literal is split after them because the following
  // b and e are hex digits and would be read as part of the escape.
  EXPECT_EQ(U8(t->caption), "Info \xC3\xBC" "ber zrvcell");
  EXPECT_EQ(t->style, 0x80C00048u);
  EXPECT_EQ(t->exStyle, 0x80000000u);
  // Dialog units, which scale with the font, not pixels.
  EXPECT_EQ((std::vector<int>{t->x, t->y, t->cx, t->cy}), (std::vector<int>{0, 0, 156, 129}));
  EXPECT_EQ(t->pointSize, 8);
  EXPECT_EQ(U8(t->font), "MS Sans Serif");
  // Stops here unless both items exist, as they are indexed next.
  ASSERT_EQ(t->items.size(), 2u);
  const auto& icon = t->items[0];
  EXPECT_EQ(icon.id, 201);
  EXPECT_EQ((std::vector<int>{icon.x, icon.y, icon.cx, icon.cy}), (std::vector<int>{12, 12, 21, 20}));
  EXPECT_EQ(icon.title.ordinal, std::optional<WORD>(101));
  const auto& text = t->items[1];
  EXPECT_EQ(text.id, 202);
  EXPECT_EQ((std::vector<int>{text.x, text.y, text.cx, text.cy}), (std::vector<int>{12, 36, 70, 8}));
  EXPECT_EQ(U8(text.title.text), "zrvcell, Version 1.0");
  EXPECT_NE(d.LoadIconW(d.instance(), res::kIcon), 0u);
}

}  // namespace
}  // namespace zrv::cell
