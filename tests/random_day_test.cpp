// One driver event, one commit; random phone days: the generator, the rules
// they are checked against, fixed seeds and the corpus of found faults played
// on both kinds of device.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "device/access/device_access.h"
#include "device/formats/values.h"
#include "device/scenario/random_day.h"
#include "device/scenario/scenario.h"
#include "device/scenario/scenario_file.h"
#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/posix/device_dir.h"
#include "shared/posix/store.h"
#include "shared/text.h"
#include "tests/device_kinds.h"
#include "tests/host_device.h"

namespace zrv::device {
namespace {

namespace fs = std::filesystem;
using test::DeviceKind;

// A host device whose every write lets a second connection (another process,
// such as the service) look at what the event has written so far.
class Watched : public DeviceAccess {
 public:
  Watched(DeviceAccess& inner, std::function<void()> look) : inner_(inner), look_(std::move(look)) {}
  host::Store& store() override { return inner_.store(); }
  LONG GetValue(HKEY h, std::u16string_view p, std::u16string_view n, host::StoredValue* o) override {
    return inner_.GetValue(h, p, n, o);
  }
  LONG SetValue(HKEY h, std::u16string_view p, std::u16string_view n, DWORD t,
                const std::vector<BYTE>& d) override {
    LONG rc = inner_.SetValue(h, p, n, t, d);
    look_();
    return rc;
  }
  LONG DeleteValue(HKEY h, std::u16string_view p, std::u16string_view n) override {
    return inner_.DeleteValue(h, p, n);
  }
  LONG ListValues(HKEY h, std::u16string_view p, std::vector<host::StoredValue>* o) override {
    return inner_.ListValues(h, p, o);
  }
  bool SetFigure(const std::string& n, const std::string& v, std::string* why) override {
    bool ok = inner_.SetFigure(n, v, why);
    look_();
    return ok;
  }
  bool AdvanceClock(std::int64_t ms, std::string* why) override { return inner_.AdvanceClock(ms, why); }
  bool Event(const std::function<bool()>& body) override { return inner_.Event(body); }
  std::vector<host::Notification> Notifications() override { return inner_.Notifications(); }
  std::vector<host::TimedStart> TimedStarts() override { return inner_.TimedStarts(); }
  std::vector<host::EventStart> EventStarts() override { return inner_.EventStarts(); }
  std::vector<host::JournalEntry> Journal() override { return inner_.Journal(); }
  JournalCursor JournalEnd() override { return inner_.JournalEnd(); }
  std::vector<host::JournalEntry> JournalAfter(JournalCursor* at) override {
    return inner_.JournalAfter(at);
  }
  bool ValuesWrittenSince(HKEY h, std::u16string_view p, host::LocalMs since,
                          std::vector<StampedValue>* o) override {
    return inner_.ValuesWrittenSince(h, p, since, o);
  }
  std::string LastError() override { return inner_.LastError(); }
  LONG CreateKey(HKEY h, std::u16string_view p) override { return inner_.CreateKey(h, p); }
  LONG DeleteKey(HKEY h, std::u16string_view p) override { return inner_.DeleteKey(h, p); }
  LONG ListKeys(HKEY h, std::u16string_view p, std::vector<std::u16string>* o) override {
    return inner_.ListKeys(h, p, o);
  }
  bool GetFigure(const std::string& n, std::string* v, std::string* why) override {
    return inner_.GetFigure(n, v, why);
  }
  LONG MarkCard(const host::MountedFolder& c, bool m, std::string* why) override {
    return inner_.MarkCard(c, m, why);
  }
  std::string RootPath() override { return inner_.RootPath(); }
  bool Spawn(std::string_view p, std::string_view l, host::Spawned* c, std::string* why) override {
    return inner_.Spawn(p, l, c, why);
  }
  int WaitExit(const host::Spawned& c, std::string* why) override { return inner_.WaitExit(c, why); }
  bool ProgramsRun(bool* runs, std::string* why) override { return inner_.ProgramsRun(runs, why); }
  std::string KindName() const override { return inner_.KindName(); }
  std::unique_ptr<RegistryWatch> WatchOutsideStore(std::string* why) override {
    return inner_.WatchOutsideStore(why);
  }
  bool Shutdown(std::string* why) override { return inner_.Shutdown(why); }
  bool EventsAreAtomic() const override { return inner_.EventsAreAtomic(); }

