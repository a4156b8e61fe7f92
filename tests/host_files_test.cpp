// Device paths and the file calls of the host device, on a scratch root folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shared/posix/host_files.h"
#include "shared/posix/host_paths.h"
#include "shared/text.h"
#include "tests/host_device.h"

namespace zrv::host {
namespace {

namespace fs = std::filesystem;

// Builds a fresh tree for each test: "root" is the device, "outside" a sibling folder that no
// device path may reach. Links of several kinds, relative, absolute, dangling and looping, join or
// try to join the two.
class HostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "root/Windows");
    fs::create_directories(base_ / "root/Storage Card");
    fs::create_directories(base_ / "root/Bluetooth");
    fs::create_directories(base_ / "outside");
    Write(base_ / "root/Windows/a.txt", "a");
    Write(base_ / "root/b.txt", "bb");
    Write(base_ / "root/readme.txt", "r");
    // Without the owner's write bit this file is listed as read-only, 0x1, where b.txt shows 0x80.
    fs::permissions(base_ / "root/readme.txt", fs::perms::owner_read);
    Write(base_ / "outside/secret", "s");
    fs::create_directory_symlink("../outside", base_ / "root/esc");
    fs::create_directory_symlink("Windows", base_ / "root/inner");
    // The target is left unmade on purpose: a plain open for writing through this link would
    // create it outside the root.
    fs::create_symlink("../outside/nofile", base_ / "root/dangling");
    // A relative target counts from the link's own folder: root/Windows/../b.txt is root/b.txt,
    // while the two steps up in the next link leave root.
    fs::create_symlink("../b.txt", base_ / "root/Windows/up");            // climbs, stays inside
    fs::create_symlink("../../outside/secret", base_ / "root/Windows/out");  // climbs out
    fs::create_symlink((base_ / "root/Windows").string(), base_ / "root/abs");
    fs::create_symlink((base_ / "outside").string(), base_ / "root/absout");
    fs::create_symlink("loop2", base_ / "root/loop1");
    fs::create_symlink("loop1", base_ / "root/loop2");
    root_ = std::make_unique<DeviceRoot>((base_ / "root").string());
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next step reads it.
  static void Write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
  static std::string Read(const fs::path& p) {
    std::stringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
  }
  // canonical throws for a missing path, so an expected file must exist. It also resolves links
  // above the scratch folder, which keeps the comparison with Find's result exact.
  std::string Host(const char* rel) { return fs::canonical(base_ / rel).string(); }

  // Must stay declared before base_, which is initialised from its path.
  test::ScratchDir scratch_{"files"};
  const fs::path base_ = scratch_.path();
  std::unique_ptr<DeviceRoot> root_;
};

TEST_F(HostFiles, PathsStayInsideTheRootAndIgnoreCase) {
  struct Case {
    const char16_t* path;
    const char* found;  // below base_, or null: fails as a missing file
  } cases[] = {
      {u"\\", "root"},
      {u"\\windows\\A.TXT", "root/Windows/a.txt"},
      {u"\\WINDOWS", "root/Windows"},
      {u"Storage Card", "root/Storage Card"},  // a bare name resolves from the root
      {u"\\inner\\a.txt", "root/Windows/a.txt"},  // a symlink that stays inside
      {u"\\windows\\up", "root/b.txt"},
      {u"\\inner\\up", "root/b.txt"},  // ".." of the link's own folder, not of the path
      {u"\\abs\\A.TXT", "root/Windows/a.txt"},  // an absolute link into the root
      {u"\\windows\\out", nullptr},
      {u"\\absout\\secret", nullptr},
      {u"\\loop1", nullptr},
      {u"\\windows\\.\\a.txt", nullptr},
      {u"\\windows\\..\\windows\\a.txt", nullptr},
      {u"\\..", nullptr},
      {u"\\esc", nullptr},  // leads outside
      {u"\\esc\\secret", nullptr},
      {u"\\dangling", nullptr},
      {u"\\missing", nullptr},
      {u"\\windows\\a.txt\\more", nullptr},
  };
  for (const auto& c : cases) {
    auto got = root_->Find(c.path);
    if (c.found) {
      // Ends the test on a missing result, since the next line dereferences it.
      ASSERT_TRUE(got) << ToUtf8(c.path);
      // Find must give the resolved host path in the spelling on disk: \windows\A.TXT has to come
      // back as root/Windows/a.txt.
      EXPECT_EQ(*got, Host(c.found)) << ToUtf8(c.path);
    } else {
      EXPECT_FALSE(got) << ToUtf8(c.path) << " gave " << got.value_or("");
    }
  }
}

