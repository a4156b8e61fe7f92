// Registry semantics over the store, shared by the host device and the test device.
#include "shared/posix/registry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shared/names.h"
#include "shared/text.h"
#include "tests/host_device.h"

namespace zrv::host {
namespace {

constexpr LocalMs kNow = 1'700'000'000'000;

std::vector<BYTE> Dword(DWORD v) {
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
          static_cast<BYTE>(v >> 24)};
}

// A new store file DB with one key under HKLM; its id, 0 when it cannot be made.
std::int64_t NewStoreWithKey(const std::string& db, std::u16string_view name) {
  std::string error;
  auto store = Store::Create(db, &error);
  EXPECT_TRUE(store) << error;
  auto key = store ? store->CreateKey(HKEY_LOCAL_MACHINE, name) : std::nullopt;
  return key.value_or(0);
}

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : store_(Store::OpenMemory()), reg_(*store_, [] { return kNow; }) {
    EXPECT_EQ(reg_.SetValue(HKEY_CURRENT_USER, names::kStateKey, names::kTimeout, REG_DWORD,
                            Dword(45)),
              ERROR_SUCCESS);
  }
  HKEY Open(HKEY hive, std::u16string_view sub) {
    HKEY k = 0;
    EXPECT_EQ(reg_.RegOpenKeyExW(hive, sub, 0, 0, &k), ERROR_SUCCESS) << ToUtf8(sub);
    return k;
  }
  std::vector<std::string> Queued() {
    std::vector<std::string> out;
    for (const QueuedStart& q : store_->QueuedStarts()) out.push_back(q.app + " " + q.commandLine);
    return out;
  }

  std::unique_ptr<Store> store_;
  Registry reg_;
};

TEST_F(RegistryTest, OpenMatchesWithoutCaseAndNeverCreates) {
  struct Case {
    HKEY hive;
    std::u16string sub;
    LONG rc;
  } cases[] = {
      {HKEY_CURRENT_USER, u"SOFTWARE\\HTC\\Manila", ERROR_SUCCESS},
      {HKEY_CURRENT_USER, u"software\\htc\\MANILA", ERROR_SUCCESS},
      {HKEY_CURRENT_USER, u"\\SOFTWARE\\HTC\\Manila", ERROR_SUCCESS},
      {HKEY_CURRENT_USER, u"SOFTWARE", ERROR_SUCCESS},  // keys above are made too
      {HKEY_CURRENT_USER, u"", ERROR_SUCCESS},
      {HKEY_LOCAL_MACHINE, u"SOFTWARE\\HTC\\Manila", ERROR_FILE_NOT_FOUND},
      {HKEY_CURRENT_USER, u"SOFTWARE\\HTC\\Manila\\Below", ERROR_FILE_NOT_FOUND},
      // As Win32 walks a path: separators run together, one may end it.
      {HKEY_CURRENT_USER, u"SOFTWARE\\\\HTC\\Manila", ERROR_SUCCESS},
      {HKEY_CURRENT_USER, u"SOFTWARE\\HTC\\", ERROR_SUCCESS},
      {HKEY_CURRENT_USER, u"\\\\SOFTWARE", ERROR_BAD_PATHNAME},
      {HKEY_CURRENT_USER, u"SOFTWARE\\HT", ERROR_FILE_NOT_FOUND},
      {HKEY_CURRENT_USER, std::u16string(u"SOFTWARE\0\\HTC", 13), ERROR_SUCCESS},  // the name ends at its NUL
      {HKEY_CURRENT_USER, u"SOFTWARE\\" + std::u16string(256, u'x'), ERROR_FILE_NOT_FOUND},
      {HKEY_USERS, u"SOFTWARE", ERROR_FILE_NOT_FOUND},
      {HKEY_CLASSES_ROOT, u"SOFTWARE", ERROR_FILE_NOT_FOUND},
      {0x80000007u, u"SOFTWARE", ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    HKEY k = 0x5A5A;
    EXPECT_EQ(reg_.RegOpenKeyExW(c.hive, c.sub, 0, 0, &k), c.rc) << ToUtf8(c.sub);
    if (c.rc == ERROR_SUCCESS) {
      EXPECT_EQ(reg_.RegCloseKey(k), ERROR_SUCCESS);
    } else {
      EXPECT_EQ(k, 0u) << ToUtf8(c.sub);  // a failed open gives NULL, as Win32's does
    }
  }
  // An empty sub key (after the leading "\") gives the hive itself.
  for (HKEY hive : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS}) {
    for (std::u16string_view sub : {u"", u"\\"}) {
      HKEY k = 0;
      EXPECT_EQ(reg_.RegOpenKeyExW(hive, sub, 0, 0, &k), ERROR_SUCCESS);
      EXPECT_EQ(k, hive);
    }
  }
  EXPECT_FALSE(store_->FindKey(HKEY_CURRENT_USER, u"software\\htc\\manila\\below"));
  // A key opened relative to an open key.
  HKEY htc = Open(HKEY_CURRENT_USER, u"Software\\HTC");
  HKEY manila = Open(htc, u"manila");
  DWORD size = 4, v = 0;
  EXPECT_EQ(reg_.RegQueryValueExW(manila, names::kTimeout, nullptr, reinterpret_cast<BYTE*>(&v),
                                  &size),
            ERROR_SUCCESS);
  EXPECT_EQ(v, 45u);
}

