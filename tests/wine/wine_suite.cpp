// The Windows programs under Wine, against the same cases on the host device.
//
// One fresh WINEARCH=win32 prefix for the whole run (made by make-prefix.sh
// from a fresh host device's registry and figures), one wineserver of our own
// kept warm and ended at the end. Each case starts from the fresh registry on
// both devices, runs the same start, and compares what the two devices were
// left with: every published value (those the host machine decides under Wine,
// by their form), the registrations, the timed and event starts, the lock
// calls, and the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/bindings/device_journal.h"
#include "shared/bindings/device_names.h"
#include "shared/posix/host_marker.h"
#include "shared/posix/registry.h"
#include "shared/posix/spawn.h"
#include "shared/posix/store.h"
#include "shared/text.h"
#include "tests/host_device.h"
#include "tests/registry_calls/registry_calls.h"

// Runs each case twice, first on a fresh host device and then in one shared Wine prefix, and
// compares what both are left with. A global environment builds the prefix before the first test
// and hands out blocking and background runs, registry imports and queries. Since the prefix is
// shared, a case must reset it before its own settings go in. Readers turn both sides into the
// same text forms, so plain equality decides. Further tests feed generated registry call sequences
// to both bindings and shrink those that disagree, and check the Windows programs themselves.
extern char** environ;

namespace zrv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tab's key: cases put most of their settings here, and both devices' published values are
// read from it.
constexpr const char* kState = "HKCU\\SOFTWARE\\HTC\\Manila";

// A child's exit code (-1 when it did not exit by itself within the time).
struct Child {
  // Stays -1 until Spawn fills it in; whoever holds the Child must reap it through Wait or
  // EndsWithin.
  pid_t pid = -1;
  // Files that take the child's stdout and stderr. They can be read while it still runs, which is
  // how the window holder's "ready" is seen.
  std::string outPath, errPath;
};