TEST_F(HostFiles, MakingAnEntryNeverWritesOutsideTheRoot) {
  struct Case {
    const char16_t* path;
    const char* made;  // below base_, or null
  } cases[] = {
      {u"\\windows\\new.txt", "root/Windows/new.txt"},
      {u"\\WINDOWS\\A.TXT", "root/Windows/a.txt"},  // the existing entry
      {u"\\dangling", nullptr},                     // would create outside/nofile
      {u"\\esc\\new", nullptr},
      {u"\\windows\\..\\x", nullptr},
      {u"\\nofolder\\x", nullptr},
      {u"\\windows\\a*b", nullptr},
  };
  for (const auto& c : cases) {
    auto got = root_->ForCreate(c.path);
    if (c.made) {
      ASSERT_TRUE(got) << ToUtf8(c.path);
      // new.txt does not exist yet, so only its folder can be made canonical and the name is added
      // after. The folder is fixed, so a new successful case must lie in root/Windows too.
      EXPECT_EQ(*got, (fs::canonical(base_ / "root/Windows") / fs::path(c.made).filename()).string());
    } else {
      EXPECT_FALSE(got) << ToUtf8(c.path);
    }
  }
  DeviceFiles files(*root_, {});
  // The same refusal has to hold through Open, where mode "w" would otherwise make the link's
  // target.
  EXPECT_EQ(files.Open(u"\\dangling", u"w"), 0u);
  EXPECT_FALSE(fs::exists(base_ / "outside/nofile"));
}

TEST_F(HostFiles, FolderAndLogFile) {
  DeviceFiles files(*root_, {});
  // A closing backslash is accepted, and the next call shows that a name differing only in case
  // counts as the same folder.
  EXPECT_TRUE(files.CreateDirectoryW(u"\\Storage Card\\zrvwatchLOG\\"));
  EXPECT_FALSE(files.CreateDirectoryW(u"\\storage card\\ZRVWATCHLOG"));  // exists already
  EXPECT_FALSE(files.CreateDirectoryW(u"\\none\\sub"));

  const char16_t* path = u"\\Storage Card\\zrvwatchLOG\\log.509.42.txt";
  FileHandle f = files.Open(path, u"w");
  ASSERT_NE(f, 0u);
  EXPECT_EQ(files.PutText(u"zrvwatchDispnotify\n", f), 0);
  // Text goes in as UTF-16 and lands as UTF-8: U+00E4 becomes the two bytes c3 a4 checked below.
  EXPECT_EQ(files.PutText(u"\u00e4 tick\n", f), 0);
  EXPECT_EQ(files.Close(f), 0);
  // A closed handle is dead for good: a second Close and a later PutText both answer -1.
  EXPECT_EQ(files.Close(f), -1);
  EXPECT_EQ(files.PutText(u"x", f), -1);
  const auto host = base_ / "root/Storage Card/zrvwatchLOG/log.509.42.txt";
  EXPECT_EQ(Read(host), "zrvwatchDispnotify\n\xc3\xa4 tick\n");

  f = files.Open(path, u"w");  // "w" empties an existing file
  ASSERT_NE(f, 0u);
  EXPECT_EQ(files.Close(f), 0);
  EXPECT_EQ(Read(host), "");
  // The file exists and is writable here, so it is the mode that is refused.
  EXPECT_EQ(files.Open(path, u"r+"), 0u);
  EXPECT_EQ(files.Open(u"\\Storage Card", u"w"), 0u);  // a folder
}

