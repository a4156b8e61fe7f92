// The host platform on a scratch device: the single-instance marker across real
// processes, the process calls, the device libraries and the power figures.
#include "shared/posix/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/posix/device_dir.h"
#include "shared/text.h"
#include "tests/host_device.h"

namespace zrv::host {
namespace {

namespace fs = std::filesystem;

// A device folder with its store and root; \windows\zrvcell.exe is a copy of
// sleep(1), so a started "cell tool" runs for as many seconds as its command line says.
class HostDevice : public ::testing::Test {
 protected:
  // Makes the device by hand, without running zrvdevice: folders, one program and an empty-handed
  // store. The platform is left to P(), so a test can fork or prepare files before it exists.
  void SetUp() override {
    fs::create_directories(WindowsPath(device_));
    fs::create_directories(RootPath(device_) + "/Storage Card");
    fs::copy_file("/bin/sleep", WindowsPath(device_) + "/zrvcell.exe");
    std::string why;
    auto store = Store::Create(DatabasePath(device_), &why);
    ASSERT_TRUE(store) << why;
  }
  // Lets go of the platform while the device folder still stands; scratch_ removes the folder only
  // when the fixture is destroyed.
  void TearDown() override { platform_.reset(); }
  HostPlatform& P() {
    if (!platform_) platform_ = std::make_unique<HostPlatform>(ModuleResources{}, device_);
    return *platform_;
  }
  // Writes through the platform's own store, so its next call sees the new figure. A failed ASSERT
  // here leaves only this helper, and the test goes on.
  void Set(std::string_view figure, std::string_view value) {
    std::string why;
    ASSERT_TRUE(SetFigure(P().store(), figure, value, &why)) << why;
  }
  std::vector<std::string> Journal() { return test::JournalTexts(P().store()); }
  // Starts a device program; its handle.
  HANDLE Start(const char16_t* file, const char16_t* parameters) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = 60;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = names::kVerbOpen.data();
    info.lpFile = file;
    info.lpParameters = parameters;
    // A junk handle, to show whether the call writes the field: the check below wants it non-zero
    // exactly on success, so a refused start must clear it.
    info.hProcess = 12345;
    BOOL ok = P().ShellExecuteEx(&info);
    EXPECT_EQ(ok != 0, info.hProcess != 0) << ToUtf8(file);
    return info.hProcess;
  }
  // The device's processes as id and name pairs, taken from a new snapshot on each call; an empty
  // snapshot gives an empty list.
  std::vector<std::pair<DWORD, std::u16string>> Census() {
    std::vector<std::pair<DWORD, std::u16string>> out;
    HANDLE snap = P().CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPNOHEAPS, 0);
    EXPECT_NE(snap, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W e{};
    // Process32First refuses an entry whose size field is too small, so this must be set before
    // the loop.
    e.dwSize = sizeof e;
    for (BOOL ok = P().Process32First(snap, &e); ok; ok = P().Process32Next(snap, &e))
      out.push_back({e.th32ProcessID, e.szExeFile});
    EXPECT_TRUE(P().CloseHandle(snap));
    return out;
  }

  // Declared first so that device_ can take its path, and destroyed last, after the platform.
  test::ScratchDir scratch_{"device"};
  const std::string device_ = scratch_.path();
  std::unique_ptr<HostPlatform> platform_;
};

TEST_F(HostDevice, MissingDeviceIsAnErrorNotANewDevice) {
  // A platform of its own on a folder that was never made; P() at the end shows that the fixture's
  // device is unaffected.
  HostPlatform p(ModuleResources{}, device_ + "/nothing");
  EXPECT_FALSE(p.ok());
  EXPECT_NE(p.error().find("zrvdevice init"), std::string::npos) << p.error();
  EXPECT_FALSE(fs::exists(device_ + "/nothing"));
  HKEY key = 0;  // a stand-in device answers without crashing
  EXPECT_NE(p.RegOpenKeyExW(HKEY_CURRENT_USER, names::kStateKey, 0, 0, &key), ERROR_SUCCESS);
  EXPECT_TRUE(P().ok()) << P().error();
}

TEST_F(HostDevice, MarkerIsSeenFromAnotherProcessUntilItDies) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Made after the fork, so the claim belongs to the child alone and must end with it.
    SocketMarker m(device_);
    char ok = m.Claim(u"ZRVWATCH", u"ZRVWATCH") ? 1 : 0;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char claimed = 0;
  // Blocks until the child reports its claim, so the checks below cannot run ahead of it.
  ASSERT_EQ(::read(ready[0], &claimed, 1), 1);
  ASSERT_EQ(claimed, 1);

