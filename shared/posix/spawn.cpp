#include "shared/posix/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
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

// GCC says a sanitizer by these macros, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZRV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZRV_SANITIZED 1
#endif
#endif
#if defined(__x86_64__) && !defined(ZRV_SANITIZED)
#define ZRV_SHARED_CHILD 1
#else
#define ZRV_SHARED_CHILD 0
#endif

// A held child waits on a pipe before it runs `path`. It keeps none of the
// parent's descriptors but that pipe (and 0-2, on /dev/null when `quiet`): a
// child of a killed service, still waiting, would otherwise keep the
// service's lock and any sibling's pipe open. Should the pipe close without a
// go, it makes its mark, named by its pid, and ends with code 127.
struct HeldArgs {
  const char* path;
  char* const* argv;
  char* const* env;
  bool quiet;
  int go;     // the pipe's reading end
  int alive;  // close-on-exec: its other end tells the parent the child left
  char* mark;
  std::size_t digits;  // where the pid goes in `mark`
  sigset_t mask;       // the parent's, for the program
};

#if ZRV_SHARED_CHILD
// The child shares the parent's memory until it runs the program (no copy of
// the service's page tables, about a third of a millisecond a start): it
// runs on a stack of its own and makes system calls only directly, since
// errno and every other thread-local belong to the parent's thread. (The
// sanitizers' runtimes cannot follow such a child; those builds fork.)
constexpr bool kSharedMemory = true;

#define ZRV_CHILD __attribute__((no_sanitize("address", "thread", "undefined"), noinline))
#define ZRV_RAW __attribute__((always_inline, no_sanitize("address", "thread", "undefined"))) inline

ZRV_RAW long Raw(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
  long r;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return r;
}

struct KernelSigaction {
  unsigned long handler, flags, restorer, mask;
};

ZRV_CHILD int HeldMain(void* p) {
  auto* a = static_cast<HeldArgs*>(p);
  // Born with every signal blocked: a handler of the parent's must never
  // run here, on the parent's memory. Those it caught are reset (the
  // ignored stay ignored, as across exec) before any is let in.
  for (long sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (Raw(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), 8) != 0) continue;
    if (old.handler == reinterpret_cast<unsigned long>(SIG_DFL) ||
        old.handler == reinterpret_cast<unsigned long>(SIG_IGN))
      continue;
    KernelSigaction dfl{};
    Raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
  }
  Raw(SYS_setpgid, 0, 0);  // a process group of its own, as SpawnProgram gives
  // The two pipes out of the way first, wherever the parent had them.
  long go = Raw(SYS_fcntl, a->go, F_DUPFD_CLOEXEC, 10);
  long alive = Raw(SYS_fcntl, a->alive, F_DUPFD_CLOEXEC, 10);
  if (go < 0 || alive < 0) Raw(SYS_exit_group, 127);
  if (a->quiet) {
    long null = Raw(SYS_open, reinterpret_cast<long>("/dev/null"), O_RDWR | O_CLOEXEC);
    for (long fd = 0; null >= 0 && fd <= 2; ++fd) Raw(SYS_dup2, null, fd);
  }
  long wait = Raw(SYS_dup3, go, 3, O_CLOEXEC) == 3 ? 3 : go;
  if (wait == 3 && Raw(SYS_dup3, alive, 4, O_CLOEXEC) == 4) Raw(SYS_close_range, 5, ~0U, 0);
  char c = 0;
  long n;
  do {
    n = Raw(SYS_read, wait, reinterpret_cast<long>(&c), 1);
  } while (n == -EINTR);
  if (n != 1) {
    char text[12];
    int len = 0;
    for (unsigned long pid = static_cast<unsigned long>(Raw(SYS_getpid)); pid; pid /= 10)
      text[len++] = static_cast<char>('0' + pid % 10);
    for (int i = 0; i < len; ++i) a->mark[a->digits + i] = text[len - 1 - i];
    long fd = Raw(SYS_open, reinterpret_cast<long>(a->mark), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) Raw(SYS_close, fd);
    Raw(SYS_exit_group, 127);
  }
  Raw(SYS_close, wait);
  Raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&a->mask), 0, 8);
  Raw(SYS_execve, reinterpret_cast<long>(a->path), reinterpret_cast<long>(a->argv),
      reinterpret_cast<long>(a->env));
  Raw(SYS_exit_group, 127);
  return 127;
}
#else
constexpr bool kSharedMemory = false;
#endif

// What a child that shares the memory uses, kept until it has left it (ran
// its program or ended): its stack, its arguments and its mark's name.
struct HeldBlock {
  static constexpr std::size_t kStack = 64 * 1024;
  // What argv and env point into (besides the environment's own strings,
  // which the C library never frees); neither moves once made.
  std::unique_ptr<ChildStart> start;
  std::vector<std::string> strings;
  const char* path = nullptr;
  std::vector<char*> argv, env;
  std::string mark;
  HeldArgs args{};
  std::unique_ptr<char[]> stack{new char[kStack]};
  int alive = -1;  // reading end: hung up once the child left
};

