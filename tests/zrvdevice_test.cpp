// zrvdevice as scripts use it: a real process on a temporary device folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/posix/store.h"
#include "tests/device_kinds.h"
#include "tests/host_device.h"

namespace {

namespace fs = std::filesystem;
using zrv::test::ReadFile;
using zrv::test::RunResult;

// The cases that touch no device (typos, help): once, without one.
class ZrvdeviceTest : public ::testing::Test {
 protected:
  RunResult Run(std::vector<std::string> args) { return dev_.Run(std::move(args)); }

  zrv::test::ScratchDevice dev_{"zrvdevice"};
};

// Every case below runs on a host device and on a Wine device: the same
// commands, the same output and exit codes. What a case reads from the host
// side (a folder of the root, the cards' records) it finds where the kind keeps it.
class DeviceTest : public zrv::test::EitherDeviceTest {
 protected:
  std::vector<std::string> Init(std::vector<std::string> more = {}) {
    std::vector<std::string> args = zrv::test::InitArgs(kind());
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // What `reg get` prints, line break and all.
  std::string Get(const std::string& key, const std::string& name) {
    return Run({"reg", "get", key, name}).out;
  }
  // The mounted folders, by name: "NAME" or "NAME TOTAL FREE".
  std::vector<std::string> Cards() {
    std::vector<std::string> out;
    if (wine()) {
      for (const std::string& line : dev_.Lines({"reg", "list", "HKLM\\Software\\ZrvDevice\\Cards"})) {
        std::size_t tab = line.find('\t'), last = line.rfind('\t');
        std::string data = line.substr(last + 1);
        out.push_back(line.substr(0, tab) + (data.empty() ? "" : " " + data));
      }
      return out;
    }
    zrv::host::Store* store = dev_.store();
    if (!store) return out;
    for (const auto& f : store->MountedFolders())
      out.push_back(f.name + (f.totalBytes ? " " + std::to_string(*f.totalBytes) + " " +
                                                  std::to_string(*f.freeBytes)
                                            : ""));
    return out;
  }

  const std::string& device_ = dev_.dir();
};
ZRV_BOTH_DEVICES(DeviceTest);

TEST_P(DeviceTest, InitMakesAFreshHandset) {
  RunResult r = Run(Init());
  ASSERT_EQ(r.code, 0) << r.err;
  // A Wine device takes seconds: each phase says so as it begins.
  if (wine()) {
    for (const char* phase : {"zrvdevice: making the Wine prefix", "zrvdevice: installing the tools",
                              "zrvdevice: writing a fresh handset's registry"})
      EXPECT_NE(r.err.find(phase), std::string::npos) << r.err;
  }
  for (const char* tool : {"zrvwatch.exe", "zrvcell.exe"}) {
    struct stat st;
    std::string path = root() + "/windows/" + tool;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;  // a copy, not a link
    // Wine runs a .exe whatever its mode; the host starts the file itself.
    if (!wine()) {
      EXPECT_TRUE(st.st_mode & S_IXUSR) << path;
    }
  }
  EXPECT_TRUE(fs::is_directory(root() + "/Storage Card"));
  EXPECT_EQ(r.out, std::string("a fresh ") + (wine() ? "Wine " : "") + "device at " + device_ + "\n");

  EXPECT_EQ(Run({"reg", "list", "HKCU\\SOFTWARE\\HTC\\Manila"}).out,
            "ZRV.State.CellMinimumTimeout\tREG_DWORD\t300\n"
            "ZRVI.ManilaState.HomeTabIsActive\tREG_DWORD\t1\n"
            "ZRVI.State.Start\tREG_DWORD\t1\n"
            "ZRVI.State.Timeout\tREG_DWORD\t45\n");
  struct Case {
    const char *key, *name, *value;
  } cases[] = {
      {"HKLM\\Drivers\\Display", "DispOn", "1\n"},
      {"HKLM\\System\\State\\Phone", "Active Call Count", "0\n"},
      {"HKLM\\System\\State\\Phone", "PSensorStatus", "0\n"},
      {"HKLM\\System\\State\\Connections\\Cellular", "Count", "0\n"},
      {"HKLM\\System\\State\\Battery", "Main", "0\n"},
      {"HKLM\\Software\\HTC\\Proximity", "ProximityDetectStatus", "0\n"},
      {"HKLM\\SOFTWARE\\OEM\\USB", "Cable_In", "0\n"},
      {"HKLM\\System\\CurrentControlSet\\Control\\Power", "ScreenPowerOff", "60\n"},
      {"HKLM\\System\\CurrentControlSet\\Control\\Power\\Timeouts", "BattSuspendTimeout", "300\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(c.key, c.name), c.value) << c.key << " " << c.name;
  EXPECT_EQ(Run({"reg", "list", "HKLM\\SOFTWARE\\Microsoft\\Clock\\0"}).out,
            "AlarmDays\tREG_BINARY\t1f\nAlarmTime\tREG_BINARY\ta401\n");
  EXPECT_EQ(Run({"get", "battery_percent"}).out, "80\n");
  EXPECT_EQ(Run({"get", "cell"}).out, "262,101,999\n");
  int tick = std::stoi(Run({"get", "tick"}).out);
  EXPECT_TRUE(tick >= 600000 && tick < 660000) << tick;

  // An existing device is kept unless forced; forced, it is new again.
  ASSERT_EQ(Run({"reg", "set", "HKCU\\SOFTWARE\\HTC\\Manila", "ZRVI.State.Start", "dword", "0"}).code, 0);
  EXPECT_NE(Run(Init()).code, 0);
  EXPECT_EQ(Get("HKCU\\SOFTWARE\\HTC\\Manila", "ZRVI.State.Start"), "0\n");
  ASSERT_EQ(Run(Init({"--force"})).code, 0);
  EXPECT_EQ(Get("HKCU\\SOFTWARE\\HTC\\Manila", "ZRVI.State.Start"), "1\n");
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_P(DeviceTest, RegRoundTrips) {
  ASSERT_TRUE(MakeFresh());
  struct Case {
    const char *type, *in, *out;
  } cases[] = {
      {"dword", "0", "0"},
      {"dword", "4294967295", "4294967295"},
      {"dword", "-1", "4294967295"},
      {"dword", "-120", "4294967176"},
      {"sz", "h\xc3\xa9llo w\xc3\xb6rld", "h\xc3\xa9llo w\xc3\xb6rld"},
      {"sz", "", ""},
      {"binary", "00FFab", "00ffab"},
      {"binary", "", ""},
  };
  for (const Case& c : cases) {
    RunResult set = Run({"reg", "set", "HKCU\\New\\Key", "V", c.type, c.in});
    ASSERT_EQ(set.code, 0) << c.type << " " << c.in << ": " << set.err;
    // Names match without regard to case, hives by either spelling.
    RunResult get = Run({"reg", "get", "HKEY_CURRENT_USER\\new\\KEY", "v"});
    EXPECT_EQ(get.code, 0);
    EXPECT_EQ(get.out, std::string(c.out) + "\n") << c.type << " " << c.in;
    EXPECT_EQ(Run({"reg", "list", "HKCU\\New\\Key"}).out,
              std::string("V\tREG_") + Upper(c.type) + "\t" + c.out + "\n");
  }
  EXPECT_EQ(Run({"reg", "del", "HKCU\\New\\Key", "V"}).code, 0);
  RunResult missing = Run({"reg", "get", "HKCU\\New\\Key", "V"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  missing = Run({"reg", "get", "HKCU\\No\\Such\\Key", "V"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(Run({"reg", "del", "HKCU\\New"}).code, 0);
  EXPECT_EQ(Run({"reg", "list", "HKCU\\New\\Key"}).code, 1);
}

TEST_P(DeviceTest, BadArgumentsLeaveTheDeviceAlone) {
  ASSERT_TRUE(MakeFresh());
  // The database with its WAL (a write lands in one of them) and the
  // registry as a registry file (a Wine device keeps it in the prefix).
  auto contents = [&] {
    return ReadFile(device_ + "/device.db") + ReadFile(device_ + "/device.db-wal") +
           Run({"reg", "export"}).out;
  };
  std::string before = contents();
  const std::vector<std::vector<std::string>> cases = {
      {"reg", "set", "HKCU\\K", "V", "dword", "4294967296"},
      {"reg", "set", "HKCU\\K", "V", "dword", "-2147483649"},
      {"reg", "set", "HKCU\\K", "V", "dword", "12x"},
      {"reg", "set", "HKCU\\K", "V", "dword", ""},
      {"reg", "set", "HKCU\\K", "V", "binary", "abc"},
      {"reg", "set", "HKCU\\K", "V", "binary", "zz"},
      {"reg", "set", "HKCU\\K", "V", "qword", "1"},
      {"reg", "set", "HKCU\\K", "V", "sz", "\xff\xfe"},
      {"reg", "set", "HKXX\\K", "V", "dword", "1"},
      {"reg", "set", "HKCU\\A\\\\B", "V", "dword", "1"},
      {"reg", "set", "HKCU\\\\A", "V", "dword", "1"},
      {"reg", "set", "HKCU\\K", "V", "dword"},
      {"reg", "del", "HKCU"},
      {"reg", "del", "HKLM\\No\\Such"},
      {"reg", "frob"},
      {"set", "clock", "2024-02-30 00:00:00"},
      {"set", "tick", "-1"},
      {"set", "battery_percent", "256"},
      {"set", "cell", "1,2,x"},
      {"set", "radio", "maybe"},
      {"set", "nonsense", "1"},
      {"get", "nonsense"},
      {"card", "add", "a/b"},
      {"card", "add", ".."},
      {"card", "add", "a\\b"},
      {"card", "add", "SD", "10", "20"},
      {"card", "add", "SD", "10"},
      {"card", "add", "SD", "ten", "5"},
      {"card", "remove", "NoSuchCard"},
      {"start", "AppRunAtTime", "--device", "elsewhere"},
      {"start", "--frob", "AppRunAtTime"},
      {"init"},
      {"frobnicate"},
      {"reg", "frob"},
      {"help", "frobnicate"},
  };
  for (const auto& args : cases) {
    RunResult r = Run(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_NE(r.code, 0) << shown;
    EXPECT_FALSE(r.err.empty()) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
  EXPECT_TRUE(contents() == before);
  EXPECT_FALSE(fs::exists(root() + "/SD"));
  EXPECT_FALSE(fs::exists(root() + "/a"));
  // A missing device is an error, not a new device.
  zrv::test::EndDevice(kind(), device_);
  fs::remove_all(device_);
  RunResult r = Run({"reg", "get", "HKCU\\K", "V"});
  EXPECT_NE(r.code, 0);
  EXPECT_FALSE(fs::exists(device_));
}

TEST_P(DeviceTest, FiguresAndCards) {
  ASSERT_TRUE(MakeFresh());
  ASSERT_EQ(Run({"set", "clock", "2024-02-29 23:59:50"}).code, 0);
  EXPECT_EQ(Run({"get", "clock"}).out.substr(0, 16), "2024-02-29 23:59");
  ASSERT_EQ(Run({"set", "battery_current", "-120"}).code, 0);
  EXPECT_EQ(Run({"get", "battery_current"}).out, "-120\n");

  ASSERT_EQ(Run({"card", "add", "SD Card", "1000", "400"}).code, 0);
  EXPECT_TRUE(fs::is_directory(root() + "/SD Card"));
  EXPECT_EQ(Cards(), (std::vector<std::string>{"SD Card 1000 400", "Storage Card"}));
  ASSERT_EQ(Run({"card", "remove", "Storage Card"}).code, 0);
  EXPECT_TRUE(fs::is_directory(root() + "/Storage Card"));  // a plain folder now
  EXPECT_EQ(Cards(), (std::vector<std::string>{"SD Card 1000 400"}));
  RunResult r = Run({"card", "remove", "Storage Card"});
  EXPECT_EQ(r.code, 1) << "a missing card is a missing thing";
  EXPECT_EQ(r.err, "zrvdevice: no card 'Storage Card'\n");
}

TEST_P(DeviceTest, StartRunsTheStateToolAndJournalsIt) {
  ASSERT_TRUE(MakeFresh());
  RunResult r = Run({"start", "AppRunAtTime"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string journal = Run({"journal"}).out;
  EXPECT_NE(journal.find(" start \\windows\\zrvwatch.exe \"AppRunAtTime\"\n"), std::string::npos)
      << journal;
  EXPECT_NE(journal.find(" exit \\windows\\zrvwatch.exe \"AppRunAtTime\" 0 ("), std::string::npos)
      << journal;
  // The tool saw the command line the system hands over.
  EXPECT_EQ(Get("HKCU\\SOFTWARE\\HTC\\Manila", "ZRVI.State.LastManilaOrTimedEvent"),
            "AppRunAtTime\n");
  // A time-out shorter than a second still waits and answers.
  r = Run({"wait", "--timeout", "100ms"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Removing the tool makes start an error, journalled too.
  fs::remove(root() + "/windows/zrvwatch.exe");
  EXPECT_NE(Run({"start"}).code, 0);
}

// What a newcomer types first: a typo, help, the version.
TEST_F(ZrvdeviceTest, TyposHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // in stdout (code 0) or stderr
  } cases[] = {
      {{"statr"}, 2, "unknown command 'statr'; did you mean 'start'?"},
      {{"jurnal"}, 2, "did you mean 'journal'?"},
      {{"reg", "lst", "HKCU"}, 2, "unknown reg command 'lst'; did you mean 'list'?"},
      {{"xyzzy"}, 2, "unknown command 'xyzzy'\n"},
      {{"--version"}, 0, "zrvdevice 1.0"},
      {{"help"}, 0, "Home tab and phone:"},
      {{"help", "reg", "set"}, 0, "Usage: zrvdevice reg set"},
      {{"play", "--help"}, 0, "--on-device"},
      {{"-v"}, 0, "zrvdevice 1.0"},
      {{"-V"}, 0, "zrvdevice 1.0"},
      {{"help", "reg"}, 0, "(no KEY: the whole registry)"},
      {{}, 2, "Registry:"},
      {{"reg"}, 2, "Usage: zrvdevice reg "},
      // Every parser's complaint: what was wrong, and the name meant.
      {{"watch", "--onc"}, 2, "zrvdevice: watch: unknown option '--onc'; did you mean '--once'?"},
      {{"--devcie", "x", "status"}, 2, "zrvdevice: unknown option '--devcie'; did you mean '--device'?"},
      {{"--device"}, 2, "zrvdevice: --device needs a folder"},
      {{"wait", "--timeout"}, 2, "zrvdevice: wait: --timeout needs a value"},
      {{"journal", "--last", "-1"}, 2, "zrvdevice: journal: --last: '-1' is not a number of 0 or more"},
      {{"card", "remove"}, 2, "zrvdevice: card remove: NAME is missing"},
      {{"reg", "get", "HKCU\\K", "V", "extra"}, 2, "zrvdevice: reg get: one argument too many: 'extra'"},
      {{"--color=sometimes", "status"}, 2, "'sometimes' is not auto, always or never"},
      {{"get", "batery_current"}, 2, "unknown figure 'batery_current'; did you mean 'battery_current'?"},
      {{"set", "batery_current", "1"}, 2, "did you mean 'battery_current'?"},
      // The registry editor's words.
      {{"reg", "query", "HKCU"}, 2, "unknown reg command 'query'; did you mean 'get' (one value) or 'list'?"},
      {{"reg", "add", "HKCU"}, 2, "did you mean 'set'?"},
      {{"reg", "delete", "HKCU"}, 2, "did you mean 'del'?"},
      // start's options stand before its command line.
      {{"start", "-x"}, 2, "zrvdevice: start: unknown option '-x'; a command line that begins with '-' goes after --"},
      {{"start", "AppRunAtTime", "--device", "elsewhere"}, 2, "'--device' stands in the command line"},
      {{"start", "--devce", "elsewhere"}, 2, "did you mean '--device'?"},
      {{"start", "--help"}, 0, "Usage: zrvdevice start"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    RunResult r = dev_.Run(c.args);
    EXPECT_EQ(r.code, c.code) << shown << r.err;
    EXPECT_NE((c.code ? r.err : r.out).find(c.out), std::string::npos) << shown << r.out << r.err;
    if (c.code && r.err.find("Usage:") == std::string::npos) {
      EXPECT_TRUE(r.err.starts_with("zrvdevice: ")) << shown << r.err;
    }
  }
  // A missing device is said once.
  RunResult r = dev_.Run({"journal"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.find("zrvdevice:"), r.err.rfind("zrvdevice:")) << r.err;
}

// What zrvdevice writes to a terminal, both streams, as the terminal shows it.
std::string OnATerminal(const std::vector<std::string>& args, const char* noColor) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return "(no terminal)";
  if (pid == 0) {
    if (noColor) setenv("NO_COLOR", noColor, 1);
    else unsetenv("NO_COLOR");
    setenv("TERM", "xterm", 1);
    std::string bin = std::string(ZRV_BIN_DIR) + "/zrvdevice";
    std::vector<char*> argv = {bin.data()};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  std::string screen;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(master, buf, sizeof buf)) > 0) screen.append(buf, static_cast<std::size_t>(n));
  int status;
  waitpid(pid, &status, 0);
  close(master);
  return screen;
}

// Colour on a terminal only: NO_COLOR and --color=never turn it off,
// --color=always turns it on in a pipe too.
TEST_F(ZrvdeviceTest, ColourOnATerminalOnly) {
  const std::string red = "\033[31mzrvdevice:\033[0m unknown command 'statr'";
  EXPECT_NE(OnATerminal({"statr"}, nullptr).find(red), std::string::npos);
  EXPECT_EQ(OnATerminal({"statr"}, "1").find('\033'), std::string::npos);
  EXPECT_EQ(OnATerminal({"--color=never", "statr"}, nullptr).find('\033'), std::string::npos);
  EXPECT_NE(OnATerminal({"--color", "always", "statr"}, "1").find(red), std::string::npos);
  EXPECT_EQ(Run({"statr"}).err.find('\033'), std::string::npos) << "none when piped";
  EXPECT_NE(Run({"--color=always", "statr"}).err.find(red), std::string::npos);
}

// Every help, of zrvdevice and of each command, fits an 80-column terminal.
TEST_F(ZrvdeviceTest, HelpFitsEightyColumns) {
  std::vector<std::vector<std::string>> helps = {{"help"}};
  std::string top = Run({"help"}).out;
  std::istringstream lines(top);
  std::string line;
  while (std::getline(lines, line)) {
    // "  NAME   summary": a command of the list.
    if (line.size() > 2 && line[0] == ' ' && line[1] == ' ' && line[2] != ' ' && line[2] != '-')
      helps.push_back({"help", line.substr(2, line.find(' ', 2) - 2)});
  }
  helps.push_back({"help", "reg", "set"});
  helps.push_back({"help", "card", "add"});
  ASSERT_GT(helps.size(), 20u) << top;
  for (const auto& h : helps) {
    RunResult r = Run(h);
    EXPECT_EQ(r.code, 0) << h.back() << r.err;
    std::istringstream out(r.out);
    while (std::getline(out, line)) EXPECT_LE(line.size(), 80u) << h.back() << ": " << line;
  }
}

// --device before the command or after it.
TEST_P(DeviceTest, DeviceFlagAfterTheCommand) {
  zrv::test::ScratchDir other("other");
  std::string elsewhere = other.path() + "/phone";
  RunResult r = Run(Init({"--device", elsewhere}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(elsewhere + "/device.db"));
  EXPECT_FALSE(fs::exists(device_ + "/device.db"));
  r = Run({"reg", "get", "HKCU\\SOFTWARE\\HTC\\Manila", "ZRVI.State.Timeout", "--device", elsewhere});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "45\n");
  // start takes it before its command line, and acts on that device only.
  r = Run({"start", "--device", elsewhere, "--", "AppRunAtTime"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = Run({"journal", "--device", elsewhere});
  EXPECT_NE(r.out.find(" start \\windows\\zrvwatch.exe \"AppRunAtTime\"\n"), std::string::npos) << r.out;
  zrv::test::EndDevice(kind(), elsewhere);
}

// The lists for scripts: --json is valid JSON of what the lines show, and
// the journal's selections pick what they say.
TEST_P(DeviceTest, ListsForScripts) {
  ASSERT_TRUE(MakeFresh());
  ASSERT_EQ(Run({"set", "clock", "2026-03-02 06:00:00"}).code, 0);
  ASSERT_EQ(Run({"start", "AppRunAtTime"}).code, 0);

  nlohmann::json n = nlohmann::json::parse(Run({"notifications", "--json"}).out);
  ASSERT_EQ(n.size(), 5u);
  EXPECT_EQ(n[0]["name"], "zrvwatchBattnotify");
  EXPECT_EQ(n[0]["key"], "HKLM\\System\\State\\Battery");
  EXPECT_EQ(n[0]["value"], "Main");
  EXPECT_EQ(n[0]["app"], "\\windows\\zrvwatch.exe");
  nlohmann::json t = nlohmann::json::parse(Run({"timers", "--json"}).out);
  EXPECT_EQ(t["timed_starts"].size(), 1u);
  EXPECT_EQ(t["event_starts"][0]["event"], 11);
  nlohmann::json f = nlohmann::json::parse(Run({"get", "--json"}).out);
  EXPECT_EQ(f["battery_current"], -120);
  EXPECT_EQ(f["cell"], "262,101,999");
  EXPECT_EQ(nlohmann::json::parse(Run({"get", "radio", "--json"}).out),
            nlohmann::json({{"radio", "present"}}));

  std::vector<std::string> all = dev_.Lines({"journal"});
  ASSERT_EQ(all.size(), 2u);
  // YYYY-MM-DD HH:MM:SS.mmm TEXT
  EXPECT_EQ(all[0].substr(0, 17), "2026-03-02 06:00:");
  EXPECT_EQ(all[0][19], '.');
  EXPECT_EQ(all[0].substr(23, 7), " start ");
  nlohmann::json j = nlohmann::json::parse(Run({"journal", "--json"}).out);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1]["text"].get<std::string>().substr(0, 5), "exit ");
  struct Case {
    std::vector<std::string> args;
    std::size_t lines;
  } cases[] = {
      {{"journal", "--last", "1"}, 1},
      {{"journal", "-n", "0"}, 0},
      {{"journal", "--since", "2026-03-02 05:59:59"}, 2},
      {{"journal", "--since", "2026-03-02 07:00:00.000"}, 0},
      {{"journal", "--since", "05:59"}, 2},
      {{"journal", "--since", "1h"}, 2},
      {{"journal", "--since", "2026-03-02 05:00:00", "--last", "1"}, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dev_.Lines(c.args).size(), c.lines) << c.args[1] << " " << c.args[2];
  // The state tool's logs, oldest first, each under its file's device path.
  ASSERT_EQ(Run({"reg", "set", "HKCU\\SOFTWARE\\HTC\\Manila", "ZRVI.State.Logging", "dword", "1"}).code, 0);
  ASSERT_EQ(Run({"start", "first"}).code, 0);
  ASSERT_EQ(Run({"start", "second"}).code, 0);
  std::string log = Run({"log"}).out;
  std::size_t first = log.find("==> \\Storage Card\\zrvwatchLOG\\log.");
  std::size_t second = log.find("==> \\Storage Card\\zrvwatchLOG\\log.", first + 1);
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(log.find("first\n"), second) << log;
  EXPECT_GT(log.find("second\n"), second) << log;
  // --follow: what comes later, as it comes, one JSON object a line.
  zrv::test::ScratchDevice::Running follow = dev_.Spawn({"journal", "--follow", "--json", "--last", "0"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(Run({"resume"}).code, 0);
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = ReadFile(follow.outPath).find("\"text\":\"resume\"}\n") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen) << ReadFile(follow.outPath);
  RunResult held = Run(Init({"--force"}));
  EXPECT_EQ(held.code, 2);
  EXPECT_NE(held.err.find("a watch (pid " + std::to_string(follow.pid)), std::string::npos) << held.err;
  kill(follow.pid, SIGTERM);
  EXPECT_EQ(zrv::test::ScratchDevice::Wait(follow).code, 0);
  for (const char* bad : {"yesterday", "25:00", "2026-03-02 06:00:00.5"}) {
    RunResult r = Run({"journal", "--since", bad});
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_NE(r.err.find("bad --since"), std::string::npos) << bad;
  }
}

// watch in a terminal: its clock runs, every frame fits the terminal, and a
// resize redraws it at the new size.
TEST_P(DeviceTest, WatchFitsItsTerminal) {
  ASSERT_TRUE(MakeFresh());
  ASSERT_EQ(Run({"start", "AppRunAtTime"}).code, 0);
  int master = -1;
  winsize small{8, 40, 0, 0};
  pid_t pid = forkpty(&master, nullptr, nullptr, &small);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string bin = std::string(ZRV_BIN_DIR) + "/zrvdevice";
    execl(bin.c_str(), bin.c_str(), "--device", device_.c_str(), "watch", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  auto read = [&](int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) screen.append(buf, static_cast<std::size_t>(n));
    }
  };
  read(2300);
  winsize wide{12, 60, 0, 0};
  ioctl(master, TIOCSWINSZ, &wide);  // the kernel sends SIGWINCH
  std::size_t resizedAt = screen.size();
  read(600);
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Frames begin with "clear"; the first line of each is the clock.
  std::vector<std::vector<std::string>> frames;
  std::size_t at = 0;
  std::vector<bool> afterResize;
  while ((at = screen.find("\x1b[H\x1b[2J", at)) != std::string::npos) {
    at += 7;
    std::size_t end = std::min(screen.find("\x1b[H", at), screen.size());
    std::vector<std::string> lines;
    std::istringstream in(screen.substr(at, end - at));
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
    frames.push_back(lines);
    afterResize.push_back(at > resizedAt);
  }
  ASSERT_GE(frames.size(), 3u) << screen;
  std::set<std::string> clocks;
  std::size_t widest = 0;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    std::size_t columns = afterResize[f] ? 60 : 40, rows = afterResize[f] ? 12 : 8;
    EXPECT_LE(frames[f].size(), rows - 1);
    for (const std::string& l : frames[f]) {
      EXPECT_LE(l.size(), columns) << l;
      if (afterResize[f]) widest = std::max(widest, l.size());
    }
    clocks.insert(frames[f][0].substr(0, 8));
  }
  EXPECT_GE(clocks.size(), 2u) << "the clock runs";
  EXPECT_GT(widest, 40u) << "redrawn at the new size";
}

}  // namespace

namespace {

// wait holds while a program of the device runs, whichever system started it.
TEST_P(DeviceTest, WaitOutlastsARunningTool) {
  ASSERT_TRUE(MakeFresh());
  // The device warm first: two commands that find a Wine device's server
  // down at once can fail to start the tool (seen once; not yet understood).
  ASSERT_EQ(Run({"status"}).code, 0);
  zrv::test::ScratchDevice::Running start = dev_.Spawn({"start", "AppRunAtTime"});
  // start journals the start before the program runs.
  for (int i = 0; i < 250 && dev_.Journal().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  RunResult r = Run({"wait", "--timeout", "60s"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> journal = dev_.Journal();
  ASSERT_EQ(journal.size(), 2u) << "the tool still ran when wait ended";
  EXPECT_TRUE(journal[1].starts_with("exit \\windows\\zrvwatch.exe \"AppRunAtTime\" 0 (")) << journal[1];
  EXPECT_EQ(zrv::test::ScratchDevice::Wait(start).code, 0);
}

}  // namespace