// Starts a program without waiting for it. Entries in env replace inherited ones of the same name,
// and output goes to base.out and base.err, so two running children must not share a base.
Child Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& base) {
  // Own copies, because exec wants writable char pointers. The vectors must not change once their
  // data() pointers are taken.
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> e;
  for (char** p = environ; *p; ++p) {
    std::string_view v(*p);
    // Names are compared with their '=' included, so a given "TMPDIR=/x" replaces "TMPDIR=/tmp"
    // but leaves "TMPDIR2=/y" alone.
    bool given = std::any_of(env.begin(), env.end(), [&](const std::string& g) {
      return v.substr(0, v.find('=') + 1) == g.substr(0, g.find('=') + 1);
    });
    // The display variables are dropped, so children do not open windows on the desktop of whoever
    // runs the suite.
    if (!given && v.rfind("DISPLAY=", 0) != 0 && v.rfind("WAYLAND_DISPLAY=", 0) != 0)
      e.emplace_back(v);
  }
  e.insert(e.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  Child c{-1, base + ".out", base + ".err"};
  pid_t pid = ::fork();
  // Everything that allocates was done before the fork; the child makes just system calls up to
  // exec. It exits with 126 when the output files can't be set up and 127 when the program can't
  // be started.
  if (pid == 0) {
    ::setpgid(0, 0);
    int o = ::open(c.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int er = ::open(c.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || er < 0 || ::dup2(o, 1) < 0 || ::dup2(er, 2) < 0) ::_exit(126);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  c.pid = pid;
  return c;
}

// Polls every 5 ms until the child ends or the limit passes, and reaps it in both cases. The
// output files are read last, so a killed child still hands back what it had written.
RunResult Wait(const Child& c, std::chrono::milliseconds limit) {
  RunResult r;
  int status = 0;
  auto end = std::chrono::steady_clock::now() + limit;
  pid_t got = 0;
  while ((got = ::waitpid(c.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  if (got == 0) {  // hung: ended by its id
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, &status, 0);
  } else if (got == c.pid && WIFEXITED(status)) {
    // Set for a normal exit alone; a child ended by a signal or by the limit leaves r.code at its
    // initial value.
    r.code = WEXITSTATUS(status);
  }
  r.out = ReadFile(c.outPath);
  r.err = ReadFile(c.errPath);
  return r;
}

// --- The Wine device of the run ---

class WineDevice : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  // False until SetUp has got through every step; tests assert it first and print why() when it
  // fails.
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // The host's path of C:\device in the prefix, the folder the test addresses as C:\device\windows
  // when it starts programs.
  std::string root() const { return prefix_ + "/drive_c/device"; }

  // Runs a Windows command to its end. It goes to the warm server because Env() names the same
  // prefix each time.
  RunResult Wine(std::vector<std::string> args, std::chrono::milliseconds limit = 60s) {
    args.insert(args.begin(), "wine");
    return Wait(Spawn(args, Env(), Base()), limit);
  }
  // Returns at once with the running child; the caller has to end and reap it.
  Child Start(std::vector<std::string> args) {
    args.insert(args.begin(), "wine");
    return Spawn(args, Env(), Base());
  }
  // Back to the fresh handset: the tab's key and the device key as made.
  bool Reset();
  // Imports REGEDIT4 lines.
  bool Import(const std::string& lines);
  // The values of a key, as zrvdevice reg list gives them: name -> "TYPE\tVALUE".
  std::map<std::string, std::string> Values(const std::string& key);
  // What `reg query /s` prints of the device key's part `sub`.
  std::string Query(const std::string& sub);
  // A file of the run's own scratch folder.
  std::string File(const std::string& name) const { return scratch_->path() + "/" + name; }

 private:
  std::vector<std::string> Env() const {
    // The server's folders in the run's own scratch folder, which goes with them.
    return {"WINEPREFIX=" + prefix_, "WINEARCH=win32", "WINEDEBUG=-all",
            "WINEDLLOVERRIDES=mscoree,mshtml=;uxtheme=;winemenubuilder.exe=d",
            "TMPDIR=" + scratch_->path() + "/tmp"};
  }
  // A new path at each call, so no run overwrites another's output: after wine7 comes wine8.
  // Import uses one up for its .reg file and another for the run that reads it.
  std::string Base() { return scratch_->path() + "/wine" + std::to_string(++runs_); }

  // Holds the prefix, the server's folder and all output files, so it may be released only after
  // the server has ended.
  std::unique_ptr<ScratchDir> scratch_;
  std::string prefix_, regFile_, why_;
  // Our server's process id, or -1 when none was started. The server runs in the foreground (-f),
  // so it stays our child and can be waited for by this id.
  pid_t server_ = -1;
  bool ok_ = false;
  int runs_ = 0;
};

// Made in main before the tests run. googletest takes ownership when it is registered, so nothing
// here deletes it.
WineDevice* g_wine = nullptr;

// Each step needs the one before: the host device's registry gives the .reg file, and that file
// gives the prefix. A failing step leaves its reason in why_ and returns with ok_ still false, so
// the tests report that reason instead of running.
void WineDevice::SetUp() {
  scratch_ = std::make_unique<ScratchDir>("wine");
  prefix_ = scratch_->path() + "/prefix";
  // Kept for the whole run, since Reset imports it again before each case. The host device it is
  // made from lives only as long as this function.
  regFile_ = scratch_->path() + "/handset.reg";
  ScratchDevice handset("wine-handset");
  RunResult r = handset.Run({"init"});
  if (r.code != 0) {
    why_ = "zrvdevice init: " + r.err;
    return;
  }
  r = Wait(Spawn({std::string(ZRV_BIN_DIR) + "/zrv_wine_registry", handset.dir(), regFile_}, {},
                 Base()),
           30s);
  if (r.code != 0) {
    why_ = "zrv_wine_registry: " + r.err;
    return;
  }
  r = Wait(Spawn({ZRV_MAKE_PREFIX, prefix_, ZRV_WIN32_DIR, regFile_}, {}, Base()), 180s);
  if (r.code != 0) {
    why_ = "make-prefix.sh (" + std::to_string(r.code) + "): " + r.err + r.out;
    return;
  }
  // TMPDIR in Env() points here, so the folder has to exist before the server starts.
  fs::create_directories(scratch_->path() + "/tmp");
  // Kept warm for the whole run: a start then takes a tenth of a second.
  server_ = Spawn({"wineserver", "-f", "-p"}, Env(), Base()).pid;
  ok_ = server_ > 0;
}

// After a SetUp that stopped early, server_ is -1 and only the scratch folder is released.
void WineDevice::TearDown() {
  if (server_ > 0) {
    // The server ends its prefix's processes with it; ours is waited for by its id.
    Wait(Spawn({"wineserver", "-k"}, Env(), Base()), 20s);
    // Wait reads the output files of the child it is given; /dev/null stands in, as the server's
    // own output is not wanted. If the server is still there after 20 s, Wait kills it.
    Wait(Child{server_, "/dev/null", "/dev/null"}, 20s);
    server_ = -1;
  }
  scratch_.reset();
}

// An import adds and overwrites but removes nothing, so both keys are deleted first; otherwise
// values from the last case would stay. The results of the deletes are ignored, because a key may
// not be there.
bool WineDevice::Reset() {
  for (const char* key : {"HKCU\\SOFTWARE\\HTC\\Manila", "HKLM\\Software\\ZrvDevice"})
    Wine({"reg", "delete", key, "/f"});
  std::error_code ec;
  // Old log lines would otherwise count for the next case, and a case without logging expects no
  // lines at all.
  fs::remove_all(root() + "/Storage Card/zrvwatchLOG", ec);
  // Z: is Wine's drive for the host's root folder, so an absolute host path can follow it as it
  // stands. The card's value is put in afterwards, because the delete took the whole device key
  // with it.
  return Wine({"reg", "import", "Z:" + regFile_}).code == 0 &&
         Wine({"reg", "add", "HKLM\\Software\\ZrvDevice\\Cards", "/v", "Storage Card", "/t",
               "REG_SZ", "/d", "", "/f"})
                 .code == 0;
}

bool WineDevice::Import(const std::string& lines) {
  std::string file = Base() + ".reg";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // reg reads it.
  std::ofstream(file) << "REGEDIT4\n\n" << lines;
  return Wine({"reg", "import", "Z:" + file}).code == 0;
}

// The part is given with its leading backslash, as in "\\Journal". The exit code is not looked at:
// output without value lines simply gives QueryLines nothing to find.
std::string WineDevice::Query(const std::string& sub) {
  return Wine({"reg", "query", "HKLM\\Software\\ZrvDevice" + sub, "/s"}).out;
}

// "    NAME    REG_TYPE    DATA" lines of reg query.
std::vector<std::array<std::string, 3>> QueryLines(const std::string& out) {
  // "    Key    REG_SZ    abc" gives Key, REG_SZ and abc, while key headings don't match as they
  // lack the leading spaces. The last space before the data is optional, so a value with empty
  // data can still match. Static, so the pattern is built once.
  static const std::regex line("^    (.*?)    (REG_[A-Z_]+)    ?(.*?)\r?$");
  std::vector<std::array<std::string, 3>> values;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) values.push_back({m[1], m[2], m[3]});
  }
  return values;
}

// Brings reg's output to the form of the host's list, so that the two maps can be compared as
// text.
std::map<std::string, std::string> WineDevice::Values(const std::string& key) {
  std::map<std::string, std::string> out;
  for (auto& [name, type, data] : QueryLines(Wine({"reg", "query", key}).out)) {
    if (type == "REG_DWORD") {
      // reg prints dwords in hex and the host list has them in decimal: 0x1e becomes 30.
      out[name] = type + "\t" + std::to_string(std::stoul(data, nullptr, 16));
    } else if (type == "REG_SZ") {
      out[name] = type + "\t" + data;
    } else {
      // Data of the remaining types is lowered, so that the case of hex digits makes no
      // difference.
      for (char& c : data) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out[name] = type + "\t" + data;
    }
  }
  return out;
}

// --- What a case compares ---

struct Setting {
  // The key starts with HKCU or HKLM, and a dword's value is written in decimal.
  std::string key, name, type, value;  // type "dword" or "sz"
};

// Turns settings into REGEDIT4 sections, one for each setting. Strings go in unescaped, so they
// must hold no quotes or backslashes.
std::string RegLines(const std::vector<Setting>& settings) {
  std::string out;
  for (const Setting& s : settings) {
    // .reg files need the long hive names: "HKLM\Drivers\Display" becomes
    // "HKEY_LOCAL_MACHINE\Drivers\Display". Whatever does not start with HKCU is taken as HKLM.
    std::string key = s.key.substr(0, 4) == "HKCU" ? "HKEY_CURRENT_USER" + s.key.substr(4)
                                                   : "HKEY_LOCAL_MACHINE" + s.key.substr(4);
    char data[32];
    // Eight hex digits, as the format asks: "10" becomes dword:0000000a. The buffer is filled, and
    // read below, for dwords only.
    if (s.type == "dword") std::snprintf(data, sizeof data, "dword:%08lx", std::stoul(s.value));
    out += "[" + key + "]\n\"" + s.name + "\"=" +
           (s.type == "dword" ? std::string(data) : "\"" + s.value + "\"") + "\n\n";
  }
  return out;
}

// Values the host machine decides under Wine (clock, tick, memory, processes,
// free space): compared by their form, digits standing for any number.
const std::set<std::string> kByForm = {
    "ZRVI.State.System.UpTimeHours",     "ZRV.Misc.System.UpTimeExact",
    "ZRVI.State.TimerLastStart",         "ZRVI.State.TimerNextStart",
    "ZRVI.State.zCellNextTimeMin",       "ZRVI.State.zCellNextStartLow",
    "ZRVI.State.zCellNextStartHigh",     "ZRVI.State.Misc.TimeToNextAlarm",
    "ZRVI.State.Memory.Load",            "ZRVI.State.Memory.TotalPhysicalMemory",
    "ZRVI.State.Memory.FreePhysicalMemory", "ZRVI.State.System.ProcessCount",
    "ZRVI.State.Storage.FreeMainStorage", "ZRVI.State.Storage.TotalMainStorage",
    "ZRVI.State.Storage.FreeSDStorage",  "ZRVI.State.Storage.TotalSDStorage",
};

// "REG_DWORD\t1536" becomes "REG_DWORD\t9", so type, signs and text around the numbers must still
// agree while the amounts may differ.
std::string Form(const std::string& value) {
  return std::regex_replace(value, std::regex("[0-9]+"), "9");
}

// What the system holds for the tools after a case.
struct Records {
  std::set<std::string> notifications;  // NAME|KEY|VALUE|APP
  std::optional<long> timedAhead;       // seconds from now to the timed start
  std::set<std::string> events;         // "N APP"
  std::vector<std::string> journal;     // lock calls and message boxes
};

std::time_t Now() { return std::time(nullptr); }

// At 12:00:00 a time of 12:00:45 on the same day gives 45; a time already past gives a negative
// number. Text that does not parse gives nothing, and anything after the seconds is ignored.
std::optional<long> SecondsAhead(std::string_view localTime) {
  std::tm tm{};
  std::string t(localTime);
  if (!::strptime(t.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) return std::nullopt;
  // Lets mktime work out whether summer time applies; a fixed 0 would be an hour off in summer.
  tm.tm_isdst = -1;
  return static_cast<long>(std::mktime(&tm) - Now());
}

// Builds its strings in the same form as WineRecords, as the sets are compared directly. Should
// there be several timed starts, the last one read counts.
Records HostRecords(host::Store& store) {
  Records r;
  for (const auto& n : store.Notifications())
    r.notifications.insert(n.name + "|" + ToUtf8(n.subKey) + "|" + ToUtf8(n.value) + "|" + n.app);
  for (const auto& t : store.TimedStarts()) r.timedAhead = SecondsAhead(host::FormatLocalTime(t.at));
  for (const auto& e : store.EventStarts()) r.events.insert(std::to_string(e.event) + " " + e.app);
  // Other kinds of journal lines are passed over, as the cases list just these two.
  for (const auto& j : store.Journal())
    if (j.text.rfind("lock ", 0) == 0 || j.text.rfind("messagebox ", 0) == 0)
      r.journal.push_back(j.text);
  return r;
}

// Reads the same records out of the device key's subkeys through reg query, as the Windows
// programs have no store to ask.
Records WineRecords(WineDevice& wine) {
  Records r;
  std::string notifications = wine.Query("\\Notifications");
  std::istringstream in(notifications);
  std::string name, line;
  std::map<std::string, std::map<std::string, std::string>> regs;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    auto at = l.find("\\Notifications\\");
    // A heading names the registration to which the value lines after it belong. 15 is the length
    // of "\Notifications\", so "...\Notifications\zrvwatchnotify" gives zrvwatchnotify. The
    // heading of the parent key has no backslash after it and is skipped.
    if (l.rfind("HKEY_", 0) == 0 && at != std::string::npos) name = l.substr(at + 15);
    for (auto& [n, type, data] : QueryLines(l)) regs[name][n] = data;
  }
  // A field that was not written comes out empty rather than dropping the registration, so the
  // comparison shows the gap.
  for (auto& [n, v] : regs) r.notifications.insert(n + "|" + v["Key"] + "|" + v["Value"] + "|" + v["App"]);
  // The value's name is the program and its data the local time of the start.
  for (auto& [app, type, at] : QueryLines(wine.Query("\\RunAtTime"))) r.timedAhead = SecondsAhead(at);
  for (auto& [app, type, events] : QueryLines(wine.Query("\\RunAtEvent"))) {
    // One value lists all events of a program: data "11 4" gives the two entries "11 APP" and "4
    // APP", as the host has one record for each event.
    std::istringstream e(events);
    for (std::string n; e >> n;) r.events.insert(n + " " + app);
  }
  std::map<std::string, std::string> journal;  // by line number
  // Count sits among the lines but is not one of them.
  for (auto& [n, type, text] : QueryLines(wine.Query("\\Journal")))
    if (n != "Count") journal[n] = text;
  for (auto& [n, text] : journal) {
    std::optional<DeviceJournalLine> entry = SplitDeviceJournalText(text);
    EXPECT_TRUE(entry && !entry->wholeSecond && SecondsAhead(entry->seconds).has_value())
        << "stamped to the millisecond: " << text;
    // The stamp is cut off, since the two devices run at different times. A line that can't be
    // split is kept whole, so it also shows up in the comparison.
    r.journal.push_back(entry ? std::string(entry->text) : text);
  }
  return r;
}

// The log's lines (line ends as the platform writes them, either kind).
std::vector<std::string> LogLines(const std::string& folder) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::istringstream in(ReadFile(e.path()));
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
  }
  return lines;
}