std::mutex g_heldMutex;
std::vector<std::unique_ptr<HeldBlock>> g_held;  // under g_heldMutex

// Frees the blocks of children that have left the memory.
void SweepHeld() {
  std::lock_guard lock(g_heldMutex);
  std::vector<pollfd> fds;
  for (const auto& b : g_held) fds.push_back({b->alive, 0, 0});
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
  for (std::size_t i = fds.size(); i-- > 0;)
    if (fds[i].revents & (POLLHUP | POLLERR)) {
      ::close(g_held[i]->alive);
      g_held.erase(g_held.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// "p" and the pid: a mark is made before its claim has an id.
constexpr char kMarkPrefix[] = "/p";

// `block` has its path, argv and env made.
bool ForkHeld(std::unique_ptr<HeldBlock> block, bool quiet, const std::string& marks,
              HeldChild* out, std::string* error) {
  // The mark's name is the child's pid, written in by the child itself.
  block->mark = marks + kMarkPrefix + std::string(12, '\0');
  int go[2], alive[2] = {-1, -1};
  if (::pipe2(go, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  if (kSharedMemory && ::pipe2(alive, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    ::close(go[0]);
    ::close(go[1]);
    return false;
  }
  HeldArgs& a = block->args;
  a = {block->path, block->argv.data(), block->env.data(), quiet, go[0], alive[1],
       block->mark.data(), marks.size() + sizeof kMarkPrefix - 1, {}};
  pid_t pid = -1;
  int pidfd = -1;
  int failed = 0;
  bool shared = false, forkIt = true;
#if ZRV_SHARED_CHILD
  // Valgrind ends a process that makes such a child: under it, the child is
  // forked (its preload tells).
  static std::atomic<bool> refused{[] {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "vgpreload") != nullptr;
  }()};
  if (!refused.load()) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &a.mask);
    pid = ::clone(HeldMain, block->stack.get() + HeldBlock::kStack,
                  CLONE_VM | CLONE_PIDFD | SIGCHLD, &a, &pidfd);
    if (pid < 0 && errno == EINVAL) {  // a kernel without CLONE_PIDFD
      pidfd = -1;
      pid = ::clone(HeldMain, block->stack.get() + HeldBlock::kStack, CLONE_VM | SIGCHLD, &a);
    }
    failed = errno;
    pthread_sigmask(SIG_SETMASK, &a.mask, nullptr);
    shared = pid >= 0;
    if (pid < 0 && (failed == EINVAL || failed == ENOSYS)) refused = true;
    forkIt = refused.load();
  }
#endif
  if (forkIt) {
    pid = ::fork();
    failed = errno;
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
      for (unsigned long p = static_cast<unsigned long>(::getpid()); p; p /= 10)
        text[len++] = static_cast<char>('0' + p % 10);
      for (int i = 0; i < len; ++i) a.mark[a.digits + i] = text[len - 1 - i];
      int fd = ::open(a.mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      ::_exit(127);
    }
    ::close(wait);
    ::execve(a.path, a.argv, a.env);
    ::_exit(127);
  }
  ::close(go[0]);
  if (alive[1] >= 0) ::close(alive[1]);
  if (pid < 0) {
    *error = std::string("cannot start a process: ") + std::strerror(failed);
    ::close(go[1]);
    if (alive[0] >= 0) ::close(alive[0]);
    return false;
  }
  out->go = go[1];
  out->spawned.pid = pid;
  out->spawned.pidfd = pidfd >= 0 ? pidfd : PidfdOpen(pid);
  SweepHeld();
  if (!shared) {
    if (alive[0] >= 0) ::close(alive[0]);
  } else {
    block->alive = alive[0];
    std::lock_guard lock(g_heldMutex);
    g_held.push_back(std::move(block));
  }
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
  auto block = std::make_unique<HeldBlock>();
  block->start = std::make_unique<ChildStart>(device, hostPath, commandLine);
  const ChildStart& child = *block->start;
  block->path = child.program.c_str();
  block->argv = child.argv;
  block->env = child.env;
  if (!ForkHeld(std::move(block), false, marks, out, error)) return false;
  RegisterProcess(ProcessesPath(device), out->spawned.pid, hostPath);
  return true;
}

bool SpawnHeldCommand(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& marks, HeldChild* out, std::string* error) {
  if (args.empty()) {
    *error = "no program to start";
    return false;
  }
  auto block = std::make_unique<HeldBlock>();
  block->strings = args;
  block->strings.insert(block->strings.end(), env.begin(), env.end());
  for (std::size_t i = 0; i < args.size(); ++i) block->argv.push_back(block->strings[i].data());
  block->argv.push_back(nullptr);
  for (std::size_t i = args.size(); i < block->strings.size(); ++i)
    block->env.push_back(block->strings[i].data());
  block->env.push_back(nullptr);
  block->path = block->strings[0].c_str();
  return ForkHeld(std::move(block), true, marks, out, error);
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
