// zrvdevice play FILE: a scenario, one step a line, played against a device
// while its system service runs. See docs/scenarios.md for the format.
#include "device/cli/cli.h"
#include "device/formats/report.h"
#include "device/scenario/scenario.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <thread>

#include "device/access/context.h"
#include "device/formats/values.h"
#include "device/access/device_access.h"
#include "device/service/system_service.h"
#include "device/service/journal_lines.h"
#include "device/scenario/printed_service.h"
#include "device/scenario/scenario_file.h"
#include "device/service/service.h"
#include "device/scenario/timeline.h"
#include "device/formats/timeline_svg.h"
#include "shared/bindings/device_names.h"
#include "shared/posix/device_dir.h"
#include "shared/posix/registry.h"
#include "shared/text.h"

namespace zrv::device {

namespace F = names::figure;

namespace {

// --- Playing ---

class Player {
 public:
  // `clock`: the scenario's clock, the time the steps took the device clock
  // to. The device clock runs on for real between steps, as a phone's does;
  // timed starts fall due by this one, so that how long the machine takes to
  // play a step never decides whether one fires.
  Player(const std::string& device, DeviceAccess& access, SystemService& service,
         Printer& printer, const PlayOptions& options, std::atomic<host::LocalMs>& clock)
      : device_(device), access_(access), store_(access.store()), service_(service),
        printer_(printer), options_(options), clock_(clock) {
    journal_.store = store_.LastJournalId();
    for (const host::JournalEntry& e : DeviceLines()) journal_.device = std::max(journal_.device, e.id);
  }

  void Play(const ScenarioStep& s, PlayResult* r) {
    const std::vector<std::string>& a = s.args;
    const std::string& w = a[0];
    host::LocalMs at = host::DeviceNowMs(store_);
    if (w == "note") {
      printer_.Line(at, "== " + s.rest);
      return;
    }
    if (s.mark == ScenarioStep::Mark::kBlockBegin) {
      printer_.Line(at, s.text + "   (from here to its end)");
      blocks_.push_back(store_.LastJournalId());
      return;
    }
    if (s.mark == ScenarioStep::Mark::kBlockEnd) {
      std::string got, why;
      bool held = Settle(&why) && NoStart(a, &got);
      if (!why.empty()) got = why;
      (held ? r->held : r->failed)++;
      Marked(held, host::DeviceNowMs(store_), s.text);
      printer_.Line(host::DeviceNowMs(store_), Verdict(held) + s.text +
                                                   "   (its end" + (held ? ")" : ": " + got + ")"));
      return;
    }
    if (w.starts_with("expect")) {
      std::string got;
      bool held = Expect(a, s.rest, &got);
      (held ? r->held : r->failed)++;
      Marked(held, at, s.text);
      printer_.Line(at, Verdict(held) + s.text + (held ? "" : "   (" + got + ")"));
      return;
    }
    // Printed first: what the step sets off follows it on the timeline.
    printer_.Line(at, s.text);
    std::string done, why;
    if (!Do(a, &done, &why)) {
      ++r->failed;
      Marked(false, at, s.text + ": " + why);
      printer_.More(Tinted(Tone::kFailed, "FAILED", options_.out) + ": " + why);
    }
  }

  // Expectations go on the picture too, when one is drawn.
  void Draw(TimelineRecorder* recorder) { recorder_ = recorder; }

 private:
  void Marked(bool held, host::LocalMs at, const std::string& text) {
    if (recorder_)
      recorder_->Mark(held ? TimelineMark::Kind::kHeld : TimelineMark::Kind::kFailed, at, text);
  }

  std::string Verdict(bool held) const {
    return held ? Tinted(Tone::kOk, "ok", options_.out) + "     "
                : Tinted(Tone::kFailed, "FAILED", options_.out) + " ";
  }

  // Steps that move the device's clock or its tick count.
  static bool MovesTime(const std::vector<std::string>& a) {
    const std::string& w = a[0];
    return w == "advance" || w == "next-timer" || w == "boot" ||
           (w == "set" && (a[1] == F::kClock || a[1] == F::kTick));
  }