struct Case {
  // Also becomes the test's name with other characters than letters and digits turned into '_', so
  // names must still differ after that.
  const char* name;
  std::vector<Setting> settings;
  bool prelude;        // a timed start runs first, leaving its registrations
  bool holdWindow;     // another process holds the state tool's window
  // The watch program goes through the host's start command; others are spawned directly.
  const char* program; // of \windows
  const char* commandLine;
  std::map<std::string, std::string> published;  // expected on both: name -> "TYPE\tVALUE"
  std::set<std::string> registrations;           // expected names
  // None does not in itself forbid a timed start: the test then demands its absence only when
  // fewer than five registrations are expected. The two devices must agree in either case.
  std::optional<long> timedAhead;                // seconds, or none
  bool wakeup;                                   // the wake-up start registered
  std::vector<std::string> journal;              // lock calls, message boxes
  // An empty head means that Wine's log must be empty. Otherwise both logs must begin and end with
  // these lines, and what lies between is not compared.
  std::vector<std::string> logHead, logTail;     // first and last lines of the log
  const char* waitFor = nullptr;                 // a value written by a later process
  // Set by command on the host device; under Wine they become string values of the device key.
  std::vector<std::pair<std::string, std::string>> figures = {};  // device figures set first
  bool runningCell = false;  // a cell tool waiting for an answer that never comes runs already
};

