// What `run` and `play` print after each exit: what the run published and
// decided, read from a host device's store while runs come and go.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "device/access/device_access.h"
#include "device/formats/values.h"
#include "device/scenario/timeline.h"
#include "shared/names.h"
#include "shared/posix/store.h"
#include "shared/text.h"

namespace {

using zrv::device::DeviceAccess;
using zrv::device::ServiceEvent;
using zrv::BYTE;
using zrv::HKEY_CURRENT_USER;
using zrv::REG_SZ;
namespace host = zrv::host;

class TimelineText : public ::testing::Test {
 public:
  void SetUp() override {
    store_ = host::Store::OpenMemory();
    ASSERT_TRUE(store_);
    device_ = zrv::device::HostAccess(*store_);
    out_ = std::tmpfile();
    ASSERT_TRUE(out_);
    printer_ = std::make_unique<zrv::device::Printer>(out_);
  }
  void TearDown() override {
    if (out_) std::fclose(out_);
  }

  void Begin() { timeline_ = std::make_unique<zrv::device::Timeline>(*printer_, *store_, device_.get()); }
  // The tab's state value `name` (below its two leading parts) as a text.
  void Publish(const std::string& name, const std::string& text) {
    std::u16string value = zrv::FromUtf8(text);
    std::vector<BYTE> data(reinterpret_cast<const BYTE*>(value.c_str()),
                           reinterpret_cast<const BYTE*>(value.c_str() + value.size() + 1));
    ASSERT_EQ(device_->SetValue(HKEY_CURRENT_USER, zrv::names::kStateKey,
                                zrv::FromUtf8("ZRVI.State." + name), REG_SZ, data),
              0);
  }
  // One run of the tool: `during` is what it does; what the timeline printed for it.
  template <typename F>
  std::string Run(F during) {
    long from = std::ftell(out_);
    // A start comes after what was written before it, as on any machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Event(ServiceEvent::Kind::kStart);
    during();
    Event(ServiceEvent::Kind::kExit);
    std::fflush(out_);
    long to = std::ftell(out_);
    std::string text(static_cast<std::size_t>(to - from), '\0');
    std::fseek(out_, from, SEEK_SET);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), out_), text.size());
    return text;
  }
  void Event(ServiceEvent::Kind kind) {
    ServiceEvent e{kind, host::DeviceNowMs(*store_), "\\windows\\zrvwatch.exe", "AppRunAtTime", 0, 0,
                   ""};
    timeline_->On(e, *store_);
  }

  std::unique_ptr<host::Store> store_;
  std::unique_ptr<DeviceAccess> device_;
  std::FILE* out_ = nullptr;
  std::unique_ptr<zrv::device::Printer> printer_;
  std::unique_ptr<zrv::device::Timeline> timeline_;
};

// The journal keeps its newest lines only: a run's own lines are shown however
// many came before them, each once.
TEST_F(TimelineText, AFullJournalStillShowsEachRunsLines) {
  // One line short of the mark at which the oldest lines go.
  for (int i = 1; i < 4100; ++i) ASSERT_TRUE(host::JournalNow(*store_, "lock 0"));
  Begin();
  std::string first = Run([&] { ASSERT_TRUE(host::JournalNow(*store_, "lock 2")); });
  EXPECT_NE(first.find("journal: lock 2"), std::string::npos) << first;
  std::string second = Run([&] { ASSERT_TRUE(host::JournalNow(*store_, "lock 3")); });
  EXPECT_NE(second.find("journal: lock 3"), std::string::npos) << second;
  EXPECT_EQ(second.find("lock 2"), std::string::npos) << second;
}

// Published is what the run changed: not what others wrote between runs, not
// a value written again as it was, and still all of it after the device
// clock was put back (the values' stamps then say nothing).
TEST_F(TimelineText, PublishedIsWhatTheRunChanged) {
  Publish("Kept", "1");
  Begin();
  struct Case {
    const char* name;
    std::function<void(TimelineText&)> between, during;
    const char* shown;    // in the run's lines
    const char* notShown;
  } cases[] = {
      {"a new value", nullptr, [](TimelineText& t) { t.Publish("Fresh", "a"); },
       "published Fresh=a\n", nullptr},
      {"written as it was", nullptr, [](TimelineText& t) { t.Publish("Kept", "1"); },
       "nothing new", "Kept"},
      {"written by another between runs", [](TimelineText& t) { t.Publish("Other", "x"); },
       [](TimelineText& t) { t.Publish("Fresh", "b"); }, "published Fresh=b\n", "Other"},
      {"changed back by the run", [](TimelineText& t) { t.Publish("Kept", "2"); },
       [](TimelineText& t) { t.Publish("Kept", "1"); }, "published Kept=1\n", nullptr},
      {"after the clock went back an hour",
       [](TimelineText& t) { ASSERT_TRUE(host::AdvanceClock(*t.store_, -3600000)); },
       [](TimelineText& t) { t.Publish("Fresh", "c"); }, "published Fresh=c\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.between) c.between(*this);
    std::string shown = Run([&] { c.during(*this); });
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    if (c.notShown) {
      EXPECT_EQ(shown.find(c.notShown), std::string::npos) << shown;
    }
  }
}

// Decided is what the run changed of its registrations: the notifications it
// made and stopped, its timed start; another application's timed start is not
// the tool's.
TEST_F(TimelineText, DecidedIsWhatTheRunRegistered) {
  auto watch = [](const char* name) {
    return host::Notification{name, 0x80000002u, u"System\\State", u"Count", "\\windows\\zrvwatch.exe"};
  };
  ASSERT_TRUE(store_->AddNotification(watch("Stays")));
  ASSERT_TRUE(store_->AddNotification(watch("Goes")));
  Begin();
  std::string shown = Run([&] {
    ASSERT_TRUE(store_->AddNotification(watch("Comes")));
    store_->RemoveNotification("Goes");
    ASSERT_TRUE(store_->SetTimedStart({"\\windows\\other.exe", 7200000}));
    ASSERT_TRUE(store_->SetTimedStart({"\\windows\\zrvwatch.exe", 3600000}));
  });
  EXPECT_NE(shown.find("decided  next start at 01:00:00 +Comes -Goes\n"), std::string::npos)
      << shown;
  std::string again = Run([&] { store_->RemoveTimedStart("\\windows\\zrvwatch.exe"); });
  EXPECT_NE(again.find("decided  no timed start\n"), std::string::npos) << again;
}

// A line's time of day, as the calendar gives it, on either side of 1970 and
// of midnight.
TEST(ClockText, IsTheCalendarsTimeOfDay) {
  for (host::LocalMs t : {0LL, 999LL, 86399999LL, 86400000LL, 1798249378219LL, -1LL, -86400000LL,
                          -86400001LL, -11644473600000LL, -11644473600001LL})
    EXPECT_EQ(zrv::device::ClockText(t), host::FormatLocalTime(t).substr(11, 8)) << t;
}

}  // namespace
