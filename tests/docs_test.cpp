// The README's and docs/'s command blocks, taken from the files themselves and
// run as written, in one shell per file, on devices of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/posix/device_dir.h"
#include "shared/posix/store.h"
#include "tests/host_device.h"

namespace {

namespace fs = std::filesystem;
using zrv::test::ReadFile;

struct Block {
  int line = 0;  // of the opening fence
  std::string lang, text;
};

std::vector<Block> Blocks(const std::string& path) {
  std::ifstream in(path);
  std::vector<Block> out;
  std::string line;
  bool inside = false;
  for (int n = 1; std::getline(in, line); ++n) {
    if (!line.starts_with("```")) {
      if (inside) out.back().text += line + "\n";
      continue;
    }
    if (!inside) out.push_back({n, line.substr(3), ""});
    inside = !inside;
  }
  return out;
}

std::string Source(const std::string& name) { return std::string(ZRV_SOURCE_DIR) + "/" + name; }

std::vector<std::string> Documents() {
  std::vector<std::string> docs = {"README.md"};
  for (const auto& e : fs::directory_iterator(Source("docs")))
    if (e.path().extension() == ".md") docs.push_back("docs/" + e.path().filename().string());
  std::sort(docs.begin() + 1, docs.end());
  return docs;
}

struct Shell {
  int code = -1;
  std::string out;
};

// The script under bash -e in a folder laid out as the repository's
// (build/bin, build/win32, device/, shared/, tools/), with TMPDIR and HOME inside it and no ZRV_DEVICE; the
// whole process group is ended afterwards, so nothing it started stays.
Shell RunScript(const std::string& folder, const std::string& script) {
  fs::create_directories(folder + "/build");
  fs::create_symlink(ZRV_BIN_DIR, folder + "/build/bin");
  fs::create_symlink(Source("device"), folder + "/device");
  // The Windows programs and the prefix maker, for the Wine blocks.
  fs::create_symlink(fs::path(ZRV_BIN_DIR).parent_path() / "win32", folder + "/build/win32");
  fs::create_symlink(Source("shared"), folder + "/shared");
  fs::create_symlink(Source("tools"), folder + "/tools");
  std::string file = folder + "/script.sh", outPath = folder + "/out";
  std::ofstream(file) << "set -e\n" << script;
  std::vector<std::string> env = {"TMPDIR=" + folder, "HOME=" + folder};
  for (char** e = environ; *e; ++e) {
    std::string_view v = *e;
    if (!v.starts_with("ZRV_DEVICE=") && !v.starts_with("TMPDIR=") && !v.starts_with("HOME=") &&
        !v.starts_with("XDG_STATE_HOME="))
      env.emplace_back(v);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bash = "/bin/bash";
  std::vector<char*> argv = {bash.data(), file.data(), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || chdir(folder.c_str()) != 0 || dup2(o, 1) < 0 || dup2(o, 2) < 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  Shell r;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.out = "(killed after 90 s)\n";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);  // what the script left running
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  r.out += ReadFile(outPath);
  return r;
}

// Shell blocks are run; the others show output or file text and say so, except
// the README's set-up block, which is the build this test runs in.
TEST(DocsTest, EveryBlockIsRunOrMarkedAsText) {
  for (const std::string& doc : Documents()) {
    for (const Block& b : Blocks(Source(doc))) {
      bool setUp = doc == "README.md" && b.lang.empty() && b.text.starts_with("make demo");
      EXPECT_TRUE(b.lang == "sh" || b.lang == "text" || setUp)
          << doc << ":" << b.line << ": a block is sh (run by this test) or text";
    }
  }
}

TEST(DocsTest, TheReadmeWorksAsWritten) {
  std::string script;
  for (const Block& b : Blocks(Source("README.md")))
    if (b.lang == "sh") script += b.text;
  ASSERT_NE(script.find("zrvdevice run &"), std::string::npos);
  zrv::test::ScratchDir scratch("readme");
  Shell r = RunScript(scratch.path(), script + "echo \"device: $ZRV_DEVICE\"\n");
  ASSERT_EQ(r.code, 0) << r.out;

  // What the blocks' comments promise.
  for (const char* promise : {
           "a fresh device at ",                                          // init
           "ZRVI.State.Version\tREG_SZ\t1.08f\n",                             // what it published
           "zrvwatchDispnotify\tHKLM\\Drivers\\Display\tDispOn\t",        // notifications
           "  start \\windows\\zrvwatch.exe \"AppRunAtTime\"  (timed start)\n",  // advance fires it
           "  start \\windows\\zrvwatch.exe \"zrvwatchDispnotify\"  (the display changed)\n",
           "  start \\windows\\zrvwatch.exe \"AppRunAfterWakeup\"  (wake-up)\n",
           "service       running (pid ",                                 // status
           "next start    ",
           "notifications set and END\n",                                 // the log's end
           "Display     off, unpowered\n",                                // the tab's view
           " expectation(s) held, 0 failed\n",                            // play
       })
    EXPECT_NE(r.out.find(promise), std::string::npos) << promise << "\n" << r.out;

  std::size_t at = r.out.rfind("device: ");
  ASSERT_NE(at, std::string::npos);
  std::string device = r.out.substr(at + 8, r.out.find('\n', at) - at - 8);
  EXPECT_TRUE(device.starts_with(scratch.path())) << device;
  std::string error;
  auto store = zrv::host::Store::Open(zrv::host::DatabasePath(device), &error);
  ASSERT_TRUE(store) << error;
  int starts = 0, exits = 0, timed = 0;
  for (const zrv::host::JournalEntry& j : store->Journal()) {
    starts += j.text.starts_with("start ");
    exits += j.text.starts_with("exit ");
    timed += j.text == "start \\windows\\zrvwatch.exe \"AppRunAtTime\"";
  }
  EXPECT_EQ(starts, exits) << "every start ended before the service stopped";
  EXPECT_GE(timed, 2) << "the start by hand and the one the service fired";
}

TEST(DocsTest, TheDocsWorkAsWritten) {
  int run = 0;
  for (const std::string& doc : Documents()) {
    if (doc == "README.md") continue;
    std::string script;
    for (const Block& b : Blocks(Source(doc)))
      if (b.lang == "sh") script += b.text;
    if (script.empty()) continue;
    SCOPED_TRACE(doc);
    zrv::test::ScratchDir scratch("docs");
    Shell r = RunScript(scratch.path(), script);
    EXPECT_EQ(r.code, 0) << r.out;
    ++run;
  }
  EXPECT_GT(run, 0);
}

// Each shell block says, in the paragraph before it, after which command it
// runs: `make demo` builds zrvdevice and the tools only, so a block that
// needs the Windows build or the build's other programs names `make`.
TEST(DocsTest, EveryBlockNamesTheBuildItNeeds) {
  for (const std::string& doc : Documents()) {
    std::string text = ReadFile(Source(doc));
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    for (const Block& b : Blocks(Source(doc))) {
      if (b.lang != "sh") continue;
      // The paragraph before the fence.
      int at = b.line - 2;  // 0-based line before the fence
      while (at >= 0 && lines[at].empty()) --at;
      std::string para;
      for (; at >= 0 && !lines[at].empty() && !lines[at].starts_with("```"); --at)
        para = lines[at] + " " + para;
      bool demo = para.find("fter `make demo`") != std::string::npos;
      bool make = para.find("fter `make`") != std::string::npos;
      EXPECT_TRUE(demo || make) << doc << ":" << b.line << ": names no build: " << para;
      bool whole = b.text.find("build/win32") != std::string::npos ||
                   b.text.find("zrv_wine_registry") != std::string::npos ||
                   b.text.find("--wine") != std::string::npos ||
                   b.text.find("make-prefix") != std::string::npos;
      if (whole) {
        EXPECT_TRUE(make) << doc << ":" << b.line << ": needs `make`, not `make demo`";
      }
    }
  }
  // What `make demo` builds.
  std::string makefile = ReadFile(Source("Makefile"));
  EXPECT_NE(makefile.find("--target zrvdevice"), std::string::npos);
}

// The rows of the table under `heading` in a document: the cells of each.
std::vector<std::vector<std::string>> TableUnder(const std::string& text, const std::string& heading) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text.substr(std::min(text.find(heading), text.size())));
  std::string line;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (!line.starts_with("|")) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    if (line.starts_with("|---") || line.starts_with("| command")) continue;
    std::vector<std::string> cells;
    std::size_t from = 1;
    for (std::size_t bar; (bar = line.find(" | ", from)) != std::string::npos; from = bar + 3)
      cells.push_back(line.substr(from, bar - from));
    cells.push_back(line.substr(from, line.rfind(" |") - from));
    for (std::string& c : cells) c = c.substr(c.find_first_not_of(' '));
    rows.push_back(cells);
  }
  return rows;
}

