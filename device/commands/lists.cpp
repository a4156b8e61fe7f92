// notifications, timers, journal: what the device holds for the tools, as
// lines for eyes or, with --json, for scripts.
#include "device/cli/cli.h"
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

#include "device/commands/commands.h"
#include "device/service/holds.h"
#include "device/access/device_access.h"
#include "device/service/service.h"
#include "shared/text.h"

namespace zrv::device {

namespace {

using Json = nlohmann::ordered_json;

// One entry a line: line breaks inside an entry are shown as "\n".
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}

void PrintJson(const Json& j) {
  // Text that is not UTF-8 is shown, not refused: the journal holds what programs wrote.
  std::printf("%s\n", j.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
}

// Joins hive and key with one backslash. A leading backslash in the stored key is dropped, so
// "\A\B" and "A\B" print alike, and an empty key gives the hive name alone.
std::string KeyText(const host::Notification& n) {
  std::u16string_view key = n.subKey;
  if (!key.empty() && key[0] == u'\\') key.remove_prefix(1);
  std::string where(HiveName(n.hive));
  if (!key.empty()) where += "\\" + ToUtf8(key);
  return where;
}

// An empty since and a last of -1 both mean no limit; a last of 0 is a real limit that shows no
// old lines.
struct JournalArgs {
  bool json = false, follow = false;
  std::string since;
  int last = -1;
};

// TIME as the device's "YYYY-MM-DD HH:MM:SS[.mmm]", "HH:MM[:SS]" of the
// device's today, or a DURATION before the device's now.
bool ParseSince(host::Store& store, const std::string& text, host::LocalMs* out) {
  host::LocalMs now = host::DeviceNowMs(store);
  std::string t = text;
  std::int64_t ms = 0;
  // 23 characters are the 19 of "YYYY-MM-DD HH:MM:SS", a dot and three digits. With "07:30:00.250"
  // as the time, ms becomes 250 and t is cut back to 19 characters for ParseLocalTime.
  if (t.size() == 23 && t[19] == '.') {
    std::uint64_t part;
    if (!ParseUnsigned(t.substr(20), 999, &part)) return false;
    ms = static_cast<std::int64_t>(part);
    t.resize(19);
  }
  // Only a bare time has 5 or 8 characters here. "07:30" gets the device's date and a blank in
  // front and grows to 16 characters; the next line then adds ":00" to make 19.
  if (t.size() == 5 || t.size() == 8) t = host::FormatLocalTime(now).substr(0, 10) + " " + t;
  if (t.size() == 16) t += ":00";
  if (host::ParseLocalTime(t, out)) {
    *out += ms;
    return true;
  }
  std::int64_t ago;
  // Parses the original text, because t may have been given a date above: a five-character
  // duration would no longer be readable there. "10m" gives 600000 ms before now. Text with
  // non-zero milliseconds can only have been meant as a time.
  if (ms == 0 && ParseDuration(text, &ago)) {
    *out = now - ago;
    return true;
  }
  return false;
}

void PrintEntry(const host::JournalEntry& j, bool json) {
  if (json) {
    Json o = {{"at", FullTime(j.at)}, {"text", j.text}};
    // An indent of -1 puts the object on one line, and JSON escapes line breaks within the text,
    // so a reader can take the output line by line.
    std::printf("%s\n", o.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  } else {
    std::printf("%s %s\n", FullTime(j.at).c_str(), OneLine(j.text).c_str());
  }
}

int Journal(Context& ctx, const JournalArgs& a) {
  host::Store* probe = nullptr;
  host::LocalMs since = 0;
  if (!a.since.empty()) {
    // The store is needed this early because "today" and "now" in --since are read from the
    // device's clock, not the host's.
    if (!(probe = ctx.OpenStore())) return ctx.exit;
    if (!ParseSince(*probe, a.since, &since))
      return ctx.Fail("bad --since '" + a.since +
                      "': YYYY-MM-DD HH:MM:SS[.mmm], HH:MM[:SS] or a duration such as 10m");
  }
  host::Store* store = ctx.OpenStore();
  DeviceAccess* device = ctx.OpenDevice();
  if (!store || !device) return ctx.exit;
  std::vector<host::JournalEntry> all = device->Journal();
  std::vector<host::JournalEntry> shown;
  for (host::JournalEntry& j : all)
    if (a.since.empty() || j.at >= since) shown.push_back(std::move(j));
  // Applied after --since, so it keeps the newest N of the lines that passed. With 5 lines and
  // --last 2, the first 3 are erased. The test for a.last >= 0 comes first because -1 would turn
  // into a huge unsigned number.
  if (a.last >= 0 && shown.size() > static_cast<std::size_t>(a.last))
    shown.erase(shown.begin(), shown.end() - a.last);
  // The starting point for following: the loop below asks only for entries with a later id.
  std::int64_t lastId = store->LastJournalId();
  if (a.json && !a.follow) {
    Json list = Json::array();
    for (const host::JournalEntry& j : shown) list.push_back({{"at", FullTime(j.at)}, {"text", j.text}});
    PrintJson(list);
    return 0;
  }
  // Followed, JSON comes as one object a line.
  for (const host::JournalEntry& j : shown) PrintEntry(j, a.json);
  // Output to a pipe is buffered, so without the flush a reader would wait for the old lines while
  // the loop sleeps.
  std::fflush(stdout);
  if (!a.follow) return 0;
  // Followed, it watches the device: init --force leaves it alone meanwhile.
  std::string why;
  // The hold lasts until the function returns, so it covers the whole loop.
  std::unique_ptr<Hold> hold = Hold::Watch(ctx.Device(), &why);
  if (!hold) return ctx.Fail(why);
  const std::atomic<bool>& stop = StopOnSignals();
  // The flag is looked at once a round, so an interrupt ends the loop after at most one sleep and
  // the printing of one batch, with result 0.
  while (!stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // lastId moves on with each printed entry, so the next round begins behind it and no entry is
    // printed twice. --since and --last do not limit these new lines.
    for (const host::JournalEntry& j : store->JournalEntriesAfter(lastId)) {
      PrintEntry(j, a.json);
      lastId = j.id;
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

// notifications and timers share one json flag, while journal has its own argument object. The
// callbacks hold these by shared pointer, since they run after this function has returned.
void AddListCommands(cli::App& app, Context& ctx) {
  auto json = std::make_shared<bool>(false);
  const char* jsonHelp = "as JSON";
  cli::App* notifications = app.add_subcommand(
      "notifications", "the registrations, one a line: NAME<TAB>HIVE\\KEY<TAB>VALUE<TAB>APP");
  notifications->add_flag("--json", *json, "as a JSON array of {name, key, value, app}");
  notifications->callback([&ctx, json] {
    DeviceAccess* device = ctx.OpenDevice();
    if (!device) return;
    Json list = Json::array();
    for (const host::Notification& n : device->Notifications()) {
      std::string key = KeyText(n), value = ToUtf8(n.value);
      // JSON carries the fields as they are; the text form passes each through OneLine so that a
      // registration stays on one line.
      if (*json)
        list.push_back({{"name", n.name}, {"key", key}, {"value", value}, {"app", n.app}});
      else
        std::printf("%s\t%s\t%s\t%s\n", OneLine(n.name).c_str(), OneLine(key).c_str(),
                    OneLine(value).c_str(), OneLine(n.app).c_str());
    }
    if (*json) PrintJson(list);
  });

  cli::App* timers = app.add_subcommand("timers", "the timed starts and the event starts, one a "
                                                  "line: at YYYY-MM-DD HH:MM:SS APP, event N APP");
  timers->add_flag("--json", *json, jsonHelp);
  timers->callback([&ctx, json] {
    DeviceAccess* device = ctx.OpenDevice();
    if (!device) return;
    // Both arrays are created up front, so a script finds both keys even when the device has no
    // starts of one kind.
    Json j = {{"timed_starts", Json::array()}, {"event_starts", Json::array()}};
    for (const host::TimedStart& t : device->TimedStarts()) {
      if (*json) j["timed_starts"].push_back({{"at", FullTime(t.at)}, {"app", t.app}});
      else std::printf("at %s %s\n", host::FormatLocalTime(t.at).c_str(), OneLine(t.app).c_str());
    }
    for (const host::EventStart& e : device->EventStarts()) {
      if (*json) j["event_starts"].push_back({{"event", e.event}, {"app", e.app}});
      else std::printf("event %d %s\n", static_cast<int>(e.event), OneLine(e.app).c_str());
    }
    if (*json) PrintJson(j);
  });

  auto args = std::make_shared<JournalArgs>();
  cli::App* journal = app.add_subcommand(
      "journal", "what the device saw, one event a line, oldest first: device time (with "
                 "milliseconds), then the event");
  journal->add_flag("--json", args->json,
                    "as a JSON array of {at, text}; with --follow one object a line");
  journal->add_flag("-f,--follow", args->follow, "then print new lines as they come, until interrupted");
  journal->add_option("--since", args->since,
                      "only lines from TIME on: YYYY-MM-DD HH:MM:SS[.mmm], HH:MM[:SS] of the "
                      "device's day, or a duration before now (10m)");
  // A negative N is refused by the parser, so the -1 in JournalArgs can only mean that the option
  // was not given.
  journal->add_option("-n,--last", args->last, "only the last N lines")->non_negative();
  // The returned code is dropped here; errors within Journal are reported through ctx.
  journal->callback([&ctx, args] { Journal(ctx, *args); });
}

}  // namespace zrv::device
