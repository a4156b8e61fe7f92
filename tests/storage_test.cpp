/*
 * Calls the storage step directly and checks the megabyte figures and the card name it publishes.
 * The step needs an open key and the home tab flag in its SnapshotState, which the fixture
 * provides. With no usable stored name it lists the root, probes a candidate by its bare name and
 * stores the one it settles on. Tests shape the folders and sizes first, then read the state key
 * and the journal.
 */
#include <gtest/gtest.h>

#include <set>

#include "shared/names.h"
#include "tests/snapshot_fixture.h"
#include "tests/test_device.h"
#include "zrvwatch/snapshot.h"

namespace zrv::watch {
namespace {

namespace n = names;
using test::TestDevice;

constexpr std::uint64_t kMiB = 1048576;

// A device on which some bare-name searches find nothing, although the folder
// is listed in the root (a card that went away between the two searches).
struct ProbeDevice : TestDevice {
  // Holds bare names without a leading backslash, compared whole, so the root listing itself still
  // works.
  std::set<std::u16string> probeFails;
  HANDLE FindFirstFileW(std::u16string_view pattern, WIN32_FIND_DATAW* out) override {
    if (probeFails.count(std::u16string(pattern))) {
      // Journals the failed search here because the base class is not reached; the count of
      // searches against closes relies on this line.
      Note("FindFirstFileW " + test::U8(pattern));
      return INVALID_HANDLE_VALUE;
    }
    return TestDevice::FindFirstFileW(pattern, out);
  }
};

struct StorageTest : test::SnapshotStepTest<ProbeDevice> {
  // The fixture's constructor has already opened the key, so clearing the journal removes that
  // call too. The flags are set by hand because no gate step runs before Storage here.
  void SetUp() override {
    r.StartValue = 1;
    r.HomeTabFigures = true;
    d.ClearJournal();
  }
  std::optional<DWORD> State(std::u16string_view name) { return d.State(name); }
  std::optional<std::u16string> CardName() { return d.StateText(n::kSDCardName); }
  void NoCard() { d.RemovePath(u"\\Storage Card"); }
};

// 4608 MiB is 4,831,838,208 bytes, more than 32 bits hold. Cutting before dividing would leave 512
// MiB and publish 512. The cases one byte below a boundary show that the division rounds down.
TEST_F(StorageTest, MegabytesAreDividedBeforeTheCutTo32Bits) {
  struct Case {
    std::uint64_t bytes;
    DWORD megabytes;
  } cases[] = {{kMiB - 1, 0}, {kMiB, 1}, {4608 * kMiB, 4608}, {4608 * kMiB + kMiB - 1, 4608}};
  for (const auto& c : cases) {
    d.SetSpace(u"\\", c.bytes, c.bytes);
    Storage(d, s, r);
    EXPECT_EQ(State(n::kFreeMainStorage), c.megabytes) << c.bytes;
    EXPECT_EQ(State(n::kTotalMainStorage), c.megabytes) << c.bytes;
  }
}

TEST_F(StorageTest, FreeAndTotalAreNotSwapped) {
  d.SetSpace(u"\\", 3 * kMiB, 8 * kMiB);
  d.SetSpace(u"\\Storage Card", 5 * kMiB, 16 * kMiB);
  Storage(d, s, r);
  EXPECT_EQ(State(n::kFreeMainStorage), 3u);
  EXPECT_EQ(State(n::kTotalMainStorage), 8u);
  EXPECT_EQ(State(n::kFreeSDStorage), 5u);
  EXPECT_EQ(State(n::kTotalSDStorage), 16u);
}

// A folder qualifies when it is mounted storage, is not named Bluetooth and its own probe
// succeeds. With Card A failing its probe, the search has to go on to Card B.
TEST_F(StorageTest, DiscoveryTakesTheFirstMountedFolderThatCanBeFound) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::u16string, bool>> folders;  // name, mounted storage
    std::set<std::u16string> probeFails;
    std::optional<std::u16string> card;
  } cases[] = {
      {"bluetooth first", {{u"Bluetooth", true}, {u"Storage Card", true}}, {}, u"Storage Card"},
      {"not temporary", {{u"Backup", false}}, {}, std::nullopt},
      {"probe fails", {{u"Card A", true}, {u"Card B", true}}, {u"Card A"}, u"Card B"},
      {"only probe fails", {{u"Card A", true}}, {u"Card A"}, std::nullopt},
      {"two cards", {{u"Card A", true}, {u"Card B", true}}, {}, u"Card A"},
      {"no card", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    NoCard();
    for (const auto& [name, mounted] : c.folders) d.AddFolder(u"\\" + name, mounted);
    if (c.card == u"Card B") d.SetSpace(u"\\Card B", 2 * kMiB, 4 * kMiB);
    d.probeFails = c.probeFails;
    // 99 is a stale figure: reading 0 later proves that the step wrote 0 and did not merely skip
    // the card.
    d.SetState(n::kFreeSDStorage, 99);
    d.SetState(n::kTotalSDStorage, 99);
    // A name kept from the previous case would be used as it stands and no search would take
    // place.
    d.Delete(HKEY_CURRENT_USER, n::kStateKey, n::kSDCardName);

    Storage(d, s, r);
    EXPECT_EQ(CardName(), c.card) << c.what;
    if (!c.card) {
      EXPECT_EQ(State(n::kFreeSDStorage), 0u) << c.what;
      EXPECT_EQ(State(n::kTotalSDStorage), 0u) << c.what;
    }
    // The total of 4 shows that the space query used the folder that was chosen, not the one that
    // failed.
    if (c.card == u"Card B") {
      EXPECT_EQ(State(n::kTotalSDStorage), 4u) << c.what;
    }
    // Every search that started is closed again.
    EXPECT_EQ(d.JournalLines("FindClose").size(),
              d.JournalLines("FindFirstFileW").size() - c.probeFails.size())
        << c.what;
    // Folders must go before the next case, or the search could settle on a leftover one.
    for (const auto& [name, mounted] : c.folders) d.RemovePath(u"\\" + name);
    d.ClearJournal();
  }
}

TEST_F(StorageTest, BluetoothFolderIsNeverProbed) {
  NoCard();
  d.AddFolder(u"\\Bluetooth", true);
  Storage(d, s, r);
  EXPECT_EQ(d.JournalLines("FindFirstFileW"), std::vector<std::string>{"FindFirstFileW \\*"});
  EXPECT_FALSE(CardName());
}

// A stored name is trusted even when its folder is gone: it is neither searched for nor rewritten,
// and the old 99 gives way to 0.
TEST_F(StorageTest, StoredNameIsUsedWithoutSearch) {
  NoCard();
  d.SetStateText(n::kSDCardName, u"Gone Card");
  d.SetState(n::kTotalSDStorage, 99);
  Storage(d, s, r);
  EXPECT_TRUE(d.JournalLines("FindFirstFileW").empty());
  EXPECT_EQ(d.JournalLines("GetDiskFreeSpaceExW Gone Card").size(), 1u);
  // The folder is not there: the failed query publishes 0.
  EXPECT_EQ(State(n::kTotalSDStorage), 0u);
  EXPECT_EQ(CardName(), u"Gone Card");
  EXPECT_TRUE(d.JournalLines("RegSetValueExW ZRV.Misc.SDCardName").empty());
}

// 259 characters plus the closing null make 260. One character more and the stored name is treated
// as absent, so discovery overwrites it with the card it finds.
TEST_F(StorageTest, StoredNameBeyond259CharactersIsReplaced) {
  std::u16string fits(259, u'x');
  d.SetStateText(n::kSDCardName, fits);
  Storage(d, s, r);
  EXPECT_EQ(CardName(), fits);

  d.SetStateText(n::kSDCardName, std::u16string(260, u'x'));
  Storage(d, s, r);
  EXPECT_EQ(CardName(), u"Storage Card");
}

// StartValue is still 1, so the home tab flag alone stops the step, before it makes a single
// journaled call.
TEST_F(StorageTest, FlagClearTouchesNothing) {
  r.HomeTabFigures = false;
  NoCard();
  Storage(d, s, r);
  EXPECT_TRUE(d.Journal().empty());
}

}  // namespace
}  // namespace zrv::watch
