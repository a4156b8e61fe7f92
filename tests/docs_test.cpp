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