 private:
  DeviceAccess& inner_;
  std::function<void()> look_;
};

// What the verbs of a driver event write, as another connection reads it.
std::string Seen(host::Store& store) {
  std::unique_ptr<DeviceAccess> d = HostAccess(store);
  std::string out;
  auto value = [&](std::u16string_view key, std::u16string_view name) {
    host::StoredValue v;
    out += ToUtf8(name) + "=" +
           (d->GetValue(HKEY_LOCAL_MACHINE, key, name, &v) == ERROR_SUCCESS ? FormatValue(v) : "-") +
           " ";
  };
  value(names::kBatteryKeyWatched, names::kBatteryMain);
  value(names::kUsbKey, names::kCableIn);
  value(names::kDisplayKeyHKLM, names::kDispOnValue);
  for (std::string_view f : {names::figure::kAcLine, names::figure::kBacklight}) {
    std::string v;
    out += std::string(f) + "=" + (host::GetFigure(store, f, &v) ? v : "-") + " ";
  }
  out += "queued=" + std::to_string(store.QueuedStarts().size());
  return out;
}

// No start sees half of an event: while a verb writes, another connection
// sees the device as before it; once it has written, and once a connection
// that waits on the writers (the Wine device's service) has waited, all of it.
TEST(DriverEvent, NoStartSeesHalfOfIt) {
  const std::vector<std::vector<std::string>> events = {
      {"power", "charging"}, {"power", "battery"}, {"power", "full"}, {"power", "ac"},
      {"display", "off"},    {"display", "on"}};
  test::ScratchDevice dev("event");
  ASSERT_EQ(dev.Run({"init"}).code, 0);
  // The state tool watches what the drivers write, so that a write queues its start.
  ASSERT_EQ(dev.Run({"reg", "set", "HKLM\\SOFTWARE\\OEM\\USB", "Cable_In", "dword", "2"}).code, 0);
  std::string error;
  auto writer = host::Store::Open(host::DatabasePath(dev.dir()), &error);
  auto reader = host::Store::Open(host::DatabasePath(dev.dir()), &error);
  auto waiter = host::Store::Open(host::DatabasePath(dev.dir()), &error);
  ASSERT_TRUE(writer && reader && waiter) << error;
  for (const auto& [name, value] :
       std::vector<std::pair<std::u16string, std::u16string>>{
           {u"zrvwatchBattnotify", std::u16string(names::kBatteryMain)},
           {u"zrvwatchCablenotify", std::u16string(names::kCableIn)}}) {
    host::Notification n{ToUtf8(name), 0x80000002u,
                         name == u"zrvwatchBattnotify" ? std::u16string(names::kBatteryKeyWatched)
                                                       : std::u16string(names::kUsbKey),
                         value, "\\windows\\zrvwatch.exe"};
    ASSERT_TRUE(writer->AddNotification(n));
  }
  std::unique_ptr<DeviceAccess> host = HostAccess(*writer);
  for (const std::vector<std::string>& event : events) {
    SCOPED_TRACE(event[0] + " " + event[1]);
    std::string before = Seen(*reader), during;
    std::string afterWait;
    std::thread waiting;
    int writes = 0;
    Watched watched(*host, [&] {
      ++writes;
      during += Seen(*reader) + "\n";
      // The Wine device's service looks only once the writers are done.
      if (writes == 1)
        waiting = std::thread([&] {
          if (waiter->AwaitWriters()) afterWait = Seen(*waiter);
        });
    });
    std::string done, why;
    ASSERT_TRUE(ApplyVerb(&watched, event, &done, &why)) << why;
    if (waiting.joinable()) waiting.join();
    std::string after = Seen(*reader);
    ASSERT_GE(writes, 2) << "an event of one write shows nothing";
    std::string unchanged;
    for (int i = 0; i < writes; ++i) unchanged += before + "\n";
    EXPECT_EQ(during, unchanged);
    EXPECT_NE(after, before);
    EXPECT_EQ(afterWait, after);
    for (const host::QueuedStart& q : writer->QueuedStarts()) ASSERT_TRUE(writer->TakeQueuedStart(q.id));
  }
}

// The generator: the same text for a seed, every day a valid scenario with
// the settled steps asked for.
TEST(RandomDay, EverySeedMakesAValidDayOfItsSteps) {
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    int steps = 1 + static_cast<int>(seed % 90);
    std::string text = RandomDay(seed, steps);
    EXPECT_EQ(text, RandomDay(seed, steps));
    std::vector<ScenarioError> errors;
    std::vector<ScenarioStep> parsed = ParseScenario(text, &errors);
    ASSERT_TRUE(errors.empty()) << errors[0].line << ": " << errors[0].message << "\n" << text;
    int settled = 0;
    for (const ScenarioStep& s : parsed) settled += s.args[0] == "wait" || s.args[0] == "next-timer";
    EXPECT_GE(settled, steps);
    EXPECT_LE(settled, steps + 3);  // a sequence (midnight, the wrap, a boot) ends whole
  }
  EXPECT_NE(RandomDay(1, 40), RandomDay(2, 40));
}

// The rules catch a device that breaks them: the steps given are followed,
// then the device is broken and a start of the tool settles.
TEST(DayRules, CatchABrokenDevice) {
  auto set = [](host::Store& s, std::u16string_view name, DWORD v) {
    HostAccess(s)->SetValue(HKEY_CURRENT_USER, names::kStateKey, name, REG_DWORD, DwordBytes(v));
  };
  auto text = [](host::Store& s, std::u16string_view name, std::u16string_view v) {
    HostAccess(s)->SetValue(HKEY_CURRENT_USER, names::kStateKey, name, REG_SZ, TextData(v));
  };
  struct Case {
    const char* name;
    const char* steps;
    std::function<void(host::Store&)> breakIt;
    const char* broken;
  } cases[] = {
      {"an overdue timed start", "",
       [](host::Store& s) { s.SetTimedStart({"\\windows\\zrvwatch.exe", host::DeviceNowMs(s) - 60000}); },
       "is overdue"},
      {"a number as text", "",
       [](host::Store& s) {
         HostAccess(s)->SetValue(HKEY_CURRENT_USER, names::kStateKey, u"ZRVI.State.GPRSCount", REG_SZ,
                                 {'1', 0, 0, 0});
       },
       "ZRVI.State.GPRSCount is not a number"},
      {"no stamp", "",
       [&](host::Store& s) { set(s, u"ZRVI.State.TimerNextStart", 999999); },
       "no clock stamp"},
      {"switched off with notifications", "",
       [&](host::Store& s) {
         set(s, names::kStart, 0);
         s.AddNotification({"zrvwatchGPRSnotify", 0x80000002u, u"System\\State\\Connections\\Cellular",
                            u"Count", "\\windows\\zrvwatch.exe"});
       },
       "switched off: registered"},
      {"a card in, none found", "",
       [&](host::Store& s) {
         set(s, names::kHomeTabIsActive, 1);
         set(s, names::kFreeSDStorage, 0);
         set(s, names::kTotalSDStorage, 0);
       },
       "the card 'Storage Card' is in, yet no run found it"},
      {"no card, yet its figures", "card remove \"Storage Card\"\n",
       [&](host::Store& s) {
         set(s, names::kHomeTabIsActive, 2);
         set(s, names::kFreeSDStorage, 0);
         set(s, names::kTotalSDStorage, 1024);
       },
       "no card known, yet its figures are 0 and 1024 MiB"},
      {"the Bluetooth folder taken for the card", "card add Bluetooth\n",
       [&](host::Store& s) {
         set(s, names::kHomeTabIsActive, 1);
         text(s, names::kSDCardName, u"Bluetooth");
       },
       "a card no run could have found"},
      {"the card's figures", "card remove \"Storage Card\"\ncard add \"SD Card\" 2147483648 1048576\n",
       [&](host::Store& s) {
         set(s, names::kHomeTabIsActive, 1);
         text(s, names::kSDCardName, u"SD Card");
         set(s, names::kFreeSDStorage, 0);
         set(s, names::kTotalSDStorage, 2048);
       },
       "the card 'SD Card' has 1 of 2048 MiB free, yet 0 of 2048 are published"},
      {"the card's figures with the tab's figures off", "",
       [&](host::Store& s) { set(s, names::kFreeSDStorage, 5); },
       "the tab's figures off, yet ZRVI.State.Storage.FreeSDStorage became 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = host::Store::OpenMemory();
    ASSERT_TRUE(store);
    std::unique_ptr<DeviceAccess> device = HostAccess(*store);
    set(*store, names::kStart, 2);
    // Starts of the tool long after boot: the rules that follow from their runs apply.
    std::string why;
    ASSERT_TRUE(host::SetFigure(*store, names::figure::kTick, "600000", &why)) << why;
    DayRules rules;
    std::vector<ScenarioError> errors;
    std::vector<ScenarioStep> steps = ParseScenario(std::string("wait\n") + c.steps + "wait\n", &errors);
    ASSERT_TRUE(errors.empty()) << errors[0].message;
    std::string all;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (i + 1 == steps.size()) c.breakIt(*store);
      if (steps[i].args[0] == "wait")
        host::JournalNow(*store, "start \\windows\\zrvwatch.exe \"AppRunAtTime\"");
      for (const std::string& b : rules.After(steps[i], *device, host::DeviceNowMs(*store)))
        if (i + 1 == steps.size()) all += b + "\n";
    }
    EXPECT_NE(all.find(c.broken), std::string::npos) << all;
  }
}

test::RunResult PlayDay(std::vector<std::string> args) {
  test::ScratchDevice dev("day");
  return dev.Run(std::move(args));
}

// A timed start falls due by the steps, never by how long the machine took
// to play them: a step that takes longer for real than the time left to the
// timed start does not fire it; the next step that moves the clock past it
// does.
TEST(ScenarioClock, ATimedStartFallsDueByTheStepsNotByTheMachinesSpeed) {
  test::ScratchDevice dev("clock");
  ASSERT_EQ(dev.Run({"init"}).code, 0);
  std::string why;
  {
    std::unique_ptr<host::Store> store = host::Store::Open(host::DatabasePath(dev.dir()), &why);
    ASSERT_TRUE(store) << why;
    ASSERT_TRUE(store->SetTimedStart({"\\windows\\zrvwatch.exe", host::DeviceNowMs(*store) + 1500}));
  }
  auto timedStarts = [](DeviceAccess& d) {
    int n = 0;
    for (const std::string& s : CountJournal(d).starts) n += s.ends_with("\"AppRunAtTime\"");
    return n;
  };
  PlayOptions options;
  std::vector<int> seen;
  options.afterStep = [&](const ScenarioStep& s, DeviceAccess& d, std::int64_t) {
    if (s.args[0] != "wait") return std::vector<std::string>();
    seen.push_back(timedStarts(d));
    // A slow machine: the first stretch takes longer than the timed start is away.
    if (seen.size() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return std::vector<std::string>();
  };
  ASSERT_EQ(PlayScenarioText(dev.dir(), "clock.scn", "wait\nwait\nadvance 2s\nwait\n", options,
                             nullptr),
            0);
  EXPECT_EQ(seen, (std::vector<int>{0, 0, 1}));
}

// A step that moves the clock past a timed start returns once the service
// has taken it, so that a launch right after it cannot replace the timed
// start before it fires (on a busy machine it had, on one device and not the
// other); and a step that moves the clock first lets the runs the steps
// before it set off read the clock they left.
TEST(ScenarioClock, ATimedStartPassedByAStepFiresWhateverTheMachinesSpeed) {
  struct Case {
    const char* name;
    std::int64_t timerAheadMs;  // a timed start registered before the play; 0 for none
    const char* text;
  } cases[] = {
      {"advance, then a launch", 60000, "advance 2m\nlaunch\nwait\n"},
      {"sleep, then a launch", 1900, "sleep 2s\nlaunch\nwait\n"},
      {"a launch, then advance past the timed start its run registers", 0,
       "tab on\nlaunch\nadvance 2m\nwait\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDevice dev("passed");
    ASSERT_EQ(dev.Run({"init"}).code, 0);
    std::string why;
    if (c.timerAheadMs) {
      std::unique_ptr<host::Store> store = host::Store::Open(host::DatabasePath(dev.dir()), &why);
      ASSERT_TRUE(store) << why;
      ASSERT_TRUE(store->SetTimedStart(
          {"\\windows\\zrvwatch.exe", host::DeviceNowMs(*store) + c.timerAheadMs}));
    }
    PlayOptions options;
    std::vector<std::string> left;
    int timed = 0;
    options.afterStep = [&](const ScenarioStep& s, DeviceAccess& d, std::int64_t clock) {
      if (s.args[0] != "launch" && s.args[0] != "wait")
        for (const host::TimedStart& t : d.TimedStarts())
          if (t.at <= clock) left.push_back(s.text);
      timed = 0;
      for (const std::string& start : CountJournal(d).starts) timed += start.ends_with("\"AppRunAtTime\"");
      return std::vector<std::string>();
    };
    ASSERT_EQ(PlayScenarioText(dev.dir(), "passed.scn", c.text, options, nullptr), 0);
    EXPECT_EQ(left, std::vector<std::string>());
    EXPECT_EQ(timed, 1);
  }
}

// A Wine device's own lines (the lock call) are ordered against the service's
// by their milliseconds: the lock is found after the start that made it, even
// of the same second, and not after that start's exit.
TEST(ExpectJournal, OrdersTheDevicesOwnLinesAgainstTheServicesByTime) {
  const std::string start = "expect-journal start \\windows\\zrvwatch.exe \"zrvwatchDispnotify\"\n",
                    exit = "expect-journal exit \\windows\\zrvwatch.exe \"zrvwatchDispnotify\" 0\n",
                    lock = "expect-journal lock 2\n";
  struct Case {
    std::string expectations;
    bool holds;
  } cases[] = {
      {start + lock + exit, true},
      {start + exit + lock, false},
  };
  test::ScratchDevice dev("journal");
  for (const Case& c : cases) {
    std::string file = dev.scratch() + "/lock.scn";
    std::ofstream(file) << "key HKCU\\SOFTWARE\\HTC\\Manila\n"
                           "reg set ZRV.Lock.OnDispOff dword 1\n"
                           "reg set ZRV.Lock.TimeoutForProximityLock dword 0\n"
                           "tab on\nlaunch\nwait\ndisplay off\nwait\n"
                        << c.expectations;
    std::vector<std::string> args = {"play", file};
    if (test::DeviceKinds().size() > 1) args.insert(args.begin() + 1, "--both");
    test::RunResult r = dev.Run(args);
    if (c.holds) {
      EXPECT_EQ(r.code, 0) << c.expectations << r.out << r.err;
      EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.code, 1) << c.expectations << r.out << r.err;
      std::size_t refuted = 0;  // on each kind of device
      for (std::size_t at = r.out.find("FAILED expect-journal lock 2"); at != std::string::npos;
           at = r.out.find("FAILED expect-journal lock 2", at + 1))
        ++refuted;
      EXPECT_EQ(refuted, test::DeviceKinds().size()) << r.out;
      EXPECT_EQ(r.out.find("FAILED expect-journal exit"), std::string::npos) << r.out;
    }
  }
}

// The card as a step: the tool finds a card put in, keeps its name until the
// tab forgets it, and then finds none once it is out; a bad card step is a
// file error.
TEST(CardStep, TheToolFindsTheCardPutIn) {
  test::ScratchDevice dev("card");
  std::string file = dev.scratch() + "/card.scn";
  std::ofstream(file) << "key HKCU\\SOFTWARE\\HTC\\Manila\n"
                         "card remove \"Storage Card\"\n"
                         "card add Bluetooth\n"
                         "card add \"SD Card\" 2147483648 1048576\n"
                         "tab on\ntab show\nlaunch\nwait\n"
                         "expect ZRV.Misc.SDCardName \"SD Card\"\n"
                         "expect ZRVI.State.Storage.FreeSDStorage 1\n"
                         "expect ZRVI.State.Storage.TotalSDStorage 2048\n"
                         "card remove \"SD Card\"\nlaunch\nwait\n"
                         "expect ZRV.Misc.SDCardName \"SD Card\"\n"
                         "reg del ZRV.Misc.SDCardName\nlaunch\nwait\n"
                         "expect-missing ZRV.Misc.SDCardName\n"
                         "expect ZRVI.State.Storage.FreeSDStorage 0\n"
                         "expect ZRVI.State.Storage.TotalSDStorage 0\n";
  std::vector<std::string> args = {"play", "--rules", file};
  if (test::DeviceKinds().size() > 1) args.insert(args.begin() + 1, "--both");
  test::RunResult r = dev.Run(args);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;

  for (const char* bad : {"card add\n", "card eject \"SD Card\"\n", "card add a/b\n",
                          "card add SD 10 20\n", "card add SD 10\n", "card remove SD 1 1\n"}) {
    SCOPED_TRACE(bad);
    std::ofstream(file) << bad;
    test::RunResult e = dev.Run({"play", file});
    EXPECT_EQ(e.code, 2) << e.out << e.err;
    EXPECT_NE(e.err.find("card.scn:1:"), std::string::npos) << e.err;
  }
}

// Fixed seeds on both kinds of device, compared step by step.
class FixedSeedTest : public ::testing::TestWithParam<int> {};

TEST_P(FixedSeedTest, HoldsAndAgreesOnBothDevices) {
  bool wine = test::DeviceKinds().size() > 1;
  std::vector<std::string> args = {"play", "--random", std::to_string(GetParam()), "--steps", "25"};
  if (wine) args.push_back("--both");
  test::RunResult r = PlayDay(args);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  if (wine) {
    EXPECT_NE(r.out.find("0 disagreement(s)"), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, FixedSeedTest, ::testing::Values(1, 2, 5, 8, 21, 34));

// Every day of the corpus (faults the random days found) holds on the kinds it names.
class CorpusTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusTest, HoldsOnBothDevices) {
  std::string file = std::string(ZRV_SOURCE_DIR) + "/device/scenario/corpus/" + GetParam();
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bool hostOnly = text.find("\n# kinds: host\n") != std::string::npos;
  bool wine = test::DeviceKinds().size() > 1 && !hostOnly;
  std::vector<std::string> args = {"play", "--rules", file};
  if (wine) args.insert(args.begin() + 1, "--both");
  test::RunResult r = PlayDay(args);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
}

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(std::string(ZRV_SOURCE_DIR) + "/device/scenario/corpus"))
    if (e.path().extension() == ".scn") out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, ::testing::ValuesIn(CorpusFiles()),
                         [](const auto& seed) {
                           std::string n = seed.param.substr(0, seed.param.size() - 4);
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
}  // namespace zrv::device