TEST_F(RegistryTest, Query) {
  HKEY k = Open(HKEY_CURRENT_USER, names::kStateKey);
  struct Case {
    std::u16string_view name;
    bool withData;
    DWORD size;
    LONG rc;
    DWORD typeOut, sizeOut;
    BYTE first;  // the buffer's first byte afterwards (0xEE: untouched)
  } cases[] = {
      {u"ZRVI.State.Timeout", true, 4, ERROR_SUCCESS, REG_DWORD, 4, 45},
      {u"zrvi.state.TIMEOUT", true, 8, ERROR_SUCCESS, REG_DWORD, 4, 45},
      {u"ZRVI.State.Timeout", true, 3, ERROR_MORE_DATA, REG_DWORD, 4, 0xEE},
      {u"ZRVI.State.Timeout", false, 0, ERROR_SUCCESS, REG_DWORD, 4, 0xEE},
      // Missing: type and size stay as they were.
      {u"ZRVI.State.Missing", true, 4, ERROR_FILE_NOT_FOUND, 0x77, 4, 0xEE},
      {u"ZRVI.State.Missing", false, 9, ERROR_FILE_NOT_FOUND, 0x77, 9, 0xEE},
  };
  for (const Case& c : cases) {
    BYTE buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    DWORD type = 0x77, size = c.size;
    EXPECT_EQ(reg_.RegQueryValueExW(k, c.name, &type, c.withData ? buf : nullptr, &size), c.rc)
        << ToUtf8(c.name) << " " << c.size;
    EXPECT_EQ(type, c.typeOut) << ToUtf8(c.name) << " " << c.size;
    EXPECT_EQ(size, c.sizeOut) << ToUtf8(c.name) << " " << c.size;
    EXPECT_EQ(buf[0], c.first) << ToUtf8(c.name) << " " << c.size;
  }
  BYTE buf[4];
  EXPECT_EQ(reg_.RegQueryValueExW(k, names::kTimeout, nullptr, buf, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, ValuesKeepTheirFirstSpellingAndEmptyData) {
  HKEY k = Open(HKEY_CURRENT_USER, names::kStateKey);
  EXPECT_EQ(reg_.RegSetValueExW(k, u"zrvi.state.timeout", 0, REG_DWORD, Dword(7).data(), 4),
            ERROR_SUCCESS);
  EXPECT_EQ(reg_.RegSetValueExW(k, u"Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  std::vector<StoredValue> values;
  ASSERT_EQ(reg_.ListValues(HKEY_CURRENT_USER, names::kStateKey, &values), ERROR_SUCCESS);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].name, u"Empty");
  EXPECT_TRUE(values[0].data.empty());
  EXPECT_EQ(values[1].name, names::kTimeout);
  EXPECT_EQ(values[1].data, Dword(7));
  DWORD type = 0, size = 4;
  BYTE buf[4];
  EXPECT_EQ(reg_.RegQueryValueExW(k, u"EMPTY", &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, REG_BINARY);
}

TEST_F(RegistryTest, Handles) {
  HKEY k = Open(HKEY_CURRENT_USER, names::kStateKey);
  DWORD size = 4;
  BYTE buf[4];
  // The hive constants are handles too.
  EXPECT_EQ(reg_.RegQueryValueExW(HKEY_CURRENT_USER, u"x", nullptr, buf, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reg_.RegCloseKey(k), ERROR_SUCCESS);
  EXPECT_EQ(reg_.RegCloseKey(k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(reg_.RegQueryValueExW(k, names::kTimeout, nullptr, buf, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(reg_.RegSetValueExW(k, names::kTimeout, 0, REG_DWORD, buf, 4), ERROR_INVALID_HANDLE);
  EXPECT_EQ(reg_.RegFlushKey(k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(reg_.RegQueryValueExW(0x4242, names::kTimeout, nullptr, buf, &size),
            ERROR_INVALID_HANDLE);
  // A key deleted under an open handle: writes fail, they are not reported done.
  HKEY again = Open(HKEY_CURRENT_USER, names::kStateKey);
  EXPECT_EQ(reg_.DeleteKey(HKEY_CURRENT_USER, u"SOFTWARE\\HTC"), ERROR_SUCCESS);
  EXPECT_EQ(reg_.RegSetValueExW(again, names::kTimeout, 0, REG_DWORD, buf, 4), ERROR_KEY_DELETED);
  EXPECT_FALSE(store_->FindKey(HKEY_CURRENT_USER, u"software\\htc\\manila"));
  EXPECT_TRUE(store_->FindKey(HKEY_CURRENT_USER, u"software"));
}

// Key ids are used again by SQLite once the highest is deleted: a handle must
// still not reach the key made after its own was deleted.
TEST_F(RegistryTest, AHandleOfADeletedKeyNeverReachesAnother) {
  ASSERT_EQ(reg_.CreateKey(HKEY_CURRENT_USER, u"K"), ERROR_SUCCESS);
  HKEY k = Open(HKEY_CURRENT_USER, u"K");
  ASSERT_EQ(reg_.DeleteKey(HKEY_CURRENT_USER, u"K"), ERROR_SUCCESS);
  ASSERT_EQ(reg_.CreateKey(HKEY_CURRENT_USER, u"L"), ERROR_SUCCESS);
  DWORD v = 7, size = 4;
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&v);
  EXPECT_EQ(reg_.RegSetValueExW(k, u"v", 0, REG_DWORD, bytes, 4), ERROR_KEY_DELETED);
  StoredValue got;
  EXPECT_EQ(reg_.GetValue(HKEY_CURRENT_USER, u"L", u"v", &got), ERROR_FILE_NOT_FOUND);
  // Made again under the same name: still another key.
  ASSERT_EQ(reg_.SetValue(HKEY_CURRENT_USER, u"K\\Sub", u"v", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  BYTE buf[4];
  HKEY below = 0x5A5A;
  EXPECT_EQ(reg_.RegQueryValueExW(k, u"v", nullptr, buf, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(reg_.RegSetValueExW(k, u"v", 0, REG_DWORD, bytes, 4), ERROR_KEY_DELETED);
  EXPECT_EQ(reg_.RegFlushKey(k), ERROR_KEY_DELETED);
  EXPECT_EQ(reg_.RegOpenKeyExW(k, u"Sub", 0, 0, &below), ERROR_KEY_DELETED);
  EXPECT_EQ(below, 0u);
  EXPECT_EQ(reg_.RegCloseKey(k), ERROR_SUCCESS);
}

// Where Win32 answers otherwise than a plain reading of the calls suggests.
TEST_F(RegistryTest, ArgumentsAsWin32TakesThem) {
  HKEY k = Open(HKEY_CURRENT_USER, names::kStateKey);
  const BYTE* low = reinterpret_cast<const BYTE*>(std::uintptr_t{1});
  struct Case {
    const char* what;
    HKEY key;
    const BYTE* data;
    DWORD size;
    LONG rc;
  } writes[] = {
      {"null data with a size", k, nullptr, 4, ERROR_NOACCESS},
      {"data in the lowest 64 KiB", k, low, 4, ERROR_NOACCESS},
      {"bad data before a bad handle", 0x4242, nullptr, 4, ERROR_NOACCESS},
      {"a bad handle", 0x4242, nullptr, 0, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : writes)
    EXPECT_EQ(reg_.RegSetValueExW(c.key, u"v", 0, REG_DWORD, c.data, c.size), c.rc) << c.what;
  BYTE buf[4];
  EXPECT_EQ(reg_.RegQueryValueExW(0x4242, u"v", nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(reg_.RegCloseKey(0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(reg_.RegCloseKey(0x80000007u), ERROR_SUCCESS);
  std::u16string longest(16383, u'n');
  DWORD v = 1;
  EXPECT_EQ(reg_.RegSetValueExW(k, longest, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
            ERROR_SUCCESS);
  EXPECT_EQ(reg_.RegSetValueExW(k, longest + u"n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
            ERROR_INVALID_PARAMETER);
  // Type and size in one DWORD: the size is read first and written last.
  DWORD both = 4;
  EXPECT_EQ(reg_.RegQueryValueExW(k, names::kTimeout, &both, buf, &both), ERROR_SUCCESS);
  EXPECT_EQ(both, 4u);
  // Case beyond Latin-1, as Win32 matches it.
  EXPECT_EQ(reg_.RegSetValueExW(k, u"\u00FF\u03C3\u0434", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
            ERROR_SUCCESS);
  DWORD size = 4;
  EXPECT_EQ(reg_.RegQueryValueExW(k, u"\u0178\u03A3\u0414", nullptr, buf, &size), ERROR_SUCCESS);
  size = 4;
  EXPECT_EQ(reg_.RegQueryValueExW(k, u"\u0178\u03A3\u0414\u212A", nullptr, buf, &size),
            ERROR_FILE_NOT_FOUND);
}

// A text written without its terminator is stored as given (nothing past the
// size is read); read back, it gets one after it where the buffer has room.
TEST_F(RegistryTest, TextsAndTheirTerminators) {
  HKEY k = Open(HKEY_CURRENT_USER, names::kStateKey);
  const char16_t text[] = u"ab\0c";
  auto bytes = reinterpret_cast<const BYTE*>(text);
  ASSERT_EQ(reg_.RegSetValueExW(k, u"t", 0, REG_SZ, bytes, 4), ERROR_SUCCESS);
  ASSERT_EQ(reg_.RegSetValueExW(k, u"b", 0, REG_BINARY, bytes, 4), ERROR_SUCCESS);
  ASSERT_EQ(reg_.SetValue(HKEY_CURRENT_USER, names::kStateKey, u"bare", REG_SZ,
                          std::span<const BYTE>(bytes, 4)),
            ERROR_SUCCESS);
  struct Case {
    std::u16string_view name;
    DWORD size;
    DWORD sizeOut;
    std::vector<BYTE> buffer;
  } cases[] = {
      {u"t", 8, 4, {'a', 0, 'b', 0, 0, 0, 0xEE, 0xEE}},
      {u"b", 8, 4, {'a', 0, 'b', 0, 0xEE, 0xEE, 0xEE, 0xEE}},
      {u"bare", 8, 4, {'a', 0, 'b', 0, 0, 0, 0xEE, 0xEE}},
      {u"bare", 5, 4, {'a', 0, 'b', 0, 0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    std::vector<BYTE> buf(8, 0xEE);
    DWORD size = c.size;
    EXPECT_EQ(reg_.RegQueryValueExW(k, c.name, nullptr, buf.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, c.sizeOut) << ToUtf8(c.name);
    EXPECT_EQ(buf, c.buffer) << ToUtf8(c.name) << " " << c.size;
  }
}

TEST_F(RegistryTest, DeleteKeyTakesOnlyWhatIsBelow) {
  for (std::u16string_view k : {u"A\\B", u"A\\B\\C", u"A\\B\u015C", u"A\\BC", u"A\\B]"})
    ASSERT_EQ(reg_.SetValue(HKEY_LOCAL_MACHINE, k, u"v", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  EXPECT_EQ(reg_.DeleteKey(HKEY_LOCAL_MACHINE, u"a\\b"), ERROR_SUCCESS);
  StoredValue v;
  for (std::u16string_view k : {u"A\\B", u"A\\B\\C"})
    EXPECT_EQ(reg_.GetValue(HKEY_LOCAL_MACHINE, k, u"v", &v), ERROR_FILE_NOT_FOUND) << ToUtf8(k);
  for (std::u16string_view k : {u"A\\B\u015C", u"A\\BC", u"A\\B]", u"A"})
    EXPECT_TRUE(store_->FindKey(HKEY_LOCAL_MACHINE, FoldName(k))) << ToUtf8(k);
  EXPECT_EQ(reg_.DeleteKey(HKEY_LOCAL_MACHINE, u""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(reg_.DeleteKey(HKEY_LOCAL_MACHINE, u"A\\B"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ChangingWriteQueuesTheWatchersStart) {
  ASSERT_EQ(reg_.RegistryNotifyApp(HKEY_CURRENT_USER, names::kStateKeyWatched,
                                   names::kHomeTabIsActive, names::kHomeTabNotify,
                                   names::kSelfPath, u"", u"", 0, 0, nullptr),
            S_OK);
  HKEY k = Open(HKEY_CURRENT_USER, u"\\software\\htc\\manila");
  struct Case {
    std::u16string_view name;
    DWORD type, value;
    bool queues;
  } cases[] = {
      {u"zrvi.manilastate.hometabisactive", REG_DWORD, 1, true},  // new value
      {names::kHomeTabIsActive, REG_DWORD, 1, false},             // same bytes
      {names::kHomeTabIsActive, REG_DWORD, 2, true},
      {names::kHomeTabIsActive, REG_BINARY, 2, true},  // same bytes, other type
      {names::kTimeout, REG_DWORD, 99, false},         // not watched
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    std::vector<BYTE> data = Dword(c.value);
    EXPECT_EQ(reg_.RegSetValueExW(k, c.name, 0, c.type, data.data(), 4), ERROR_SUCCESS);
    expected += c.queues;
    EXPECT_EQ(Queued().size(), expected) << ToUtf8(c.name) << " " << c.value;
  }
  EXPECT_EQ(Queued()[0], "\\windows\\zrvwatch.exe zrvwatchnotify");
  EXPECT_EQ(store_->QueuedStarts()[0].queued, kNow);
  // The device side's writes fire as well; a stopped registration no longer does.
  EXPECT_EQ(reg_.SetValue(HKEY_CURRENT_USER, names::kStateKey, names::kHomeTabIsActive, REG_DWORD,
                          Dword(5)),
            ERROR_SUCCESS);
  EXPECT_EQ(Queued().size(), ++expected);
  EXPECT_EQ(reg_.RegistryStopNotification(names::kHomeTabNotify), S_OK);
  EXPECT_EQ(reg_.SetValue(HKEY_CURRENT_USER, names::kStateKey, names::kHomeTabIsActive, REG_DWORD,
                          Dword(6)),
            ERROR_SUCCESS);
  EXPECT_EQ(Queued().size(), expected);
}

// A batch (a registry file's import) lands whole or not at all, queued starts
// of watched values included; the writes inside it keep their own rules.
TEST_F(RegistryTest, BatchLandsWholeOrNotAtAll) {
  ASSERT_EQ(reg_.RegistryNotifyApp(HKEY_CURRENT_USER, names::kStateKeyWatched,
                                   names::kHomeTabIsActive, names::kHomeTabNotify,
                                   names::kSelfPath, u"", u"", 0, 0, nullptr),
            S_OK);
  auto writes = [&] {
    return reg_.CreateKey(HKEY_LOCAL_MACHINE, u"New\\Empty") == ERROR_SUCCESS &&
           reg_.SetValue(HKEY_CURRENT_USER, names::kStateKey, names::kHomeTabIsActive, REG_DWORD,
                         Dword(2)) == ERROR_SUCCESS &&
           reg_.DeleteValue(HKEY_CURRENT_USER, names::kStateKey, names::kTimeout) == ERROR_SUCCESS &&
           reg_.CreateKey(HKEY_CURRENT_USER, u"bad\\\\path") == ERROR_INVALID_PARAMETER &&
           reg_.DeleteKey(HKEY_LOCAL_MACHINE, u"No\\Such") == ERROR_FILE_NOT_FOUND;
  };
  auto state = [&] {
    StoredValue v;
    std::string out = reg_.GetValue(HKEY_CURRENT_USER, names::kStateKey, names::kTimeout, &v) == ERROR_SUCCESS
                          ? "timeout " : "no timeout ";
    out += reg_.GetValue(HKEY_CURRENT_USER, names::kStateKey, names::kHomeTabIsActive, &v) == ERROR_SUCCESS
               ? "tab " + std::to_string(v.data[0]) : "no tab";
    out += store_->FindKey(static_cast<DWORD>(HKEY_LOCAL_MACHINE), u"new\\empty") ? " key" : " no key";
    return out + " " + std::to_string(Queued().size()) + " queued";
  };
  ASSERT_EQ(state(), "timeout no tab no key 0 queued");
  EXPECT_FALSE(store_->Batch([&] { return writes() && false; }));
  EXPECT_EQ(state(), "timeout no tab no key 0 queued");
  EXPECT_TRUE(store_->Batch([&] {
    EXPECT_FALSE(store_->Batch([] { return true; })) << "batches do not nest";
    return writes();
  }));
  EXPECT_EQ(state(), "no timeout tab 2 key 1 queued");
  // The store is usable as before.
  EXPECT_EQ(reg_.SetValue(HKEY_CURRENT_USER, names::kStateKey, names::kTimeout, REG_DWORD, Dword(45)),
            ERROR_SUCCESS);
  EXPECT_EQ(state(), "timeout tab 2 key 1 queued");
}

TEST_F(RegistryTest, NotifyAppResults) {
  struct Case {
    HKEY hive;
    std::u16string_view name, app;
    HRESULT hr;
  } cases[] = {
      {HKEY_LOCAL_MACHINE, names::kBattNotify, names::kSelfPath, S_OK},
      {HKEY_LOCAL_MACHINE, names::kBattNotify, names::kSelfPath, E_ALREADY_EXISTS},
      {HKEY_CURRENT_USER, names::kBattNotify, names::kSelfPath, E_ALREADY_EXISTS},
      {HKEY_LOCAL_MACHINE, u"", names::kSelfPath, E_INVALIDARG},
      {HKEY_LOCAL_MACHINE, names::kDispNotify, u"", E_INVALIDARG},
      {0x80000000u, names::kDispNotify, names::kSelfPath, E_INVALIDARG},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reg_.RegistryNotifyApp(c.hive, names::kBatteryKeyWatched, names::kBatteryMain,
                                     c.name, c.app, u"", u"", 0, 0, nullptr),
              c.hr)
        << ToUtf8(c.name) << " " << ToUtf8(c.app);
  EXPECT_EQ(reg_.RegistryStopNotification(u"never registered"), S_OK);
  std::vector<Notification> n = store_->Notifications();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].name, "zrvwatchBattnotify");
  EXPECT_EQ(n[0].hive, HKEY_LOCAL_MACHINE);
  EXPECT_EQ(n[0].subKey, names::kBatteryKeyWatched);
  EXPECT_EQ(n[0].value, names::kBatteryMain);
}

TEST_F(RegistryTest, TimedAndEventStarts) {
  SYSTEMTIME a{2024, 2, 4, 29, 23, 59, 50, 0}, b{2024, 3, 5, 1, 0, 0, 35, 0},
      bad{2023, 2, 3, 29, 0, 0, 0, 0};
  EXPECT_TRUE(reg_.CeRunAppAtTime(names::kSelfPath, &a));
  EXPECT_TRUE(reg_.CeRunAppAtTime(names::kSelfPath, &b));  // replaces
  EXPECT_TRUE(reg_.CeRunAppAtTime(names::kCellPath, &a));
  EXPECT_FALSE(reg_.CeRunAppAtTime(names::kSelfPath, &bad));
  std::vector<TimedStart> t = store_->TimedStarts();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].app, "\\windows\\zrvwatch.exe");
  EXPECT_EQ(FormatLocalTime(t[1].at), "2024-03-01 00:00:35");
  EXPECT_TRUE(reg_.CeRunAppAtTime(names::kSelfPath, nullptr));
  EXPECT_EQ(store_->TimedStarts().size(), 1u);

  EXPECT_TRUE(reg_.CeRunAppAtEvent(names::kSelfPath, NOTIFICATION_EVENT_WAKEUP));
  EXPECT_TRUE(reg_.CeRunAppAtEvent(names::kSelfPath, NOTIFICATION_EVENT_WAKEUP));
  EXPECT_TRUE(reg_.CeRunAppAtEvent(names::kCellPath, NOTIFICATION_EVENT_WAKEUP));
  EXPECT_EQ(store_->EventStarts().size(), 2u);
  EXPECT_TRUE(reg_.CeRunAppAtEvent(names::kSelfPath, NOTIFICATION_EVENT_NONE));
  ASSERT_EQ(store_->EventStarts().size(), 1u);
  EXPECT_EQ(store_->EventStarts()[0].app, "\\windows\\zrvcell.exe");
}

TEST(LocalTime, ParseFormatAndCalendar) {
  struct Case {
    const char* text;
    bool ok;
    WORD dayOfWeek;
  } cases[] = {
      {"2024-02-29 23:59:50", true, 4},  {"1970-01-01 00:00:00", true, 4},
      {"1601-01-01 00:00:00", true, 1},  {"2026-12-22 10:19:59", true, 2},
      {"2023-02-29 00:00:00", false, 0}, {"2024-04-31 00:00:00", false, 0},
      {"2024-01-01 24:00:00", false, 0}, {"2024-01-01 00:60:00", false, 0},
      {"2024-1-01 00:00:00", false, 0},  {"2024-01-01T00:00:00", false, 0},
      {"2024-01-01 00:00:00 ", false, 0}, {"1600-12-31 23:59:59", false, 0},
  };
  for (const Case& c : cases) {
    LocalMs t;
    ASSERT_EQ(ParseLocalTime(c.text, &t), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(FormatLocalTime(t), c.text);
    EXPECT_EQ(ToSystemTime(t).wDayOfWeek, c.dayOfWeek) << c.text;
    LocalMs back;
    ASSERT_TRUE(FromSystemTime(ToSystemTime(t + 123), &back));
    EXPECT_EQ(back, t + 123);
  }
}

TEST(Figures, ValidationAndClock) {
  struct Case {
    std::string_view name, value;
    bool ok;
  } cases[] = {
      {"ac_line", "255", true},        {"ac_line", "256", false},
      {"ac_line", "-1", false},        {"battery_current", "-2147483648", true},
      {"battery_current", "2147483648", false}, {"battery_voltage", "4294967295", true},
      {"battery_voltage", "+5", false}, {"memory_load", "101", false},
      {"backlight", "4", true},        {"backlight", "5", false},
      {"backlight", "fail", true},     {"power_state", "unattended", true},
      {"power_state", "", false},      {"power_state", "a b", false},
      {"cell", "262,101,999", true},   {"cell", "none", true},
      {"cell", "262,101", false},      {"cell", "262,101,999,1", false},
      {"cell", "262,,999", false},     {"cell", "4294967295,0,1", true},
      {"cell", "4294967296,0,1", false}, {"cell", "262,-1,999", false},
      {"cell", "262, 101,999", false}, {"radio", "absent", true},
      {"radio", "gone", false},        {"power_status", "fail", true},
      {"tick", "4294967296", false},   {"clock", "2024-02-30 00:00:00", false},
      {"nonsense", "1", false},
  };
  auto store = Store::OpenMemory();
  for (const Case& c : cases) {
    std::string why, before, after;
    GetFigure(*store, c.name, &before);
    EXPECT_EQ(SetFigure(*store, c.name, c.value, &why), c.ok) << c.name << "=" << c.value;
    if (c.ok) {
      GetFigure(*store, c.name, &after);
      EXPECT_EQ(after, c.value);
    } else {
      EXPECT_FALSE(why.empty());
      if (c.name != "nonsense" && c.name != "tick" && c.name != "clock") {
        GetFigure(*store, c.name, &after);
        EXPECT_EQ(after, before) << c.name;
      }
    }
  }
  // A fresh device has booted ten minutes ago; moving the clock keeps the tick running.
  auto fresh = Store::OpenMemory();
  std::string why;
  EXPECT_LT(TickCount(*fresh) - 600000u, 5000u);
  ASSERT_TRUE(SetFigure(*fresh, "clock", "2030-06-01 12:00:00", &why));
  EXPECT_LT(TickCount(*fresh) - 600000u, 5000u);
  LocalMs set;
  ASSERT_TRUE(ParseLocalTime("2030-06-01 12:00:00", &set));
  EXPECT_LT(DeviceNowMs(*fresh) - set, 5000);
  // The tick count wraps in 32 bits.
  ASSERT_TRUE(SetFigure(*fresh, "tick", "4294967295", &why));
  EXPECT_TRUE(TickCount(*fresh) >= 4294967295u || TickCount(*fresh) < 5000u);
  ASSERT_TRUE(AdvanceClock(*fresh, 10000));
  DWORD t = TickCount(*fresh);
  EXPECT_TRUE(t >= 9999u && t < 15000u) << t;
}

// Several processes write one file-backed device at once: every write that
// reports success is there, and each change of the watched value queued one start.
TEST(RegistryProcesses, ConcurrentWritersLoseNothing) {
  test::ScratchDir scratch("registry");
  std::string db = scratch.path() + "/device.db";
  {
    std::string error;
    auto store = Store::Create(db, &error);
    ASSERT_TRUE(store) << error;
    Registry reg(*store, [] { return kNow; });
    ASSERT_EQ(reg.RegistryNotifyApp(HKEY_LOCAL_MACHINE, names::kBatteryKeyWatched,
                                    names::kBatteryMain, names::kBattNotify, names::kSelfPath,
                                    u"", u"", 0, 0, nullptr),
              S_OK);
  }
  constexpr int kWriters = 4, kWrites = 60;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string error;
      auto store = Store::Open(db, &error);
      if (!store) _exit(2);
      Registry reg(*store, [] { return kNow; });
      HKEY k = 0;
      if (reg.CreateKey(HKEY_LOCAL_MACHINE, names::kBatteryKeyWatched) != ERROR_SUCCESS ||
          reg.RegOpenKeyExW(HKEY_LOCAL_MACHINE, names::kBatteryKeyWatched, 0, 0, &k) != 0)
        _exit(3);
      for (int i = 0; i < kWrites; ++i) {
        std::u16string own = u"w" + Itow(w) + u"." + Itow(i);
        std::vector<BYTE> v = Dword(static_cast<DWORD>(w * 1000 + i));
        if (reg.RegSetValueExW(k, own, 0, REG_DWORD, v.data(), 4) != ERROR_SUCCESS) _exit(4);
        if (reg.RegSetValueExW(k, names::kBatteryMain, 0, REG_DWORD, v.data(), 4) != ERROR_SUCCESS)
          _exit(5);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::string error;
  auto store = Store::Open(db, &error);
  ASSERT_TRUE(store) << error;
  Registry reg(*store, [] { return kNow; });
  std::vector<StoredValue> values;
  ASSERT_EQ(reg.ListValues(HKEY_LOCAL_MACHINE, names::kBatteryKeyWatched, &values), 0);
  EXPECT_EQ(values.size(), static_cast<std::size_t>(kWriters * kWrites + 1));
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kWrites; ++i) {
      StoredValue v;
      ASSERT_EQ(reg.GetValue(HKEY_LOCAL_MACHINE, names::kBatteryKeyWatched,
                             u"W" + Itow(w) + u"." + Itow(i), &v),
                ERROR_SUCCESS);
      EXPECT_EQ(v.data, Dword(static_cast<DWORD>(w * 1000 + i)));
    }
  // Every write of "Main" carried a value no other write had, so each queued a start.
  EXPECT_EQ(store->QueuedStarts().size(), static_cast<std::size_t>(kWriters * kWrites));
}

// A store that holds its reads (a tool's) still sees every write another
// process finished before the read, and writes past a held read without
// waiting: the writer commits, says so through a pipe, and the holder's next
// read must find exactly that value, round after round, while the holder
// writes a value of its own now and then and lets go of its read now and then.
TEST(StoreFile, HeldReadsSeeEveryFinishedWrite) {
  test::ScratchDir scratch("held");
  std::string db = scratch.path() + "/device.db", error;
  const std::int64_t key = NewStoreWithKey(db, u"Held");
  ASSERT_NE(key, 0);
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  constexpr int kRounds = 300;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toParent[0]);
    close(toChild[1]);
    auto store = Store::Open(db, &error);
    if (!store) _exit(2);
    for (int i = 1; i <= kRounds; ++i) {
      if (store->SetValue(key, u"Count", REG_DWORD, Dword(i)) != WriteResult::kChanged) _exit(3);
      char c = 0;
      if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1) _exit(4);
    }
    _exit(0);
  }
  close(toParent[1]);
  close(toChild[0]);
  auto store = Store::Open(db, &error);
  ASSERT_TRUE(store) << error;
  store->HoldReads();
  DWORD type = 0;
  std::vector<BYTE> data;
  for (int i = 1; i <= kRounds; ++i) {
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    for (int again = 0; again < 2; ++again) {
      ASSERT_TRUE(store->ReadValue(key, u"Count", &type, &data)) << i;
      ASSERT_EQ(data, Dword(i)) << "round " << i;
    }
    if (i % 7 == 0) {
      ASSERT_EQ(store->SetValue(key, u"Own", REG_DWORD, Dword(i)), WriteResult::kChanged) << i;
    }
    if (i % 50 == 0) store->ReleaseReads();
    ASSERT_EQ(write(toChild[1], &c, 1), 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(store->ReadValue(key, u"Own", &type, &data));
  EXPECT_EQ(data, Dword(kRounds / 7 * 7));
}

// A connection that leaves its checkpoints to another (the system service's
// loop must not wait for the disk) still keeps the WAL short: it says when
// one is due, and the other's passive checkpoint lets the WAL start again.
TEST(StoreFile, CheckpointsLeftToAnotherConnectionKeepTheWalShort) {
  test::ScratchDir scratch("apart");
  std::string db = scratch.path() + "/device.db", error;
  const std::int64_t key = NewStoreWithKey(db, u"Apart");
  ASSERT_NE(key, 0);
  auto writer = Store::Open(db, &error);
  auto other = Store::Open(db, &error);
  ASSERT_TRUE(writer && other) << error;
  auto walBytes = [&] {
    struct stat st {};
    return stat((db + "-wal").c_str(), &st) == 0 ? st.st_size : 0;
  };
  int due = 0;
  writer->CheckpointApart([&] { ++due; });
  for (DWORD i = 0; i < 600; ++i)
    ASSERT_EQ(writer->SetValue(key, u"v", REG_DWORD, Dword(i)), WriteResult::kChanged);
  // Left to itself, the writer folds nothing in: the WAL grows.
  EXPECT_GT(due, 0);
  EXPECT_GT(walBytes(), 600 * 1024);

  // As the service's thread does: after the commit that called for it.
  bool called = false;
  writer->CheckpointApart([&] { called = true; });
  for (DWORD i = 0; i < 3000; ++i) {
    ASSERT_EQ(writer->SetValue(key, u"v", REG_DWORD, Dword(i)), WriteResult::kChanged);
    if (called) {
      EXPECT_TRUE(other->CheckpointPassive());
    }
    called = false;
  }
  EXPECT_LT(walBytes(), 600 * 1024);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(other->ReadValue(key, u"v", &type, &data));
  EXPECT_EQ(data, Dword(2999));
}

// POSIX drops every lock a process holds on a file when it closes any
// descriptor of it: a second open in a process must not drop the locks of
// its first connection, which tell other processes that the store is in use.
TEST(StoreFile, ASecondOpenKeepsTheFirstConnectionsLocks) {
  test::ScratchDir scratch("locks");
  std::string db = scratch.path() + "/device.db", error;
  const std::int64_t key = NewStoreWithKey(db, u"Locks");
  ASSERT_NE(key, 0);
  auto first = Store::Open(db, &error);
  ASSERT_TRUE(first) << error;
  ASSERT_EQ(first->SetValue(key, u"v", REG_DWORD, Dword(1)), WriteResult::kChanged);
  // Whether another process sees a lock on the database file's shared range
  // (where SQLite's readers lock) or on the -shm file's first bytes.
  auto lockedElsewhere = [](const std::string& path, off_t start, off_t len) {
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      l.l_start = start;
      l.l_len = len;
      _exit(fd >= 0 && fcntl(fd, F_GETLK, &l) == 0 ? (l.l_type != F_UNLCK ? 1 : 0) : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
  };
  constexpr off_t kSharedFirst = 0x40000000 + 2, kSharedSize = 510;
  const int dbBefore = lockedElsewhere(db, kSharedFirst, kSharedSize);
  const int shmBefore = lockedElsewhere(db + "-shm", 120, 16);
  ASSERT_EQ(shmBefore, 1) << "the first connection holds its index";
  for (int i = 0; i < 2; ++i) {
    auto second = Store::Open(db, &error);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(lockedElsewhere(db, kSharedFirst, kSharedSize), dbBefore) << "open " << i;
    EXPECT_EQ(lockedElsewhere(db + "-shm", 120, 16), 1) << "open " << i;
  }
  EXPECT_EQ(lockedElsewhere(db, kSharedFirst, kSharedSize), dbBefore) << "after the second closed";
  EXPECT_EQ(lockedElsewhere(db + "-shm", 120, 16), 1) << "after the second closed";
  EXPECT_EQ(dbBefore, 1) << "a WAL connection keeps its shared lock between reads";
}

// The system service's change test: a connection's data version moves for
// every commit of another connection, whatever commits of its own came in
// between, and never for its own alone; with its checkpoints its own or
// left to another, and after the WAL was folded in and begun again.
TEST(StoreFile, DataVersionMovesForEveryOtherCommitAndNeverForItsOwn) {
  for (bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "checkpoints left to another" : "its own checkpoints");
    test::ScratchDir scratch("version");
    std::string db = scratch.path() + "/device.db", error;
    const std::int64_t key = NewStoreWithKey(db, u"Version");
    ASSERT_NE(key, 0);
    auto self = Store::Open(db, &error);
    auto other = Store::Open(db, &error);
    ASSERT_TRUE(self && other) << error;
    if (apart) self->CheckpointApart([] {});
    DWORD n = 0, othersLast = 0;
    auto own = [&] { EXPECT_EQ(self->SetValue(key, u"Own", REG_DWORD, Dword(++n)), WriteResult::kChanged); };
    auto others = [&] {
      othersLast = ++n;
      EXPECT_EQ(other->SetValue(key, u"Other", REG_DWORD, Dword(othersLast)), WriteResult::kChanged);
    };
    auto ownBatch = [&] {
      EXPECT_TRUE(self->Batch([&] {
        own();
        own();
        return true;
      }));
    };
    struct Step {
      const char* what;
      std::function<void()> run;
      bool moves;
    };
    const Step steps[] = {
        {"nothing", [] {}, false},
        {"its own write", own, false},
        {"its own three writes", [&] { own(), own(), own(); }, false},
        {"its own batch", ownBatch, false},
        {"another's write", others, true},
        {"its own, then another's", [&] { own(), others(); }, true},
        {"another's, then its own", [&] { others(), own(); }, true},
        {"its batch, another's, its own", [&] { ownBatch(), others(), own(); }, true},
        {"another's value written again unchanged", [&] {
           EXPECT_EQ(other->SetValue(key, u"Other", REG_DWORD, Dword(othersLast)),
                     WriteResult::kUnchanged);
         }, false},
        {"the WAL folded in by another", [&] { EXPECT_TRUE(other->Checkpoint()); }, false},
        {"folded in, then its own write", [&] { other->Checkpoint(), own(); }, false},
        {"folded in, then another's write", [&] { other->Checkpoint(), others(); }, true},
        {"its own 300 writes (the WAL folded in meanwhile)", [&] {
           for (int i = 0; i < 300; ++i) own();
           other->CheckpointPassive();
           own();
         }, false},
        {"its own 300 writes and one of another's", [&] {
           for (int i = 0; i < 300; ++i) own();
           others();
         }, true},
    };
    std::int64_t last = self->DataVersion();
    for (const Step& step : steps) {
      step.run();
      std::int64_t now = self->DataVersion();
      EXPECT_EQ(now != last, step.moves) << step.what;
      EXPECT_EQ(self->DataVersion(), now) << step.what << ", asked again";
      last = now;
    }
  }
}

// Whether a writer is half way, without waiting for it: a write transaction
// open on another connection of this process or of another process is seen,
// none once it is done.
TEST(StoreFile, SomeoneWritesWhileAnotherWriteTransactionIsOpen) {
  test::ScratchDir scratch("writes");
  std::string db = scratch.path() + "/device.db", error;
  const std::int64_t key = NewStoreWithKey(db, u"Writes");
  ASSERT_NE(key, 0);
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(toParent[0]);
    close(toChild[1]);
    auto store = Store::Open(db, &error);
    if (!store) _exit(2);
    char c = 0;
    // Holds its write transaction until the parent has looked.
    bool ok = store->Batch([&] {
      return store->SetValue(key, u"Child", REG_DWORD, Dword(1)) == WriteResult::kChanged &&
             write(toParent[1], &c, 1) == 1 && read(toChild[0], &c, 1) == 1;
    });
    _exit(ok && write(toParent[1], &c, 1) == 1 ? 0 : 3);
  }
  close(toParent[1]);
  close(toChild[0]);
  auto self = Store::Open(db, &error);
  auto other = Store::Open(db, &error);
  ASSERT_TRUE(self && other) << error;
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  EXPECT_TRUE(self->SomeoneWrites()) << "another process";
  ASSERT_EQ(write(toChild[1], &c, 1), 1);
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(self->SomeoneWrites()) << "the other process done";

  EXPECT_TRUE(other->Batch([&] {
    EXPECT_EQ(other->SetValue(key, u"Other", REG_DWORD, Dword(2)), WriteResult::kChanged);
    EXPECT_TRUE(self->SomeoneWrites()) << "another connection of this process";
    return true;
  }));
  EXPECT_FALSE(self->SomeoneWrites()) << "the other connection done";
  // Taking and dropping the lock left it free for a writer.
  EXPECT_EQ(self->SetValue(key, u"Own", REG_DWORD, Dword(3)), WriteResult::kChanged);
  EXPECT_EQ(other->SetValue(key, u"Other", REG_DWORD, Dword(4)), WriteResult::kChanged);
}

// A registration stopped while a read is held is removed for good, whatever
// ends the held read: another process's commit makes the held view stale,
// and a removal made inside it could never commit.
TEST(StoreFile, AStopWhileReadsAreHeldIsNeverLost) {
  struct Case {
    const char* then;
    std::function<void(Store&, std::int64_t)> act;
  } cases[] = {
      {"the holder writes",
       [](Store& s, std::int64_t key) { s.SetValue(key, u"Mine", REG_DWORD, Dword(2)); }},
      {"the holder lets go", [](Store& s, std::int64_t) { s.ReleaseReads(); }},
      {"the holder reads", [](Store& s, std::int64_t) { s.Notifications(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.then);
    test::ScratchDir scratch("stop");
    std::string db = scratch.path() + "/device.db", error;
    const std::int64_t key = NewStoreWithKey(db, u"Held");
    ASSERT_NE(key, 0);
    auto holder = Store::Open(db, &error);
    auto other = Store::Open(db, &error);
    ASSERT_TRUE(holder && other) << error;
    ASSERT_TRUE(other->AddNotification({"zrvwatchGPRSnotify", static_cast<DWORD>(HKEY_LOCAL_MACHINE),
                                        u"Held", u"Count", "\\windows\\zrvwatch.exe"}));
    holder->HoldReads();
    DWORD type = 0;
    std::vector<BYTE> data;
    holder->ReadValue(key, u"Count", &type, &data);  // a read is held from here
    holder->RemoveNotification("zrvwatchGPRSnotify");
    ASSERT_EQ(other->SetValue(key, u"Other", REG_DWORD, Dword(1)), WriteResult::kChanged);
    c.act(*holder, key);
    holder->ReleaseReads();
    EXPECT_TRUE(holder->Notifications().empty());  // its next statement makes the stop
    EXPECT_FALSE(other->HasNotification("zrvwatchGPRSnotify"));
  }
}

// A store of the first version queues a changed value's starts by its
// triggers, a store of today's by the write itself: on either, with reads
// held or not, a change queues each watcher's start once, in the order of the
// registrations' names, and the same value again queues none.
TEST(StoreFile, EitherVersionQueuesEachWatcherOnce) {
  struct Case {
    int version;
    bool hold;
  } cases[] = {{1, false}, {1, true}, {2, false}, {2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + (c.hold ? ", reads held" : ""));
    test::ScratchDir scratch("versions");
    std::string db = scratch.path() + "/device.db", error;
    ASSERT_TRUE(Store::Create(db, &error)) << error;
    if (c.version == 1) {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
      const char* queue =
          " INSERT INTO start_queue(app, command_line, queued_ms)"
          " SELECT n.app, n.name, NEW.written_ms FROM notifications n JOIN keys k"
          " ON k.hive = n.hive AND k.path = n.key_folded"
          " WHERE k.id = NEW.key AND n.value_folded = NEW.folded ORDER BY n.name; END";
      std::string sql = std::string("PRAGMA user_version=1;") +
                        "CREATE TRIGGER queue_new AFTER INSERT ON reg_values BEGIN" + queue +
                        ";CREATE TRIGGER queue_changed AFTER UPDATE ON reg_values BEGIN" + queue;
      ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(raw);
      sqlite3_close(raw);
    }
    auto store = Store::Open(db, &error);
    ASSERT_TRUE(store) << error;
    if (c.hold) store->HoldReads();
    Registry reg(*store, [] { return kNow; });
    for (std::u16string_view name : {u"zrvwatchB", u"zrvwatchA"})
      ASSERT_EQ(reg.RegistryNotifyApp(HKEY_LOCAL_MACHINE, names::kCellularKey,
                                      names::kCellularCount, name, names::kSelfPath, u"", u"", 0,
                                      0, nullptr),
                S_OK);
    for (DWORD v : {1, 1, 2, 2, 3})
      ASSERT_EQ(reg.SetValue(HKEY_LOCAL_MACHINE, names::kCellularKey, names::kCellularCount,
                             REG_DWORD, Dword(v)),
                ERROR_SUCCESS);
    std::vector<QueuedStart> queued = store->QueuedStarts();
    ASSERT_EQ(queued.size(), 6u);  // three changes, two watchers each
    for (std::size_t i = 0; i < queued.size(); ++i) {
      EXPECT_EQ(queued[i].commandLine, i % 2 ? "zrvwatchB" : "zrvwatchA") << i;
      EXPECT_EQ(queued[i].queued, kNow);
    }
  }
}

// A connection that writes again stamps the value and its queued starts with
// the device clock as last committed, and queues the start of every
// registration made before its write, whoever moved the clock or registered
// since its last write, with reads held or not; a clock moved in a batch
// that was undone is not taken.
TEST(StoreFile, AWriteTakesTheClockAndTheRegistrationsAsLastCommitted) {
  constexpr std::int64_t kHour = 3600 * 1000;
  const Notification watch{"zrvwatchGPRSnotify", static_cast<DWORD>(HKEY_LOCAL_MACHINE), u"Held",
                           u"Count", "\\windows\\zrvwatch.exe"};
  struct Case {
    const char* what;
    bool hold;
    std::function<void(Store& writer, Store& other)> between;
    std::int64_t offset;
    std::size_t queued;
  } cases[] = {
      {"another moves the clock", false, [](Store&, Store& o) { o.SetClockState({kHour, 0}); },
       kHour, 0},
      {"another moves the clock, reads held", true,
       [](Store&, Store& o) { o.SetClockState({kHour, 0}); }, kHour, 0},
      {"the writer moves it", false, [](Store& w, Store&) { w.SetClockState({kHour, 0}); }, kHour,
       0},
      {"the writer moves it in a batch it undoes", false,
       [](Store& w, Store&) {
         w.Batch([&] {
           w.SetClockState({kHour, 0});
           w.ClockState();
           return false;
         });
       },
       0, 0},
      {"another registers", false, [&](Store&, Store& o) { o.AddNotification(watch); }, 0, 1},
      {"another registers, reads held", true, [&](Store&, Store& o) { o.AddNotification(watch); },
       0, 1},
      {"the writer registers", false, [&](Store& w, Store&) { w.AddNotification(watch); }, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir scratch("known");
    std::string db = scratch.path() + "/device.db", error;
    const std::int64_t key = NewStoreWithKey(db, u"Held");
    ASSERT_NE(key, 0);
    auto writer = Store::Open(db, &error);
    auto other = Store::Open(db, &error);
    ASSERT_TRUE(writer && other) << error;
    if (c.hold) writer->HoldReads();
    for (DWORD v : {1, 2})
      ASSERT_EQ(writer->SetValue(key, u"Count", REG_DWORD, Dword(v)), WriteResult::kChanged);
    c.between(*writer, *other);
    LocalMs before = HostLocalNowMs() + c.offset;
    ASSERT_EQ(writer->SetValue(key, u"Count", REG_DWORD, Dword(3)), WriteResult::kChanged);
    LocalMs after = HostLocalNowMs() + c.offset;
    writer->ReleaseReads();
    auto written = other->ValuesWrittenSince(key, 0);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_GE(written[0].second, before);
    EXPECT_LE(written[0].second, after);
    std::vector<QueuedStart> queued = other->QueuedStarts();
    ASSERT_EQ(queued.size(), c.queued);
    for (const QueuedStart& q : queued) EXPECT_EQ(q.queued, written[0].second);
  }
}

// Without a clock of the caller's, a queued start is stamped with the device
// clock (host time plus the device's offset), read inside the write.
TEST(StoreMemory, QueuedStartsTakeTheDeviceClock) {
  auto store = Store::OpenMemory();
  constexpr std::int64_t kOffset = 3 * 3600 * 1000;
  ASSERT_TRUE(store->SetClockState({kOffset, 0}));
  Registry reg(*store);
  ASSERT_EQ(reg.SetValue(HKEY_LOCAL_MACHINE, names::kCellularKey, names::kCellularCount, REG_DWORD,
                         Dword(0)),
            ERROR_SUCCESS);
  ASSERT_EQ(reg.RegistryNotifyApp(HKEY_LOCAL_MACHINE, names::kCellularKey, names::kCellularCount,
                                  names::kGPRSNotify, names::kSelfPath, u"", u"", 0, 0, nullptr),
            S_OK);
  LocalMs before = HostLocalNowMs() + kOffset;
  ASSERT_EQ(reg.SetValue(HKEY_LOCAL_MACHINE, names::kCellularKey, names::kCellularCount, REG_DWORD,
                         Dword(1)),
            ERROR_SUCCESS);
  LocalMs after = HostLocalNowMs() + kOffset;
  auto queued = store->QueuedStarts();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_GE(queued[0].queued, before);
  EXPECT_LE(queued[0].queued, after);
}

// The journal keeps its newest 4,000 lines: the oldest go, the newest stay in order.
TEST(StoreMemory, JournalKeepsItsNewestLines) {
  auto store = Store::OpenMemory();
  constexpr int kLines = 4250;
  for (int i = 1; i <= kLines; ++i) store->AppendJournal(i, "line " + std::to_string(i));
  std::vector<JournalEntry> j = store->Journal();
  ASSERT_GE(j.size(), 4000u);
  EXPECT_LE(j.size(), 4100u);
  EXPECT_EQ(j.back().text, "line " + std::to_string(kLines));
  EXPECT_EQ(j.front().at, kLines - static_cast<LocalMs>(j.size()) + 1);  // no gap
}

// The service's lines (a start and its exit, written with the claim) keep the
// same bound when nothing else writes to the journal.
TEST(StoreMemory, JournalKeepsItsBoundUnderServiceLines) {
  auto store = Store::OpenMemory();
  ASSERT_TRUE(store->EnsureClaims());
  for (int i = 1; i <= 2200; ++i) {
    ASSERT_TRUE(store->QueueStart("\\windows\\zrvwatch.exe", "AppRunAtTime", i));
    auto queued = store->QueuedStarts();
    ASSERT_EQ(queued.size(), 1u);
    std::int64_t claim = 0;
    ASSERT_TRUE(store->ClaimQueuedStart(queued[0], &claim));
    ASSERT_TRUE(store->ClaimStarted(claim, 100 + i, i, "start " + std::to_string(i)));
    ASSERT_TRUE(store->EndClaim(claim, i, "exit " + std::to_string(i)));
  }
  std::vector<JournalEntry> j = store->Journal();
  EXPECT_LE(j.size(), 4100u);
  EXPECT_EQ(j.back().text, "exit 2200");
}

TEST(StoreFile, RefusesANewerSchema) {
  test::ScratchDir scratch("schema");
  std::string db = scratch.path() + "/device.db", error;
  ASSERT_TRUE(Store::Create(db, &error)) << error;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version=7", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_FALSE(Store::Open(db, &error));
  EXPECT_NE(error.find("version 7"), std::string::npos) << error;
}

}  // namespace
}  // namespace zrv::host