TEST_F(HostFiles, FindListsInNameOrderWithMountedStorageMarked) {
  // The mount is named in lower case while the folder is "Storage Card", so marking must ignore
  // case as well.
  DeviceFiles files(*root_, [] {
    return std::vector<MountedFolder>{{"storage card", 4608ull << 20, 1ull << 20},
                                      {"Bluetooth", {}, {}}};
  });
  struct Entry {
    std::u16string name;
    DWORD attributes;
  };
  // Collects all matches of a pattern; no match gives INVALID_HANDLE_VALUE and so an empty list.
  auto list = [&](const char16_t* pattern) {
    std::vector<Entry> out;
    WIN32_FIND_DATAW d{};
    HANDLE h = files.FindFirstFileW(pattern, &d);
    if (h == INVALID_HANDLE_VALUE) return out;
    // FindFirstFileW has already filled in the first entry, so it is stored before the next one is
    // asked for.
    do out.push_back({d.cFileName, d.dwFileAttributes});
    while (files.FindNextFileW(h, &d));
    EXPECT_TRUE(files.FindClose(h));
    EXPECT_FALSE(files.FindClose(h));
    return out;
  };
  // The order ignores case: b.txt comes before Bluetooth because "." sorts before "l", while plain
  // byte order would put the capital B first. Mounted folders show 0x110, the folder bit 0x10 plus
  // the mark 0x100.
  auto root = list(u"\\*");
  // "esc", "absout", "dangling" and the loop lead nowhere inside the device
  // and are not listed.
  std::vector<std::pair<std::u16string, DWORD>> want = {
      {u"abs", 0x10},       {u"b.txt", 0x80},     {u"Bluetooth", 0x110}, {u"inner", 0x10},
      {u"readme.txt", 0x1}, {u"Storage Card", 0x110}, {u"Windows", 0x10}};
  // Equal sizes are required first, as the loop indexes both lists with the same i.
  ASSERT_EQ(root.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(root[i].name, want[i].first) << i;
    EXPECT_EQ(root[i].attributes, want[i].second) << ToUtf8(root[i].name);
  }

  // "*.*" also matches "up", which has no dot, and "?" stands for exactly one character, so
  // "?.txt" finds b.txt but not readme.txt.
  struct Case {
    const char16_t* pattern;
    std::vector<std::u16string> names;
  } cases[] = {
      {u"storage card", {u"Storage Card"}},  // one entry, in its own spelling
      {u"\\windows\\*", {u"a.txt", u"up"}},  // "out" climbs out of the device
      {u"\\windows\\*.*", {u"a.txt", u"up"}},
      {u"\\*.TXT", {u"b.txt", u"readme.txt"}},
      {u"\\?.txt", {u"b.txt"}},
      {u"\\nothing\\*", {}},
      {u"\\nothing", {}},
      {u"\\esc\\*", {}},
      {u"\\..\\*", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> names;
    for (auto& e : list(c.pattern)) names.push_back(e.name);
    EXPECT_EQ(names, c.names) << ToUtf8(c.pattern);
  }
  // Mounted storage is a mark of the root's own folders only.
  ASSERT_EQ(list(u"\\inner").size(), 1u);
  EXPECT_EQ(list(u"\\inner")[0].attributes, 0x10u);
}

TEST_F(HostFiles, FreeSpaceOfTheHostOrTheSimulatedCard) {
  DeviceFiles files(*root_, [] {
    // The total is above 32 bits and the free space is 1048575, one byte short of a mebibyte, so
    // cutting to 32 bits or rounding to blocks would show.
    return std::vector<MountedFolder>{{"Storage Card", 4608ull << 20, (1ull << 20) - 1}};
  });
  std::uint64_t caller = 0, total = 0, free = 0;
  ASSERT_TRUE(files.GetDiskFreeSpaceExW(u"Storage Card", &caller, &total, &free));
  EXPECT_EQ(total, 4608ull << 20);
  EXPECT_EQ(free, (1ull << 20) - 1);
  EXPECT_EQ(caller, free);

  // The root is not a mounted folder, so its figures come from the host and only their bounds can
  // be checked. A null pointer for the caller's share is allowed.
  ASSERT_TRUE(files.GetDiskFreeSpaceExW(u"\\", nullptr, &total, &free));
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
  EXPECT_FALSE(files.GetDiskFreeSpaceExW(u"\\missing", &caller, &total, &free));
  EXPECT_FALSE(files.GetDiskFreeSpaceExW(u"\\esc", &caller, &total, &free));
  // An existing file is refused too; the path must name a folder.
  EXPECT_FALSE(files.GetDiskFreeSpaceExW(u"\\b.txt", &caller, &total, &free));
}

}  // namespace
}  // namespace zrv::host