// Whether a child of ours ends (and is reaped) within the time.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int status;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

// googletest finds this by the argument's type and prints the case's name instead of its raw
// bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The names a normal start leaves registered. They and kActive must stand above kCases, which
// copies them during initialisation, in the order of definition.
const std::set<std::string> kFive = {"zrvwatchBattnotify", "zrvwatchDispnotify",
                                     "zrvwatchGPRSnotify", "zrvwatchPhoneCallnotify",
                                     "zrvwatchnotify"};
const std::string kActive = "REG_SZ\t#0 Surveillance Mode ActiveTab";

// Fields are given by position, in the order of Case. In the switch-off case, for example, the
// prelude leaves the usual registrations, then Start is set to 0 and a second start must cut them
// down to zrvwatchBattnotify, with no timed start and no wake-up.
const Case kCases[] = {
    {"home-tab start",
     {},
     false, false, "zrvwatch.exe", "AppRunAtTime",
     {{"ZRVI.State.ErrorDescription", kActive}, {"ZRVI.State.ErrorNumber", "REG_DWORD\t0"},
      {"ZRVI.State.Version", "REG_SZ\t1.08f"}, {"ZRVI.State.Updated", "REG_DWORD\t1"},
      {"ZRVI.State.LastManilaOrTimedEvent", "REG_SZ\tAppRunAtTime"}},
     kFive, 45, true, {}, {}, {}},
    {"a start while another process holds the window",
     {},
     false, true, "zrvwatch.exe", "zrvwatchDispnotify",
     {{"ZRVI.State.Updated", "REG_DWORD\t1"}, {"ZRVI.State.LastEvent", "REG_SZ\tzrvwatchDispnotify"}},
     {}, std::nullopt, false, {}, {}, {}},
    {"a cell refresh that is due",
     {{kState, "ZRVI.State.zCellNextStartLow", "dword", "1"},
      {kState, "ZRVI.State.zCellNextStartHigh", "dword", "1"}},
     false, false, "zrvwatch.exe", "AppRunAtTime",
     {{"ZRVI.State.ErrorDescription", kActive}, {"ZRVI.State.Cell", "REG_SZ\t262-101-999"}},
     kFive, 45, true, {}, {}, {}, "ZRVI.State.Cell"},
    {"a due refresh ends the cell tool still running and starts a new one",
     {{kState, "ZRVI.State.zCellNextStartLow", "dword", "1"},
      {kState, "ZRVI.State.zCellNextStartHigh", "dword", "1"}},
     false, false, "zrvwatch.exe", "AppRunAtTime",
     {{"ZRVI.State.ErrorDescription", kActive}, {"ZRVI.State.Cell", "REG_SZ\t262-101-999"}},
     kFive, 45, true, {}, {}, {}, "ZRVI.State.Cell", {}, true},
    {"display off with a proximity detection, and the lock",
     {{kState, "ZRV.Lock.OnDispOff", "dword", "1"},
      {kState, "ZRV.Lock.TimeoutForProximityLock", "dword", "1"},
      {"HKLM\\Drivers\\Display", "DispOn", "dword", "0"},
      {"HKLM\\Software\\HTC\\Proximity", "ProximityDetectStatus", "dword", "1"}},
     false, false, "zrvwatch.exe", "zrvwatchDispnotify",
     {{"ZRVI.State.Disp.On", "REG_DWORD\t0"}, {"ZRVI.State.WaitingForLock", "REG_DWORD\t0"}, {"ZRVI.State.ErrorDescription", kActive}},
     kFive, std::nullopt, true, {"lock 2"}, {}, {}},
    {"the lock service absent: no lock",
     {{kState, "ZRV.Lock.OnDispOff", "dword", "1"},
      {kState, "ZRV.Lock.TimeoutForProximityLock", "dword", "1"},
      {"HKLM\\Drivers\\Display", "DispOn", "dword", "0"},
      {"HKLM\\Software\\HTC\\Proximity", "ProximityDetectStatus", "dword", "1"}},
     false, false, "zrvwatch.exe", "zrvwatchDispnotify",
     {{"ZRVI.State.Disp.On", "REG_DWORD\t0"}, {"ZRVI.State.ErrorDescription", kActive}},
     kFive, std::nullopt, true, {}, {}, {}, nullptr, {{"lock_service", "absent"}}},
    {"on external power",
     {},
     false, false, "zrvwatch.exe", "zrvwatchBattnotify",
     {{"ZRVI.State.Battery.ACPower", "REG_DWORD\t1"}, {"ZRVI.State.ErrorDescription", kActive}},
     {"zrvwatchBattnotify", "zrvwatchCablenotify", "zrvwatchDispnotify", "zrvwatchGPRSnotify",
      "zrvwatchPhoneCallnotify", "zrvwatchnotify"},
     45, true, {}, {}, {}, nullptr, {{"ac_line", "1"}}},
    {"logging on",
     {{kState, "ZRVI.State.Logging", "dword", "1"},
      {kState, "ZRV.Misc.SDCardName", "sz", "Storage Card"}},
     false, false, "zrvwatch.exe", "AppRunAtTime",
     {{"ZRVI.State.ErrorDescription", kActive}},
     kFive, 45, true, {}, {"AppRunAtTime", "0 active call(s)", " on Home Tab, not locked", "1 dispon value"},
     {"", "notifications set and END"}},
    {"the switch-off",
     {{kState, "ZRVI.State.Start", "dword", "0"}},
     true, false, "zrvwatch.exe", "AppRunAtTime",
     {{"ZRVI.State.Start", "REG_DWORD\t0"}},
     {"zrvwatchBattnotify"}, std::nullopt, false, {}, {}, {}},
    {"zrvcell alone",
     {},
     false, false, "zrvcell.exe", "",
     {{"ZRVI.State.Cell", "REG_SZ\t262-101-999"}},
     {}, std::nullopt, false, {}, {}, {}},
};

