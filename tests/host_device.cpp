/*
 * Runs device programs as child processes for the tests and hands back their output and exit code.
 * Spawn or SpawnTool builds a command line, SpawnArgv starts it with stdout and stderr sent to
 * numbered files in the scratch folder, and Wait reads those files once the child has ended. Get
 * and Lines run such a command and reshape what it printed. The store and journal are instead read
 * in the test's own process, so the device must have been made before they are used.
 */
#include "tests/host_device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shared/posix/device_dir.h"
#include "shared/posix/store.h"

extern char** environ;

namespace zrv::test {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

ScratchDir::ScratchDir(std::string_view label) {
  std::string pattern = ::testing::TempDir() + "zrv-" + std::string(label) + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "no scratch folder " << pattern;
    return;
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

ScratchDevice::ScratchDevice(std::string_view label)
    : scratch_(label), dir_(scratch_.path() + "/device") {}

// Defined here because the unique_ptr needs the complete Store, which the header only declares.
ScratchDevice::~ScratchDevice() = default;

ScratchDevice::Running ScratchDevice::Spawn(std::vector<std::string> args) {
  args.insert(args.begin(), {std::string(ZRV_BIN_DIR) + "/zrvdevice", "--device", dir_});
  return SpawnArgv(std::move(args), false);
}

ScratchDevice::Running ScratchDevice::SpawnTool(const std::string& program,
                                                std::vector<std::string> args) {
  args.insert(args.begin(), dir_ + "/root/windows/" + program);
  return SpawnArgv(std::move(args), true);
}

ScratchDevice::Running ScratchDevice::SpawnArgv(std::vector<std::string> args, bool withDevice) {
  // The wrapper goes in front of the program, so argv[0] may be a bare name that execvpe looks up
  // in PATH.
  args.insert(args.begin(), wrapper.begin(), wrapper.end());
  std::string deviceVar = "ZRV_DEVICE=" + std::filesystem::absolute(dir_).string();
  std::string base = scratch() + "/run" + std::to_string(++runs_);
  Running run{-1, base + ".out", base + ".err"};
  // Everything the child needs is made before the fork.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 11) != "ZRV_DEVICE=") envp.push_back(*e);
  if (withDevice) envp.push_back(deviceVar.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(run.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(run.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit keeps the child from running the test's exit handlers or flushing its copied buffers;
    // 126 means no redirection, 127 no exec.
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  run.pid = pid;
  return run;
}

RunResult ScratchDevice::Wait(const Running& run) {
  RunResult r;
  if (run.pid <= 0) return r;
  int status = 0;
  // A child ended by a signal keeps code -1, but its output is still read below.
  if (::waitpid(run.pid, &status, 0) == run.pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  r.out = ReadFile(run.outPath);
  r.err = ReadFile(run.errPath);
  return r;
}

std::string ScratchDevice::Get(const std::string& key, const std::string& name) {
  std::string out = Run({"reg", "get", key, name}).out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::string> ScratchDevice::Lines(std::vector<std::string> args) {
  std::istringstream in(Run(std::move(args)).out);
  std::vector<std::string> lines;
  // A final line break adds no empty entry: "a\nb\n" gives two lines, and no output gives none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

host::Store* ScratchDevice::store() {
  if (!store_) {
    std::string error;
    store_ = host::Store::Open(host::DatabasePath(dir_), &error);
    if (!store_) ADD_FAILURE() << "device store: " << error;
  }
  return store_.get();
}

std::vector<std::string> JournalTexts(host::Store& store) {
  std::vector<std::string> lines;
  for (const auto& e : store.Journal()) lines.push_back(e.text);
  return lines;
}

bool ServiceHolds(const std::string& device) {
  int fd = ::open((device + "/service.lock").c_str(), O_RDWR | O_CLOEXEC);
  // A record lock, the kind the service takes.
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  // F_GETLK reports only locks of other processes, and sets l_type to F_UNLCK when nothing
  // conflicts.
  bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  if (fd >= 0) ::close(fd);
  return held;
}

std::vector<std::string> ScratchDevice::Journal() {
  auto* s = store();
  return s ? JournalTexts(*s) : std::vector<std::string>{};
}

}  // namespace zrv::test
