// The device clock: local time, its calendar, the offset and the tick count.
#include "shared/posix/store/internal.h"

#include "shared/text.h"

#include <time.h>

#include <cstdio>

namespace zrv::host {

using namespace store_detail;

namespace {

// LocalMs counts from 1970, the tools' 64-bit local time from 1601.
constexpr LocalMs kMsFrom1601 = 11644473600000;
constexpr std::uint64_t kUnitsPerMs = 10000;

}  // namespace

std::string FormatLocalTime(LocalMs t) {
  SYSTEMTIME st = ToSystemTime(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay,
                st.wHour, st.wMinute, st.wSecond);
  return buf;
}

bool ParseLocalTime(std::string_view text, LocalMs* out) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
      text[13] != ':' || text[16] != ':')
    return false;
  auto field = [&](std::size_t at, std::size_t n, WORD* v) {
    unsigned x = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      x = x * 10 + static_cast<unsigned>(text[i] - '0');
    }
    *v = static_cast<WORD>(x);
    return true;
  };
  SYSTEMTIME st{};
  if (!field(0, 4, &st.wYear) || !field(5, 2, &st.wMonth) || !field(8, 2, &st.wDay) ||
      !field(11, 2, &st.wHour) || !field(14, 2, &st.wMinute) || !field(17, 2, &st.wSecond))
    return false;
  if (st.wYear > 9999) return false;
  return FromSystemTime(st, out);
}

// The calendar is the tools' own (shared/text.h), so that both sides of the
// device agree on every date. No record names a time before 1601.
SYSTEMTIME ToSystemTime(LocalMs t) {
  SYSTEMTIME st{};
  if (t >= -kMsFrom1601)
    FileTimeToCalendar(static_cast<std::uint64_t>(t + kMsFrom1601) * kUnitsPerMs, &st);
  return st;
}

bool FromSystemTime(const SYSTEMTIME& st, LocalMs* out) {
  std::uint64_t ft;
  if (!CalendarToFileTime(st, &ft)) return false;
  *out = static_cast<LocalMs>(ft / kUnitsPerMs) - kMsFrom1601;
  return true;
}

LocalMs HostLocalNowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The zone's offset changes only at a whole second: within one, the last
  // call's serves (its look-up is most of this call's cost).
  thread_local time_t second = -1;
  thread_local long gmtoff = 0;
  if (ts.tv_sec != second) {
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    second = ts.tv_sec;
    gmtoff = tm.tm_gmtoff;
  }
  return (static_cast<std::int64_t>(ts.tv_sec) + gmtoff) * 1000 + ts.tv_nsec / 1000000;
}

Store::Clock Store::ClockState() {
  std::lock_guard lock(mutex_);
  Clock c;
  ReadClock(&c);
  return c;
}

// The pager's data version moves at every commit of this connection and
// whenever a read transaction finds another connection's commit.
bool Store::DataVersionOf(std::uint32_t* out) {
  unsigned int v = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &v) != SQLITE_OK) return false;
  *out = v;
  return true;
}

bool Store::ReadClock(Clock* c) {
  // One range of the names' index holds both, read in one statement (one
  // view): it costs less to prepare than two sub-queries in one row, and an
  // IN list of names would build a temporary table at every call.
  Statement q(Prepare("SELECT name, value FROM meta WHERE name BETWEEN 'boot_ms' AND 'clock_offset_ms'"));
  int found = 0;
  while (q.Row()) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 0));
    if (!name) continue;
    if (std::strcmp(name, "clock_offset_ms") == 0) {
      c->offsetMs = q.ColInt(1);
      found |= 1;
    } else if (std::strcmp(name, "boot_ms") == 0) {
      c->bootMs = q.ColInt(1);
      found |= 2;
    }
    // Learnt while the statement still reads: its view.
    if ((found & 1) && AlignKnown()) {
      offsetKnown_ = true;
      offsetMs_ = c->offsetMs;
    }
  }
  return found & 1;
}

// Whether this connection reads committed data now (a write transaction's
// own may yet be undone), with what it knows made this view's: forgotten
// when a commit came since it was learnt.
bool Store::AlignKnown() {
  std::uint32_t v;
  if (sqlite3_txn_state(db_, "main") != SQLITE_TXN_READ || !DataVersionOf(&v)) return false;
  if (v != knownVersion_) {
    knownVersion_ = v;
    offsetKnown_ = false;
    unwatched_.clear();
  }
  return true;
}

bool Store::SetClockState(const Clock& c) {
  std::lock_guard lock(mutex_);
  offsetKnown_ = false;
  ZRV_TXN(t);
  if (!t.ok()) return false;
  // One statement object at a time: both would share the cached statement.
  const char* sql = "UPDATE meta SET value = ? WHERE name = ?";
  if (!Statement(Prepare(sql)).Int(1, c.offsetMs).Text(2, "clock_offset_ms").Done()) return false;
  if (!Statement(Prepare(sql)).Int(1, c.bootMs).Text(2, "boot_ms").Done()) return false;
  return t.Commit();
}

LocalMs DeviceNowMs(Store& store) { return HostLocalNowMs() + store.ClockState().offsetMs; }

DWORD TickCount(Store& store) {
  Store::Clock c = store.ClockState();
  return static_cast<DWORD>(static_cast<std::uint64_t>(HostLocalNowMs() + c.offsetMs - c.bootMs));
}

bool AdvanceClock(Store& store, std::int64_t ms) {
  Store::Clock c = store.ClockState();
  c.offsetMs += ms;
  return store.SetClockState(c);
}

}  // namespace zrv::host