// The published values of the tab's key once `name` is there (a process the
// start left running writes it), or after at most 15 s.
template <typename Read>
std::map<std::string, std::string> Published(Read read, const char* waitFor) {
  auto values = read();
  // 300 rounds of 50 ms. Without a name to wait for, the first reading is returned; on a timeout
  // the last one is, and the comparison then fails on the absent value.
  for (int i = 0; waitFor && !values.count(waitFor) && i < 300; ++i) {
    std::this_thread::sleep_for(50ms);
    values = read();
  }
  return values;
}

class WineSuite : public ::testing::TestWithParam<Case> {
 protected:
  // A failed assertion here keeps the test's body from running, so a broken prefix is reported
  // with its reason.
  void SetUp() override { ASSERT_TRUE(g_wine->ok()) << g_wine->why(); }
};

// The host side is finished and read before the Wine side starts, and each side goes through the
// same steps in the same order. The host device is new for each case and the prefix is reset, so
// cases do not depend on their order.
TEST_P(WineSuite, SameOnBothDevices) {
  const Case& c = GetParam();
  WineDevice& wine = *g_wine;

  // --- The host device ---
  ScratchDevice host("wine-case");
  ASSERT_EQ(host.Run({"init"}).code, 0);
  // Gives the program's exit code, or -1 when it could not be spawned, which then fails the check
  // for 0.
  auto hostStart = [&] {
    if (std::string(c.program) == names::figure::kWatchFile)
      return host.Run({"start", c.commandLine}).code;
    host::Spawned child;
    std::string why;
    if (!host::SpawnDeviceProgram(host.dir(), c.program, c.commandLine, &child, &why)) return -1;
    int code = host::WaitExit(child);
    if (child.pidfd >= 0) ::close(child.pidfd);
    return code;
  };
  // Must come before the settings: with Start already at 0, the prelude would not leave the
  // registrations that the switch-off is to remove.
  if (c.prelude) {
    ASSERT_EQ(host.Run({"start", "AppRunAtTime"}).code, 0);
  }
  for (const Setting& s : c.settings)
    ASSERT_EQ(host.Run({"reg", "set", s.key, s.name, s.type, s.value}).code, 0) << s.name;
  for (const auto& [figure, value] : c.figures)
    ASSERT_EQ(host.Run({"set", figure, value}).code, 0) << figure;
  host::Spawned hostCell;
  if (c.runningCell) {
    // With no cell to report, the tool keeps waiting. The real figure is put back only once it has
    // asked; any sooner, it could be answered and end by itself, and the case would prove nothing.
    ASSERT_EQ(host.Run({"set", "cell", "none"}).code, 0);
    std::string why;
    ASSERT_TRUE(host::SpawnDeviceProgram(host.dir(), "zrvcell.exe", "", &hostCell, &why)) << why;
    std::this_thread::sleep_for(300ms);  // it has asked the radio
    ASSERT_EQ(host.Run({"set", "cell", "262,101,999"}).code, 0);
  }
  int hostCode;
  {
    // Held by the test process itself just for the length of the start, and let go at the end of
    // this block.
    std::optional<host::SocketMarker> other;
    if (c.holdWindow) {
      other.emplace(host.dir());
      ASSERT_TRUE(other->Claim(u"ZRVWATCH", u"ZRVWATCH"));
    }
    hostCode = hostStart();
  }
  if (c.runningCell) {
    // The waiting tool does not finish by itself, so its end within the time shows that the start
    // ended it.
    EXPECT_TRUE(EndsWithin(hostCell.pid, 10s)) << "host device: the running cell tool was ended";
    if (hostCell.pidfd >= 0) ::close(hostCell.pidfd);
  }
  Records hostRecords = HostRecords(*host.store());
  auto hostValues = Published(
      [&] {
        std::map<std::string, std::string> v;
        for (const std::string& line : host.Lines({"reg", "list", kState})) {
          // Splits at the first tab: "NAME\tTYPE\tVALUE" gives NAME and "TYPE\tVALUE", the form
          // that Values returns for Wine.
          auto tab = line.find('\t');
          v[line.substr(0, tab)] = line.substr(tab + 1);
        }
        return v;
      },
      c.waitFor);
  // The values the state tool writes outside the tab's key.
  const std::vector<std::string> kOther = {"HKLM\\System\\State\\Phone", "HKLM\\Software\\OEM\\USB"};
  std::map<std::string, std::vector<std::string>> hostOther;
  for (const std::string& key : kOther) hostOther[key] = host.Lines({"reg", "list", key});
  auto hostLog = LogLines(host.dir() + "/root/Storage Card/zrvwatchLOG");

  // --- The Wine device ---
  ASSERT_TRUE(wine.Reset());
  const std::string exe = "C:\\device\\windows\\";
  if (c.prelude) {
    ASSERT_EQ(wine.Wine({exe + "zrvwatch.exe", "AppRunAtTime"}).code, 0);
  }
  std::vector<Setting> wineSettings = c.settings;
  for (const auto& [figure, value] : c.figures)
    wineSettings.push_back({"HKLM\\Software\\ZrvDevice", figure, "sz", value});
  ASSERT_TRUE(wine.Import(RegLines(wineSettings)));
  Child wineCell;
  if (c.runningCell) {
    ASSERT_TRUE(wine.Import(RegLines({{"HKLM\\Software\\ZrvDevice", "cell", "sz", "none"}})));
    wineCell = wine.Start({exe + "zrvcell.exe"});
    std::this_thread::sleep_for(1500ms);  // it has asked the radio
    ASSERT_TRUE(wine.Import(RegLines({{"HKLM\\Software\\ZrvDevice", "cell", "sz", "262,101,999"}})));
  }
  int wineCode;
  {
    Child holder;
    if (c.holdWindow) {
      holder = wine.Start({std::string(ZRV_WIN32_DIR) + "/zrv_window_holder.exe", "ZRVWATCH",
                           "zrvwatch"});
      // Up to 600 rounds of 25 ms, or 15 s. Starting the program before the window exists would
      // test an ordinary start instead.
      for (int i = 0; i < 600 && ReadFile(holder.outPath).find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(25ms);
      ASSERT_NE(ReadFile(holder.outPath).find("ready"), std::string::npos);
    }
    std::vector<std::string> args = {exe + c.program};
    // An empty command line is passed as no argument at all, not as an empty one.
    if (*c.commandLine) args.push_back(c.commandLine);
    wineCode = wine.Wine(args).code;
    if (c.holdWindow) {
      ::kill(holder.pid, SIGTERM);
      // Waits until the holder is gone, as a window left over would change the next case's start.
      Wait(holder, 10s);
    }
  }
  if (c.runningCell) {
    EXPECT_TRUE(EndsWithin(wineCell.pid, 10s)) << "Wine: the running cell tool was ended";
  }
  Records wineRecords = WineRecords(wine);
  auto wineValues = Published([&] { return wine.Values(kState); }, c.waitFor);
  std::map<std::string, std::vector<std::string>> wineOther;
  // Puts the values back into the "NAME\tTYPE\tVALUE" lines that the host's list prints.
  for (const std::string& key : kOther)
    for (const auto& [n, v] : wine.Values(key)) wineOther[key].push_back(n + "\t" + v);
  auto wineLog = LogLines(wine.root() + "/Storage Card/zrvwatchLOG");

  // --- Both devices alike, and as the case expects ---
  EXPECT_EQ(hostCode, 0);
  EXPECT_EQ(wineCode, 0);
  for (const auto& [name, value] : c.published) {
    // A name that is not there reads as an empty string, so it fails with the expected value
    // shown.
    EXPECT_EQ(hostValues[name], value) << "host device: " << name;
    EXPECT_EQ(wineValues[name], value) << "Wine: " << name;
  }
  // The names of both sides together, so a value found on just one device is compared with an
  // empty string and fails.
  std::set<std::string> names;
  for (const auto& [n, v] : hostValues) names.insert(n);
  for (const auto& [n, v] : wineValues) names.insert(n);
  for (const std::string& n : names) {
    if (kByForm.count(n))
      EXPECT_EQ(Form(hostValues[n]), Form(wineValues[n])) << n << " (compared by form)";
    else
      EXPECT_EQ(hostValues[n], wineValues[n]) << n;
  }

  for (const std::string& key : kOther) {
    // The two registries may list values in a different order, which is not a difference that
    // counts.
    std::sort(hostOther[key].begin(), hostOther[key].end());
    std::sort(wineOther[key].begin(), wineOther[key].end());
    EXPECT_EQ(hostOther[key], wineOther[key]) << key;
  }
  EXPECT_EQ(hostRecords.notifications, wineRecords.notifications);
  std::set<std::string> registered;
  // Keeps the name before the first '|': "zrvwatchnotify|KEY|VALUE|APP" gives zrvwatchnotify.
  for (const std::string& n : wineRecords.notifications) registered.insert(n.substr(0, n.find('|')));
  EXPECT_EQ(registered, c.registrations);
  EXPECT_EQ(hostRecords.events, wineRecords.events);
  // The event's number, a space and the program, just as WineRecords builds its entries.
  EXPECT_EQ(wineRecords.events.count("11 \\windows\\zrvwatch.exe") == 1, c.wakeup);
  EXPECT_EQ(hostRecords.timedAhead.has_value(), wineRecords.timedAhead.has_value());
  if (c.timedAhead) {
    for (const auto& r : {hostRecords, wineRecords}) {
      ASSERT_TRUE(r.timedAhead.has_value());
      // For 45, anything from 40 to 50 passes; the starts and the readings take time of their own.
      EXPECT_NEAR(*r.timedAhead, *c.timedAhead, 5);  // read a moment after the start
    }
  } else if (c.registrations.size() < kFive.size()) {
    // Fewer names than a normal start leaves means that the program did not set up its next run,
    // so no timed start may remain.
    EXPECT_FALSE(wineRecords.timedAhead.has_value());
  }
  EXPECT_EQ(hostRecords.journal, c.journal);
  EXPECT_EQ(wineRecords.journal, c.journal);

  if (c.logHead.empty()) {
    EXPECT_TRUE(wineLog.empty());
  } else {
    for (const auto* log : {&hostLog, &wineLog}) {
      // Guards the iterators below: with four head and two tail lines, the log needs at least six.
      ASSERT_GE(log->size(), c.logHead.size() + c.logTail.size());
      EXPECT_EQ(std::vector<std::string>(log->begin(), log->begin() + c.logHead.size()), c.logHead);
      EXPECT_EQ(std::vector<std::string>(log->end() - c.logTail.size(), log->end()), c.logTail);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WineSuite, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           // googletest accepts only letters, digits and '_' here: "home-tab
                           // start" becomes home_tab_start.
                           std::string n;
                           for (char ch : std::string(p.param.name))
                             n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// --- The registry calls on both bindings (tests/registry_calls/registry_calls.h) ---

class HostParty : public calls::KeyParty {
 public:
  explicit HostParty(host::Registry& r) : r_(r) {}
  void Make(HKEY hive, std::u16string_view path) override { r_.CreateKey(hive, path); }
  void Remove(HKEY hive, std::u16string_view path) override { r_.DeleteKey(hive, path); }

 private:
  host::Registry& r_;
};

// Each recipe gets a new store in memory, so no key or value carries over from one sequence to the
// next.
std::vector<std::string> HostLines(const calls::Recipe& recipe) {
  std::unique_ptr<host::Store> store = host::Store::OpenMemory();
  host::Registry reg(*store);
  HostParty party(reg);
  return calls::Run(reg, party, calls::Calls(recipe));
}

// Each recipe's lines on the Windows binding, by its text; nothing when the run failed.
std::map<std::string, std::vector<std::string>> WineLines(const std::vector<calls::Recipe>& recipes,
                                                          std::string* why) {
  // All recipes go to a single Windows process in one file, a recipe a line, which saves a start
  // for each of them. The inner block closes the file before the program reads it.
  std::string file = g_wine->File("recipes.txt");
  {
    std::ofstream out(file);
    for (const calls::Recipe& s : recipes) out << calls::Format(s) << "\n";
  }
  RunResult r = g_wine->Wine({std::string(ZRV_WIN32_DIR) + "/zrv_registry_calls.exe", "Z:" + file},
                             600s);
  std::map<std::string, std::vector<std::string>> lines;
  if (r.code != 0) {
    *why = "zrv_registry_calls.exe exited " + std::to_string(r.code) + ": " + r.err;
    return lines;
  }
  // Points into the map, whose entries do not move when others are added. Output before the first
  // heading is dropped.
  std::vector<std::string>* current = nullptr;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // "= TEXT" opens the lines of the recipe with that text, which is the key callers look up
    // through calls::Format.
    if (l.rfind("= ", 0) == 0)
      current = &lines[l.substr(2)];
    else if (current)
      current->push_back(l);
  }
  return lines;
}

// The calls of the recipes on which the bindings disagree.
std::vector<calls::Recipe> Disagreeing(const std::vector<calls::Recipe>& recipes, std::string* why) {
  auto wine = WineLines(recipes, why);
  std::vector<calls::Recipe> out;
  for (const calls::Recipe& s : recipes) {
    auto it = wine.find(calls::Format(s));
    // A recipe without an answer counts as disagreeing, so after a failed run all of them come
    // back; why has to be checked before the result is used.
    if (it == wine.end() || it->second != HostLines(s)) out.push_back(s);
  }
  return out;
}

// The shortest part of a disagreeing sequence found that still disagrees:
// chunks of calls taken out, halving the chunk when none can go.
calls::Recipe Shrink(calls::Recipe recipe) {
  // A whole sequence is first written out as the list of its call numbers, 0 upwards, so that
  // single ones can be taken out.
  if (recipe.all) {
    recipe.all = false;
    for (std::size_t i = 0; i < calls::Generate(recipe.seed).size(); ++i)
      recipe.kept.push_back(static_cast<int>(i));
  }
  std::size_t chunk = std::max<std::size_t>(recipe.kept.size() / 2, 1);
  while (chunk >= 1 && recipe.kept.size() > 1) {
    std::vector<calls::Recipe> tries;
    for (std::size_t at = 0; at < recipe.kept.size(); at += chunk) {
      calls::Recipe t = recipe;
      t.kept.erase(t.kept.begin() + static_cast<std::ptrdiff_t>(at),
                   t.kept.begin() + static_cast<std::ptrdiff_t>(std::min(at + chunk, t.kept.size())));
      // An empty sequence has nothing to disagree on and is not tried.
      if (!t.kept.empty()) tries.push_back(t);
    }
    std::string why;
    // The candidates of a round share one Wine run, as starting a run for each would be slow.
    std::vector<calls::Recipe> still = Disagreeing(tries, &why);
    // The answers of a failed run prove nothing, so the shortest recipe found so far is returned.
    if (!why.empty()) break;
    if (!still.empty()) {
      recipe = still.front();
      // The chunk never exceeds half of what is left, and never drops below one.
      chunk = std::min(chunk, std::max<std::size_t>(recipe.kept.size() / 2, 1));
    } else if (chunk == 1) {
      break;
    } else {
      chunk /= 2;
    }
  }
  return recipe;
}

// Runs the recipe once more on both sides and pairs call i with line i. A side that gave fewer
// lines shows "-", and the reason for a failed run is added at the end.
std::string Report(const calls::Recipe& recipe) {
  std::string why;
  auto wine = WineLines({recipe}, &why);
  std::vector<std::string> host = HostLines(recipe), win = wine[calls::Format(recipe)];
  std::vector<calls::Call> cs = calls::Calls(recipe);
  std::string out = "seed " + std::to_string(recipe.seed) + ", shrunk to " + calls::Format(recipe) + ":\n";
  for (std::size_t i = 0; i < cs.size(); ++i) {
    std::string h = i < host.size() ? host[i] : "-", w = i < win.size() ? win[i] : "-";
    out += "  " + calls::Describe(cs[i]) + "\n    host:    " + h.substr(0, 300) + "\n";
    // The full texts are compared but only 300 characters are shown, so a marked pair can look
    // alike.
    if (w != h) out += "    Windows: " + w.substr(0, 300) + "   <- differs\n";
  }
  return out + why;
}

// Unset and empty both give the default; text that is not a number makes stoull throw.
std::uint64_t EnvNumber(const char* name, std::uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoull(v) : otherwise;
}

// Every call's result, type, size and bytes alike on both bindings, for a
// fixed set of seeds (ZRV_REGISTRY_SEQUENCES and ZRV_REGISTRY_SEED make the
// long run: make registry-calls).
TEST(RegistryCalls, BothBindingsAnswerAlike) {
  ASSERT_TRUE(g_wine->ok()) << g_wine->why();
  const std::uint64_t count = EnvNumber("ZRV_REGISTRY_SEQUENCES", 300);
  const std::uint64_t first = EnvNumber("ZRV_REGISTRY_SEED", 1);
  std::vector<calls::Recipe> bad;
  constexpr std::uint64_t kBatch = 1000;
  // 2500 sequences from seed 1 run as seeds 1 to 1000, 1001 to 2000 and 2001 to 2500, each batch
  // in one Wine run with its own time limit.
  for (std::uint64_t at = 0; at < count; at += kBatch) {
    std::vector<calls::Recipe> recipes;
    for (std::uint64_t s = first + at; s < first + std::min(count, at + kBatch); ++s)
      recipes.push_back(calls::Recipe{s, {}, true});
    std::string why;
    std::vector<calls::Recipe> d = Disagreeing(recipes, &why);
    // Checked before d is used, because a failed run reports the whole batch as disagreeing.
    ASSERT_TRUE(why.empty()) << why;
    bad.insert(bad.end(), d.begin(), d.end());
  }
  std::printf("%llu sequences from seed %llu: %zu disagree\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(first), bad.size());
  // Shrinking takes a Wine run for each round, so just the first few are shown in detail; the
  // check below still counts them all.
  const std::size_t shown = EnvNumber("ZRV_REGISTRY_SHOWN", 3);
  for (std::size_t i = 0; i < bad.size() && i < shown; ++i) ADD_FAILURE() << Report(Shrink(bad[i]));
  EXPECT_TRUE(bad.empty()) << bad.size() << " of " << count << " sequences disagree";
}

// The binding's own rules (the phone's behaviour Wine lacks), as one table
// that runs inside the prefix.
TEST(WineBinding, AddsThePhoneRulesWineLacks) {
  ASSERT_TRUE(g_wine->ok()) << g_wine->why();
  RunResult r = g_wine->Wine({std::string(ZRV_WIN32_DIR) + "/zrv_rules_test.exe"});
  std::printf("%s", r.out.c_str());  // the table, a rule a line
  EXPECT_EQ(r.code, 0) << r.err;
}

// The resources compiled into the programs are the bytes the host device serves.
TEST(WineBinding, ProgramsCarryTheHostDevicesResources) {
  ASSERT_TRUE(g_wine->ok()) << g_wine->why();
  RunResult r = g_wine->Wine({std::string(ZRV_WIN32_DIR) + "/zrv_resources_check.exe",
                              "Z:" + std::string(ZRV_WIN32_DIR)});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
}

// The programs are the phone's kind: 32-bit Windows executables.
TEST(WineBinding, ProgramsArePE32ForIntel386) {
  for (const char* exe : {"zrvwatch.exe", "zrvcell.exe"}) {
    std::string bytes = ReadFile(std::string(ZRV_WIN32_DIR) + "/" + exe);
    ASSERT_GT(bytes.size(), 0x40u) << exe;
    // The header's offset is stored at 0x3c, low byte first; its two low bytes are read here. The
    // size check above makes sure that they exist.
    std::uint32_t pe = static_cast<unsigned char>(bytes[0x3c]) |
                       static_cast<unsigned char>(bytes[0x3d]) << 8;
    // Covers the four bytes of the signature and the two of the machine type after it.
    ASSERT_GT(bytes.size(), pe + 6u) << exe;
    // The length is given because the signature ends in two zero bytes, at which a plain literal
    // would be cut.
    EXPECT_EQ(bytes.substr(pe, 4), std::string("PE\0\0", 4)) << exe;
    // Low byte first: 0x4c followed by 0x01 gives 0x14c.
    EXPECT_EQ(static_cast<unsigned char>(bytes[pe + 4]) | static_cast<unsigned char>(bytes[pe + 5]) << 8,
              0x14c) << exe;  // i386
  }
}

}  // namespace
}  // namespace zrv::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Has to be registered before RUN_ALL_TESTS, which calls its SetUp once ahead of the first test
  // and its TearDown after the last.
  zrv::test::g_wine = new zrv::test::WineDevice;
  ::testing::AddGlobalTestEnvironment(zrv::test::g_wine);
  return RUN_ALL_TESTS();
}