// Every command's exit codes as docs/zrvdevice.md's table lists them: each
// code a row lists is seen from a run of the command (or, for the few that
// need a damaged store, a signal or a long play, in the test named below),
// no run exits with a code its row does not list, and every command of
// `zrvdevice help` has its row.
TEST(DocsTest, EveryCommandExitsAsItsRowSays) {
  zrv::test::ScratchDevice dev("codes");
  std::string scn = dev.scratch() + "/ok.scn", bad = dev.scratch() + "/bad.scn",
              failing = dev.scratch() + "/failing.scn", reg = dev.scratch() + "/wrong.reg",
              exported = dev.scratch() + "/exported.reg";
  std::ofstream(scn) << "tab show\n";
  std::ofstream(bad) << "dispaly off\n";
  std::ofstream(failing) << "expect HKCU\\SOFTWARE\\HTC\\Manila ZRVI.State.Timeout 46\n";
  std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\K]\n\"V\"=nonsense\n";
  const std::string k = "HKCU\\SOFTWARE\\HTC\\Manila";
  struct Case {
    std::string command;  // as its row names it
    int code;
    std::vector<std::string> args;
  };
  // In order: each case runs on the device the ones before it left.
  const std::vector<Case> cases = {
      {"status", 2, {"status"}},  // no device yet
      {"shutdown", 2, {"shutdown"}},
      {"journal", 2, {"journal"}},
      {"check", 2, {"check"}},
      {"watch", 2, {"watch", "--once"}},
      {"init", 0, {"init"}},
      {"init", 2, {"init"}},
      {"shutdown", 0, {"shutdown"}},
      {"status", 0, {"status"}},
      {"check", 0, {"check"}},
      {"recover", 0, {"recover"}},  // sound: nothing to do
      {"recover", 2, {"recover", "--frob"}},
      {"set", 0, {"set", "battery_percent", "50"}},
      {"set", 2, {"set", "battery_percent", "500"}},
      {"get", 0, {"get", "battery_percent"}},
      {"get", 2, {"get", "batery_percent"}},
      {"card add", 0, {"card", "add", "SD"}},
      {"card add", 2, {"card", "add", "a/b"}},
      {"card remove", 0, {"card", "remove", "SD"}},
      {"card remove", 1, {"card", "remove", "SD"}},
      {"card remove", 2, {"card", "remove", ".."}},
      {"reg set", 0, {"reg", "set", k, "V", "dword", "1"}},
      {"reg set", 2, {"reg", "set", k, "V", "qword", "1"}},
      {"reg get", 0, {"reg", "get", k, "V"}},
      {"reg get", 1, {"reg", "get", k, "Nope"}},
      {"reg get", 2, {"reg", "get", "HKXX\\K", "V"}},
      {"reg del", 0, {"reg", "del", k, "V"}},
      {"reg del", 1, {"reg", "del", k, "V"}},
      {"reg del", 2, {"reg", "del", "HKCU"}},
      {"reg list", 0, {"reg", "list", k}},
      {"reg list", 1, {"reg", "list", "HKCU\\Nope"}},
      {"reg list", 2, {"reg", "list", "HKXX"}},
      {"reg export", 0, {"reg", "export", k, exported}},
      {"reg export", 1, {"reg", "export", "HKCU\\Nope"}},
      {"reg export", 2, {"reg", "export", k, dev.scratch() + "/no/such/folder/f.reg"}},
      {"reg import", 0, {"reg", "import", exported}},
      {"reg import", 2, {"reg", "import", reg}},
      {"run", 2, {"run", "--timeout", "soon"}},
      {"start", 0, {"start", "AppRunAtTime"}},
      {"start", 2, {"start", "AppRunAtTime", "--device", "elsewhere"}},
      {"wait", 0, {"wait", "--timeout", "10s"}},
      {"wait", 2, {"wait", "--timeout", "soon"}},
      {"tab", 0, {"tab", "show"}},
      {"tab", 2, {"tab", "frob"}},
      {"display", 0, {"display", "on"}},
      {"display", 2, {"display", "dim"}},
      {"call", 0, {"call", "in"}},
      {"call", 0, {"call", "end"}},
      {"call", 2, {"call", "frob"}},
      {"power", 0, {"power", "ac"}},
      {"power", 2, {"power", "solar"}},
      {"data", 0, {"data", "1"}},
      {"data", 2, {"data", "many"}},
      {"resume", 0, {"resume"}},
      {"resume", 2, {"resume", "now"}},
      {"advance", 2, {"advance", "soon"}},
      {"play", 0, {"play", scn}},
      {"play", 1, {"play", failing}},
      {"play", 2, {"play", bad}},
      {"demo", 2, {"demo", "--frob"}},
      {"watch", 0, {"watch", "--once"}},
      {"console", 2, {"console", "--port", "many"}},
      {"journal", 0, {"journal"}},
      {"log", 0, {"log"}},
      {"log", 2, {"log", "--frob"}},
      {"notifications", 0, {"notifications"}},
      {"notifications", 2, {"notifications", "--frob"}},
      {"timers", 0, {"timers"}},
      {"timers", 2, {"timers", "--frob"}},
      {"help", 0, {"help", "reg"}},
      {"help", 2, {"help", "frob"}},
      {"advance", 0, {"advance", "2h"}},
      {"wait", 1, {"wait", "--timeout", "100ms"}},  // a timed start is due, no service
  };
  std::string doc = ReadFile(Source("docs/zrvdevice.md"));
  std::vector<std::vector<std::string>> rows = TableUnder(doc, "### Exit codes by command");
  ASSERT_GT(rows.size(), 20u);
  // Row: the commands it names (`a`, `b`) and the codes its parts begin with.
  std::map<std::string, std::set<int>> documented;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 2u) << row[0];
    std::set<int> codes;
    std::istringstream parts(row[1]);
    for (std::string part; std::getline(parts, part, ';');) {
      part = part.substr(part.find_first_not_of(' '));
      if (!part.empty() && part[0] >= '0' && part[0] <= '9') codes.insert(part[0] - '0');
    }
    for (std::size_t at = row[0].find('`'); at != std::string::npos; at = row[0].find('`', at + 1)) {
      std::size_t end = row[0].find('`', at + 1);
      documented[row[0].substr(at + 1, end - at - 1)] = codes;
      at = end;
    }
  }
  std::map<std::string, std::set<int>> seen;
  for (const Case& c : cases) {
    zrv::test::RunResult r = dev.Run(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.code, c.code) << shown << r.err;
    EXPECT_TRUE(documented.count(c.command)) << c.command << " has no row";
    EXPECT_TRUE(documented[c.command].count(c.code))
        << shown << "exits " << c.code << ", which its row does not list";
    seen[c.command].insert(c.code);
  }
  // Codes no run here shows, each shown by the test named.
  const std::map<std::string, std::set<int>> elsewhere = {
      {"check", {1}},              // faults_test: a damaged store
      {"run", {0}},                // service_test: ended by a signal
      {"demo", {0, 1}},            // timeline_test: the demo's morning; 1 as play's
      {"console", {0}},            // console_test
  };
  for (const auto& [command, codes] : documented)
    for (int code : codes)
      EXPECT_TRUE(seen[command].count(code) ||
                  (elsewhere.count(command) && elsewhere.at(command).count(code)))
          << command << " exits " << code << " as its row says: no case shows it";
  // Every command has its row.
  std::string help = dev.Run({"help"}).out;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 2 && line[0] == ' ' && line[1] == ' ' && line[2] != ' ' && line[2] != '-') {
      std::string command = line.substr(2, line.find(' ', 2) - 2);
      bool rowed = documented.count(command) > 0;
      for (const auto& [name, codes] : documented) rowed = rowed || name.starts_with(command + " ");
      EXPECT_TRUE(rowed) << command << " has no row";
    }
  }
}

// docs/ and the README link only to files of the repository.
TEST(DocsTest, LinksStayInTheRepository) {
  for (const std::string& doc : Documents()) {
    std::string text = ReadFile(Source(doc));
    fs::path base = fs::path(Source(doc)).parent_path();
    for (std::size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 2)) {
      std::string target = text.substr(at + 2, text.find(')', at) - at - 2);
      if (target.starts_with("http") || target.starts_with("#")) continue;
      target = target.substr(0, target.find('#'));
      EXPECT_TRUE(!target.empty() && fs::exists(base / target)) << doc << " links to " << target;
    }
  }
}

}  // namespace