  SocketMarker mine(device_);
  EXPECT_TRUE(mine.Exists(u"ZRVWATCH", u"ZRVWATCH"));
  EXPECT_FALSE(mine.Claim(u"ZRVWATCH", u"ZRVWATCH"));
  EXPECT_FALSE(mine.Exists(u"ZRVWATCH", u"OTHER"));
  // Joined together, both pairs spell ZRVWATCHZRVWATCH, so this fails if the marker's key loses
  // the border between its two names.
  EXPECT_FALSE(mine.Exists(u"ZRVWATCHZ", u"RVWATCH"));
  test::ScratchDir other("other");
  EXPECT_FALSE(SocketMarker(other.path()).Exists(u"ZRVWATCH", u"ZRVWATCH"));  // another device

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child was killed without a chance to release anything, and waitpid has returned, so the
  // marker must vanish with the process and be free to claim.
  EXPECT_FALSE(mine.Exists(u"ZRVWATCH", u"ZRVWATCH"));
  EXPECT_TRUE(mine.Claim(u"ZRVWATCH", u"ZRVWATCH"));
  // A second SocketMarker in the same process sees the claim too, so it is not kept only in the
  // object that made it.
  EXPECT_TRUE(SocketMarker(device_).Exists(u"ZRVWATCH", u"ZRVWATCH"));
  mine.Release(u"ZRVWATCH", u"ZRVWATCH");
  EXPECT_FALSE(SocketMarker(device_).Exists(u"ZRVWATCH", u"ZRVWATCH"));
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(HostDevice, CensusAndProcessCallsReachOnlyDeviceProcesses) {
  // Runs the same sleep program from outside the device, so a match by program content or by
  // parent process would wrongly include it.
  pid_t outsider = ::fork();
  ASSERT_GE(outsider, 0);
  if (outsider == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  HANDLE cell = Start(names::kCellPath.data(), u"30");
  ASSERT_NE(cell, 0u);

  auto census = Census();
  ASSERT_EQ(census.size(), 1u);
  EXPECT_EQ(census[0].second, names::kCellExeName);
  EXPECT_EQ(P().OpenProcess(PROCESS_ALL_ACCESS, 0, static_cast<DWORD>(outsider)), 0u);
  EXPECT_EQ(P().OpenProcess(PROCESS_ALL_ACCESS, 0, static_cast<DWORD>(::getpid())), 0u);
  // A second handle to the process that cell already names; what is done through one must show
  // through the other.
  HANDLE found = P().OpenProcess(PROCESS_ALL_ACCESS, 0, census[0].first);
  ASSERT_NE(found, 0u);

  PROCESSENTRY32W small{};
  small.dwSize = 100;
  HANDLE snap = P().CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_FALSE(P().Process32First(snap, &small));  // the size field is checked
  P().CloseHandle(snap);

  // The program sleeps for 30 seconds, so a wait of 50 ms has to run out.
  EXPECT_EQ(P().WaitForSingleObject(found, 50), WAIT_TIMEOUT);
  EXPECT_TRUE(P().TerminateProcess(found, 0));
  EXPECT_EQ(P().WaitForSingleObject(found, 2000), WAIT_OBJECT_0);
  // Terminated through found, yet cell reports the end as well, and each handle still needs its
  // own CloseHandle.
  EXPECT_EQ(P().WaitForSingleObject(cell, 2000), WAIT_OBJECT_0);
  EXPECT_TRUE(P().CloseHandle(found));
  EXPECT_TRUE(P().CloseHandle(cell));
  EXPECT_FALSE(P().CloseHandle(cell));
  EXPECT_EQ(P().WaitForSingleObject(cell, 0), WAIT_FAILED);
  EXPECT_TRUE(Census().empty());

  // The outsider was never touched.
  EXPECT_EQ(::waitpid(outsider, nullptr, WNOHANG), 0);
  ::kill(outsider, SIGKILL);
  ::waitpid(outsider, nullptr, 0);
}

TEST_F(HostDevice, ShellExecuteStartsOnlyDevicePrograms) {
  HANDLE quick = Start(names::kCellPath.data(), u"0");
  ASSERT_NE(quick, 0u);
  EXPECT_EQ(P().WaitForSingleObject(quick, 5000), WAIT_OBJECT_0);
  P().CloseHandle(quick);
  // The child is reaped: no zombie of it is left.
  EXPECT_TRUE(Census().empty());

  // A program that exists and could run, so its refusal below is due to its folder and not to a
  // missing file.
  fs::copy_file("/bin/sleep", RootPath(device_) + "/Storage Card/x.exe");
  // In turn: no such file, a program outside \windows, the same one reached by "..", and a folder.
  const char16_t* refused[] = {u"\\windows\\missing.exe", u"\\Storage Card\\x.exe",
                               u"\\windows\\..\\Storage Card\\x.exe", u"\\windows"};
  for (const char16_t* file : refused) EXPECT_EQ(Start(file, u"30"), 0u) << ToUtf8(file);

  // fMask stays 0, so the start succeeds but hProcess is left at 0; the verb may be null as well.
  SHELLEXECUTEINFOW info{};
  info.cbSize = 60;
  info.lpFile = u"\\WINDOWS\\ZRVCELL.EXE";  // names ignore case; no handle asked for
  info.lpParameters = u"0";
  EXPECT_TRUE(P().ShellExecuteEx(&info));
  EXPECT_EQ(info.hProcess, 0u);
}

TEST_F(HostDevice, DeviceLockJournalsEachCall) {
  HMODULE shell = P().LoadLibraryW(u"AygShell.DLL");
  ASSERT_NE(shell, 0u);
  EXPECT_EQ(P().GetProcAddressW(shell, 120), nullptr);
  auto lock = reinterpret_cast<DeviceLockEntry>(P().GetProcAddressW(shell, 121));
  ASSERT_NE(lock, nullptr);
  // The same value twice must give two journal entries; repeats are not merged.
  lock(2);
  lock(2);
  EXPECT_TRUE(P().FreeLibrary(shell));
  EXPECT_EQ(Journal(), (std::vector<std::string>{"lock 2", "lock 2"}));

  // With the service absent the load itself fails, so a caller never gets as far as looking up the
  // entry.
  Set(names::figure::kLockService, "absent");
  EXPECT_EQ(P().LoadLibraryW(names::kShellLibrary), 0u);
  EXPECT_EQ(P().LoadLibraryW(u"coredll.dll"), 0u);
}

// What the radio handed to the result handler.
struct Answers {
  // Guards records, which the radio's thread fills while the test waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<DWORD>> records;
  static void Result(DWORD code, HRESULT cmd, const void* data, DWORD size, DWORD param) {
    Answers* a = Current();
    std::lock_guard<std::mutex> lock(a->mu);
    // Copies whole 32-bit words during the call, so the test needs nothing from the radio's buffer
    // afterwards; a size of 10 would give two words.
    std::vector<DWORD> words(size / 4);
    std::memcpy(words.data(), data, words.size() * 4);
    a->records.push_back(words);
    a->cv.notify_all();
  }
  static void Notify(DWORD, const void*, DWORD, DWORD) {}
  // The handler is a plain function, so it finds its Answers through this one pointer. It must be
  // set before init, and only one Answers can be in use at a time.
  static Answers*& Current() {
    static Answers* a = nullptr;
    return a;
  }
};

// The second case puts the largest 32-bit value in the middle field, which a signed parse would
// spoil; "none" must give no answer at all.
TEST_F(HostDevice, RadioAnswersFromTheCellFigureOnItsOwnThread) {
  struct Case {
    const char* cell;
    bool answers;
    DWORD mcc, lac, cid;
  } cases[] = {
      {"262,101,999", true, 262, 101, 999},
      {"310,4294967295,7", true, 310, 0xFFFFFFFFu, 7},
      {"none", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Set(names::figure::kCell, c.cell);
    Answers answers;
    Answers::Current() = &answers;
    HMODULE ril = P().LoadLibraryW(names::kRadioLibrary);
    ASSERT_NE(ril, 0u);
    auto init = reinterpret_cast<RilInitialize>(P().GetProcAddressW(ril, 1));
    auto query = reinterpret_cast<RilGetCellTowerInfo>(P().GetProcAddressW(ril, 105));
    auto deinit = reinterpret_cast<RilDeinitialize>(P().GetProcAddressW(ril, 3));
    ASSERT_TRUE(init && query && deinit);
    HRIL radio = 0;
    init(1, &Answers::Result, &Answers::Notify, 0x00FF0000, 0x55AA55AA, &radio);
    ASSERT_NE(radio, 0u);
    auto asked = std::chrono::steady_clock::now();
    query(radio);
    {
      std::unique_lock<std::mutex> lock(answers.mu);
      // The predicate also catches an answer that came before the wait began. For "none" the wait
      // has to run its full 200 ms, so it is kept short.
      bool got = answers.cv.wait_for(lock, std::chrono::milliseconds(c.answers ? 2000 : 200),
                                     [&] { return !answers.records.empty(); });
      EXPECT_EQ(got, c.answers) << c.cell;
      if (got) {
        // At least 20 ms must pass between query and answer, so the result is not handed over at
        // once.
        EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(20));
        const auto& w = answers.records[0];
        // Word 5 is the highest one read below, so six words are needed.
        ASSERT_GE(w.size(), 6u);
        EXPECT_EQ(w[2], c.mcc);
        EXPECT_EQ(w[4], c.lac);
        EXPECT_EQ(w[5], c.cid);
      }
    }
    // The inner scope has released mu by now, so a handler still waiting for it can finish while
    // the radio shuts down.
    deinit(radio);
    P().FreeLibrary(ril);
    // Read without the lock, which relies on no result arriving after deinit.
    EXPECT_LE(answers.records.size(), 1u);
  }
  Set(names::figure::kRadio, "absent");
  EXPECT_EQ(P().LoadLibraryW(names::kRadioLibrary), 0u);
}

TEST_F(HostDevice, PowerAndMemoryFromTheFigures) {
  Set(names::figure::kAcLine, "1");
  Set(names::figure::kBatteryPercent, "100");
  Set(names::figure::kBatteryCurrent, "-120");
  SYSTEM_POWER_STATUS_EX2 s;
  // Filled with 0xAB so that a field the call leaves alone cannot pass for a real zero or an
  // unknown mark.
  std::memset(&s, 0xAB, sizeof s);
  EXPECT_EQ(P().GetSystemPowerStatusEx2(&s, sizeof s, 1), sizeof s);
  EXPECT_EQ(s.ACLineStatus, 1);
  EXPECT_EQ(s.BatteryLifePercent, 100);
  // No figure was set for this or for the average current, consumed charge and temperature, so
  // these are the values of a new device.
  EXPECT_EQ(s.BatteryVoltage, 3900u);
  EXPECT_EQ(s.BatteryCurrent, -120);
  EXPECT_EQ(s.BatteryAverageCurrent, -110);
  EXPECT_EQ(s.BatterymAHourConsumed, 400);
  EXPECT_EQ(s.BatteryTemperature, 25);
  // What the phone does not measure is marked unknown.
  EXPECT_EQ(s.BatteryLifeTime, 0xFFFFFFFFu);
  EXPECT_EQ(s.BackupBatteryFullLifeTime, 0xFFFFFFFFu);
  EXPECT_EQ(s.BackupBatteryLifePercent, 0xFF);
  EXPECT_EQ(s.BatteryChemistry, 0xFF);
  EXPECT_EQ(s.BatteryAverageInterval, 0u);

  Set(names::figure::kPowerStatus, "fail");
  std::memset(&s, 0xAB, sizeof s);
  EXPECT_EQ(P().GetSystemPowerStatusEx2(&s, sizeof s, 1), 0u);
  EXPECT_EQ(s.ACLineStatus, 0xAB);  // nothing filled

  struct Backlight {
    const char* figure;
    bool ok;
    CEDEVICE_POWER_STATE state;
  } backlight[] = {{"0", true, 0}, {"4", true, 4}, {"fail", false, PwrDeviceUnspecified}};
  // All three cases use one platform, so each changed figure must take effect on the very next
  // call.
  for (const auto& b : backlight) {
    Set(names::figure::kBacklight, b.figure);
    CEDEVICE_POWER_STATE state = PwrDeviceUnspecified;
    EXPECT_EQ(P().GetDevicePower(names::kBacklightDevice, POWER_NAME, &state) == 0, b.ok);
    EXPECT_EQ(state, b.state) << b.figure;
  }

  char16_t name[260] = u"x";
  DWORD flags = 0;
  // Zero means success here, unlike the battery call above, where zero is the failure.
  EXPECT_EQ(P().GetSystemPowerState(name, 260, &flags), 0u);
  EXPECT_EQ(std::u16string(name), u"on");
  Set(names::figure::kPowerState, "fail");
  EXPECT_NE(P().GetSystemPowerState(name, 260, &flags), 0u);

  MEMORYSTATUS m{};
  m.dwLength = sizeof m;
  P().GlobalMemoryStatus(&m);
  // The load is a figure of its own, not worked out from the sizes: 48 MiB free of 128 MiB would
  // make it 62.
  EXPECT_EQ(m.dwMemoryLoad, 42u);
  EXPECT_EQ(m.dwTotalPhys, 134217728u);
  EXPECT_EQ(m.dwAvailPhys, 50331648u);
}

TEST_F(HostDevice, ClockAndMessageBox) {
  Set("clock", "2026-12-22 23:59:50");  // a Tuesday
  Set("tick", "600000");
  SYSTEMTIME t{};
  P().GetLocalTime(&t);
  EXPECT_EQ(t.wYear, 2026);
  EXPECT_EQ(t.wDay, 22);
  // Days count from Sunday as 0, so Tuesday is 2.
  EXPECT_EQ(t.wDayOfWeek, 2);
  EXPECT_EQ(t.wHour, 23);
  DWORD tick = P().GetTickCount();
  // The tick runs on from the set 600000 ms, so the test allows a minute of drift and does not ask
  // for an exact value.
  EXPECT_GE(tick, 600000u);
  EXPECT_LT(tick, 660000u);
  // Low word first: both have high word 1 and differ only in the low one, 5 against 6.
  FILETIME a{5, 1}, b{6, 1};
  EXPECT_EQ(P().CompareFileTime(&a, &b), -1);
  EXPECT_EQ(P().CompareFileTime(&b, &a), 1);
  EXPECT_EQ(P().CompareFileTime(&a, &a), 0);

  EXPECT_EQ(P().MessageBoxW(0, names::kKeyFailureText, names::kKeyFailureCaption,
                            MB_OK | MB_SETFOREGROUND),
            IDOK);
  EXPECT_EQ(P().MessageBoxW(0, u"say \"hi\"\n", u"c", 0), IDOK);
  // The journal puts the caption before the text, the reverse of the call's order, and escapes
  // quotes and line breaks so that an entry stays on one line. 0x10000 is MB_SETFOREGROUND, as
  // MB_OK is 0.
  EXPECT_EQ(Journal(),
            (std::vector<std::string>{
                "messagebox 0x10000 \"Zorvik State\" \"#100 Couldn't access/create manila "
                "Registry Key\"",
                "messagebox 0x0 \"c\" \"say \\\"hi\\\"\\n\""}));
}

}  // namespace
}  // namespace zrv::host