  bool Do(const std::vector<std::string>& a, std::string* done, std::string* why) {
    const std::string& w = a[0];
    DeviceAccess& reg = access_;
    // On a phone a run takes no time beside the time a step passes: the runs
    // the steps before set off read the clock and the tick count those steps
    // left, however slow the machine, so that whether a timed start falls
    // within an advance, or a run within 40 s of boot, is the scenario's.
    if (MovesTime(a) && !Settle(why)) return false;
    if (IsVerb(w)) {
      bool ok = ApplyVerb(&access_, a, done, why);
      if (w != "advance") return ok;
      clock_ = host::DeviceNowMs(store_);
      return ok && DueTimersTaken(why);
    }
    if (w == "card") return ApplyCard(&access_, a, done, why) == ERROR_SUCCESS;
    if (w == "reg") {
      KeyArg key;
      ParseKeyArg(a[2], &key, why);
      std::u16string name;
      ArgText(a[3], &name);
      LONG rc;
      if (a[1] == "set") {
        DWORD type;
        std::vector<BYTE> data;
        ParseTypedValue(a[4], a[5], &type, &data, why);
        rc = reg.SetValue(key.hive, key.path, name, type, data);
      } else {
        rc = reg.DeleteValue(key.hive, key.path, name);
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;  // gone either way
      }
      if (rc != ERROR_SUCCESS) *why = "the registry refused (" + std::to_string(rc) + ")";
      return rc == ERROR_SUCCESS;
    }
    if (w == "set") {
      bool ok = access_.SetFigure(a[1], JoinArgs(a, 2), why);
      if (a[1] == F::kClock) {
        clock_ = host::DeviceNowMs(store_);
        ClockSet();
        return ok && DueTimersTaken(why);
      }
      return ok;
    }
    if (w == "boot") {
      host::JournalNow(store_, F::kJournalBoot);
      return access_.SetFigure(std::string(F::kTick), "0", why);
    }
    if (w == "launch") {
      std::string line = a.size() > 1 ? a[1] : "";
      if (store_.QueueStart(SelfApp(), line, host::DeviceNowMs(store_))) return true;
      *why = store_.LastError();
      return false;
    }
    if (w == "sleep") {
      // Real time passes, and the scenario's clock with it.
      std::int64_t ms;
      ParseDuration(a[1], &ms);
      host::LocalMs from = clock_.load();
      for (std::int64_t slept = 0; slept < ms;) {
        std::int64_t slice = std::min<std::int64_t>(50, ms - slept);
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        slept += slice;
        clock_ = from + slept;
      }
      return DueTimersTaken(why);
    }
    if (w == "wait") return Settle(why);
    // next-timer: the clock jumps to the timed start instead of waiting for it.
    std::optional<host::LocalMs> timer = SelfTimer(access_);
    if (!timer) {
      *why = "no timed start is registered";
      return false;
    }
    std::int64_t ahead = *timer - host::DeviceNowMs(store_);
    if (ahead > 0 && !access_.AdvanceClock(ahead, why)) return false;
    clock_ = std::max(*timer, clock_.load());
    *done = "clock " + ClockText(*timer);
    return Settle(why);
  }

