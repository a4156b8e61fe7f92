#include "shared/posix/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shared/posix/device_dir.h"
#include "shared/posix/host_process.h"

extern char** environ;

namespace zrv::host {

namespace {

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return path;
  return std::string(buf) + "/" + path;
}

// What a child of the device is started with: the environment as it is, with
// ZRV_DEVICE naming this device, and the program with its command line as its
// one argument. Made whole before any fork; it points into itself, so it
// stays where it was made.
struct ChildStart {
  ChildStart(const std::string& device, const std::string& hostPath, std::string_view commandLine)
      : deviceVar("ZRV_DEVICE=" + Absolute(device)), program(hostPath), line(commandLine) {
    for (char** e = environ; e && *e; ++e)
      if (std::strncmp(*e, "ZRV_DEVICE=", 11) != 0) env.push_back(*e);
    env.push_back(deviceVar.data());
    env.push_back(nullptr);
    argv.push_back(program.data());
    if (!line.empty()) argv.push_back(line.data());
    argv.push_back(nullptr);
  }
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;

  std::string deviceVar, program, line;
  std::vector<char*> env, argv;
};

}  // namespace

bool SpawnProgram(const std::string& device, const std::string& hostPath,
                  std::string_view commandLine, Spawned* out, std::string* error) {
  ChildStart child(device, hostPath, commandLine);

  // A process group of its own: the phone's programs are not jobs of the
  // terminal that started zrvdevice, so a Ctrl-C there leaves a start to finish.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, child.program.c_str(), nullptr, &attr, child.argv.data(),
                       child.env.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *error = hostPath + ": " + std::strerror(rc);
    return false;
  }
  out->pid = pid;
  // The child is not reaped before WaitExit, so its pid cannot be reused here.
  out->pidfd = PidfdOpen(pid);
  // Entered at once, so a census right after the start counts it, whatever
  // the program is.
  RegisterProcess(ProcessesPath(device), pid, child.program);
  return true;
}

namespace {

// "p" and the pid: a mark is made before its claim has an id.
constexpr char kMarkPrefix[] = "/p";

// Forks a child that waits on a pipe before it runs `path`. It keeps none of
// the parent's descriptors but that pipe (and 0-2, on /dev/null when `quiet`):
// a child of a killed service, still waiting, would otherwise keep the
// service's lock and any sibling's pipe open.
bool ForkHeld(const char* path, char* const* argv, char* const* env, bool quiet,
              const std::string& marks, HeldChild* out, std::string* error) {
  // The mark's name is the child's pid, written in by the child itself.
  std::string mark = marks + kMarkPrefix + std::string(12, '\0');
  const std::size_t digits = marks.size() + sizeof kMarkPrefix - 1;
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("cannot fork: ") + std::strerror(errno);
    ::close(go[0]);
    ::close(go[1]);
    return false;
  }
  if (pid == 0) {
    ::setpgid(0, 0);  // a process group of its own, as SpawnProgram gives
    if (quiet) {
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      for (int fd = 0; null >= 0 && fd <= 2; ++fd) ::dup2(null, fd);
    }
    int wait = ::dup2(go[0], 3) == 3 ? 3 : go[0];
    if (wait == 3) ::close_range(4, ~0U, 0);
    char c = 0;
    ssize_t n;
    do {
      n = ::read(wait, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
      char text[12];
      int len = 0;
      for (unsigned long pid = static_cast<unsigned long>(::getpid()); pid; pid /= 10)
        text[len++] = static_cast<char>('0' + pid % 10);
      for (int i = 0; i < len; ++i) mark[digits + i] = text[len - 1 - i];
      int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      ::_exit(127);
    }
    ::close(wait);
    ::execve(path, argv, env);
    ::_exit(127);
  }
  ::close(go[0]);
  out->go = go[1];
  out->spawned.pid = pid;
  out->spawned.pidfd = PidfdOpen(pid);
  return true;
}

}  // namespace

std::string UnstartedMark(const std::string& marks, pid_t pid) {
  return marks + kMarkPrefix + std::to_string(pid);
}

bool SpawnHeld(const std::string& device, const std::string& hostPath,
               std::string_view commandLine, const std::string& marks, HeldChild* out,
               std::string* error) {
  // Everything the child uses is made before the fork: after it, the child
  // makes only calls that are safe in a copy of a threaded process.
  ChildStart child(device, hostPath, commandLine);
  if (!ForkHeld(child.argv[0], child.argv.data(), child.env.data(), false, marks, out, error))
    return false;
  RegisterProcess(ProcessesPath(device), out->spawned.pid, child.program);
  return true;
}

bool SpawnHeldCommand(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& marks, HeldChild* out, std::string* error) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (std::string& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  return ForkHeld(argv[0], argv.data(), envp.data(), true, marks, out, error);
}

void Release(HeldChild* child) {
  if (child->go < 0) return;
  char c = 1;
  while (::write(child->go, &c, 1) < 0 && errno == EINTR) {
  }
  ::close(child->go);
  child->go = -1;
}

bool SpawnDeviceProgram(const std::string& device, std::string_view program,
                        std::string_view commandLine, Spawned* out, std::string* error) {
  if (program.empty() || program.find('/') != std::string_view::npos || program == "." ||
      program == "..") {
    *error = "bad program name '" + std::string(program) + "'";
    return false;
  }
  return SpawnProgram(device, WindowsPath(device) + "/" + std::string(program), commandLine, out,
                      error);
}

int WaitExit(const Spawned& child) {
  int status;
  pid_t r;
  do {
    r = waitpid(child.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace zrv::host