  // A phone fires a timed start the moment its clock passes it: before the
  // step after the one that moved the clock (`sleep` too), the service has
  // taken every timed start now due (its start made or queued), so that a
  // start that step sets off cannot replace it first, however slow the
  // machine.
  bool DueTimersTaken(std::string* why) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.waitTimeoutMs);
    for (;;) {
      bool due = false;
      for (const host::TimedStart& t : access_.TimedStarts()) due = due || t.at <= clock_.load();
      if (!due) return true;
      if (std::chrono::steady_clock::now() > until) {
        *why = "a timed start the clock passed was not taken within " +
               std::to_string(options_.waitTimeoutMs / 1000) + " s";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  bool Settle(std::string* why) {
    if (service_.WaitIdle(options_.waitTimeoutMs)) return true;
    *why = "the device did not settle within " + std::to_string(options_.waitTimeoutMs / 1000) +
           " s";
    return false;
  }

  bool Expect(const std::vector<std::string>& a, const std::string& rest, std::string* got) {
    const std::string& w = a[0];
    DeviceAccess& reg = access_;
    if (w == "expect" || w == "expect-missing" || w == "expect-form") {
      KeyArg key;
      std::string why;
      ParseKeyArg(a[1], &key, &why);
      std::u16string name;
      ArgText(a[2], &name);
      host::StoredValue v;
      bool present = reg.GetValue(key.hive, key.path, name, &v) == ERROR_SUCCESS;
      *got = present ? "it is " + FormatValue(v) : "it is missing";
      if (w == "expect-missing") return !present;
      if (!present) return false;
      if (w == "expect-form") return HasForm(v, a[3]);
      // A number as reg set takes it: -120 is the tools' two's complement.
      std::string want = JoinArgs(a, 3);
      DWORD n;
      if (v.type == REG_DWORD && DwordOf(v.data) && ParseDword(want, &n)) return *DwordOf(v.data) == n;
      return FormatValue(v) == want;
    }
    if (w == "expect-journal") {
      if (MatchJournal(rest)) return true;  // as written: quotes belong to the line
      *got = "no such line after the last one matched";
      return false;
    }
    if (w == "expect-notifications") {
      std::set<std::string> want(a.begin() + 1, a.end()), have;
      for (const host::Notification& n : access_.Notifications()) have.insert(n.name);
      *got = "registered:";
      for (const std::string& n : have) *got += " " + n;
      return want == have;
    }
    // expect-timer none | DURATION (within 5 s, the clock runs on meanwhile)
    std::optional<host::LocalMs> timer = SelfTimer(access_);
    host::LocalMs now = host::DeviceNowMs(store_);
    *got = timer ? "next start in " + std::to_string((*timer - now) / 1000) + " s"
                 : "no timed start";
    if (a[1] == F::kNone) return !timer;
    std::int64_t ms;
    ParseDuration(a[1], &ms);
    return timer && *timer - now >= ms - 5000 && *timer - now <= ms + 5000;
  }

  // The device's own lines: those of the whole journal that are not the store's.
  std::vector<host::JournalEntry> DeviceLines() {
    std::multiset<std::tuple<std::int64_t, host::LocalMs, std::string>> stored;
    for (host::JournalEntry& e : store_.Journal()) stored.insert({e.id, e.at, std::move(e.text)});
    std::vector<host::JournalEntry> out;
    for (host::JournalEntry& e : access_.Journal()) {
      auto it = stored.find({e.id, e.at, e.text});
      if (it != stored.end()) stored.erase(it);
      else out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
  }

  bool MatchJournal(const std::string& text) {
    // A device line's time is its millisecond (in an older prefix, its whole second).
    auto span = [](const host::JournalEntry& e) -> host::LocalMs { return e.wholeSecond ? 1000 : 1; };
    const host::JournalEntry* found[2] = {nullptr, nullptr};
    std::vector<host::JournalEntry> stored = store_.Journal(), device = DeviceLines();
    for (const host::JournalEntry& e : stored)
      if (e.id > journal_.store && e.at >= journal_.floor && e.text.find(text) != std::string::npos) {
        found[0] = &e;
        break;
      }
    for (const host::JournalEntry& e : device)
      if (e.id > journal_.device && e.at + span(e) > journal_.floor &&
          e.text.find(text) != std::string::npos) {
        found[1] = &e;
        break;
      }
    // Both: the device's line when it surely came first, else the store's.
    bool deviceLine = found[1] && (!found[0] || found[1]->at + span(*found[1]) <= found[0]->at);
    const host::JournalEntry* e = found[deviceLine ? 1 : 0];
    if (!e) return false;
    (deviceLine ? journal_.device : journal_.store) = e->id;
    journal_.floor = std::max(journal_.floor, e->at);
    return true;
  }

  // The clock set back: the times of lines to come say nothing of their order
  // against those before.
  void ClockSet() { journal_.floor = std::min(journal_.floor, host::DeviceNowMs(store_)); }

  // No start of the tool (with that command line, when one is given) in the
  // journal since the block began.
  bool NoStart(const std::vector<std::string>& a, std::string* got) {
    std::int64_t since = blocks_.back();
    blocks_.pop_back();
    std::string head = StartLine(SelfApp(), a.size() > 1 ? a[1] : "");
    if (a.size() == 1) head = head.substr(0, head.size() - 2);  // without the quoted ""
    int starts = 0;
    for (const auto& [id, text] : store_.JournalAfter(since))
      if (text.starts_with(head) && (a.size() == 1 || text.size() == head.size())) ++starts;
    *got = std::to_string(starts) + " start(s)";
    return starts == 0;
  }

  static bool HasForm(const host::StoredValue& v, const std::string& form) {
    std::optional<DWORD> n = DwordOf(v.data);
    if (form == "number") return v.type == REG_DWORD && n;
    if (form == "stamp")
      return v.type == REG_DWORD && n && *n / 10000 < 24 && *n / 100 % 100 < 60 && *n % 100 < 60;
    if (form == "binary") return v.type == REG_BINARY;
    if (v.type != REG_SZ) return false;
    if (form == "text") return true;
    // hours-minutes: H..H:MM, at least two digits of hours
    std::string t = TextOf(v.data);
    std::size_t colon = t.find(':');
    auto digits = [](std::string_view d) {
      return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return colon != std::string::npos && colon >= 2 && digits(std::string_view(t).substr(0, colon)) &&
           t.size() == colon + 3 && digits(std::string_view(t).substr(colon + 1)) &&
           t[colon + 1] < '6';
  }

  std::string device_;
  DeviceAccess& access_;
  host::Store& store_;
  SystemService& service_;
  Printer& printer_;
  const PlayOptions& options_;
  std::atomic<host::LocalMs>& clock_;
  TimelineRecorder* recorder_ = nullptr;
  // Where the last expect-journal matched. The journal is two: the store's
  // lines (zrvdevice's and the service's) and a Wine device's own (its
  // programs' lock calls and message boxes), both to the millisecond. Each is
  // in order by itself; across the two only the times tell, so a line is
  // taken as after the last match unless its time says it came before.
  struct JournalCursor {
    std::int64_t store = 0, device = 0;
    host::LocalMs floor = std::numeric_limits<host::LocalMs>::min();
  } journal_;
  std::vector<std::int64_t> blocks_;  // the journal's last line where each open block began
};

}  // namespace

void RecordRun(TimelineRecorder& recorder, const ServiceEvent& e) {
  using K = ServiceEvent::Kind;
  std::string program = e.app.substr(e.app.rfind('\\') + 1);
  std::string lane = program + " " + JournalQuote(e.commandLine) + " \xc2\xb7 " + StartCause(e.commandLine);
  std::string label = program + " " + JournalQuote(e.commandLine) + " at " + ClockText(e.at);
  // Another program (the cell tool) is a kind of its own, whatever its command line.
  bool self = program == names::figure::kWatchFile;
  std::string kind = self ? program + " " + e.commandLine : program;
  if (!self) lane = program;
  // An end's start is when it began.
  std::string began = program + " " + JournalQuote(e.commandLine) + " at " +
                      ClockText(e.at - e.durationMs);
  switch (e.kind) {
    case K::kStart: recorder.Start(lane, label, e.at, kind); return;
    case K::kExit:
      // A code is known only of the service's own starts.
      recorder.Exit(lane, e.at, self || e.text.starts_with(F::kJournalExit) ? e.code : -1,
                    e.durationMs, began, kind);
      return;
    case K::kTimeout: recorder.Hung(lane, e.at, e.durationMs, began, kind); return;
    case K::kStartFailed: recorder.StartFailed(lane, label + ": " + e.text, e.at); return;
    case K::kLockScreen: recorder.Mark(TimelineMark::Kind::kLock, e.at, "lock screen"); return;
  }
}

namespace {

// Replaces the file whole.
bool WriteFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  std::remove(tmp.c_str());
  return false;
}

}  // namespace

std::string ScenarioPath(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('.') != std::string::npos) return name;
  return std::string(ZRV_SCENARIO_DIR) + "/" + name + ".scn";
}

int PlayScenario(const std::string& device, const std::string& file, const PlayOptions& options,
                 PlayResult* result) {
  // A folder would play as an empty scenario and pass; /dev/zero would grow
  // until killed.
  std::string text, why;
  if (!ReadScenarioFile(file, &text, &why)) {
    PrintError(why);
    return kExitError;
  }
  return PlayScenarioText(device, file, text, options, result);
}

int PlayScenarioText(const std::string& device, const std::string& file, const std::string& text,
                     const PlayOptions& options, PlayResult* result) {
  std::vector<ScenarioError> errors;
  std::vector<ScenarioStep> steps = ParseScenario(text, &errors);
  for (const ScenarioError& e : errors)
    PrintError(file + ":" + std::to_string(e.line) + ": " + e.message);
  if (!errors.empty()) return kExitError;

  Printer printer(options.out);
  std::string error;
  ServiceOptions serviceOptions;
  std::atomic<host::LocalMs> scenarioClock{std::numeric_limits<host::LocalMs>::max()};
  serviceOptions.dueBy = [&scenarioClock] { return scenarioClock.load(); };
  serviceOptions.hangTimeoutMs = ScenarioHangTimeoutMs(device, options.waitTimeoutMs);
  std::unique_ptr<TimelineRecorder> recorder;
  if (!options.timelineSvg.empty()) recorder = std::make_unique<TimelineRecorder>();
  serviceOptions.onEvent = [&recorder](const ServiceEvent& e, host::Store&) {
    if (recorder) RecordRun(*recorder, e);
  };
  // The service first: it refuses a folder without a device.
  std::unique_ptr<PrintedService> printed =
      OpenPrintedService(device, std::move(serviceOptions), printer, &error);
  std::unique_ptr<host::Store> store;
  std::unique_ptr<DeviceAccess> access;
  if (printed) store = host::Store::Open(host::DatabasePath(device), &error);
  if (store) access = OpenAccess(device, *store, &error);
  if (!access) {
    PrintError(error);
    return kExitError;
  }
  SystemService* service = printed->service.get();

  scenarioClock = host::DeviceNowMs(*store);
  std::atomic<bool> stop{false};
  std::thread serviceThread([&] { service->Run(stop); });
  Player player(device, *access, *service, printer, options, scenarioClock);
  player.Draw(recorder.get());
  std::size_t journalFrom = recorder ? access->Journal().size() : 0;
  PlayResult r;
  for (const ScenarioStep& s : steps) {
    if (recorder && s.args[0] == "note") recorder->Section(s.rest, host::DeviceNowMs(*store));
    player.Play(s, &r);
    if (!options.afterStep) continue;
    for (const std::string& broken : options.afterStep(s, *access, scenarioClock.load())) {
      ++r.failed;
      printer.More("FAILED rule: " + broken + "   (line " + std::to_string(s.line) + ")");
    }
  }
  // Let what the last steps set off finish before the service stops.
  service->WaitIdle(options.waitTimeoutMs);
  stop = true;
  serviceThread.join();
  std::string failed = std::to_string(r.failed) + " failed";
  if (r.failed) failed = Tinted(Tone::kFailed, failed, options.out);
  std::fprintf(options.out, "%d expectation(s) held, %s\n", r.held, failed.c_str());
  std::fflush(options.out);
  if (result) *result = r;
  if (recorder) {
    // The device locks the tool called, from the journal.
    std::vector<host::JournalEntry> journal = access->Journal();
    for (std::size_t i = journalFrom; i < journal.size(); ++i)
      if (journal[i].text.starts_with(std::string(F::kJournalLock) + " "))
        recorder->Mark(TimelineMark::Kind::kLock, journal[i].at, journal[i].text);
    std::string name = file.substr(file.rfind('/') + 1);
    std::string svg = RenderTimelineSvg(name, recorder->Finish(host::DeviceNowMs(*store)));
    if (!WriteFile(options.timelineSvg, svg)) {
      PrintError("cannot write " + options.timelineSvg);
      return kExitError;
    }
  }
  return r.failed ? 1 : 0;
}

}  // namespace zrv::device
