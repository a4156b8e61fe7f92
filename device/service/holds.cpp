/*
 * Takes the locks that show a device is in use and finds out which processes hold them. The
 * service's file carries a record lock and the watch file an flock, so each must be tested with
 * its own call. A Hold owns its open descriptors, and closing them gives the locks back. For
 * messages and listings, the pids come from /proc/locks and the command lines from /proc.
 */
#include "device/service/holds.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "shared/bindings/device_names.h"

namespace zrv::device {

namespace {

struct LockFile {
  Holder::Kind kind;
  std::string_view file;
  const char* what;
};
// The order counts: Hold::Watch takes the watch entry by its index 1, and Hold::Whole locks in
// this order.
const LockFile kLocks[] = {
    {Holder::Kind::kService, names::figure::kServiceLockFile, "the system service"},
    {Holder::Kind::kWatch, names::figure::kWatchLockFile, "a watch"}};

std::string LockPath(const std::string& device, const LockFile& l) {
  return device + "/" + std::string(l.file);
}

// The arguments are separated by NUL bytes, and the program loses its folder:
// "/usr/bin/zrvdevice", "watch" becomes "zrvdevice watch". A process that has ended gives an empty
// string, which DescribeHolder leaves out.
std::string CommandOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::string word = raw.substr(start, end - start);
    if (out.empty()) word = word.substr(word.rfind('/') + 1);
    out += (out.empty() ? "" : " ") + word;
    start = end + 1;
  }
  return out;
}

// Pids of the locks /proc/locks lists on the file (device and inode).
std::vector<int> ReadLockPids(const struct stat& st) {
  std::vector<int> pids;
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, kind, mode, access, file;
    int pid;
    words >> id >> kind;
    if (kind == "->") continue;  // waiting, not holding
    if (!(words >> mode >> access >> pid >> file)) continue;
    unsigned major, minor;
    unsigned long long inode;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    // An inode number is unique only within its file system, so the device numbers must match too.
    if (inode == st.st_ino && major == major(st.st_dev) && minor == minor(st.st_dev))
      pids.push_back(pid);
  }
  return pids;
}

// The kernel lists the locks a page per read, by position: a lock of
// another file taken or dropped meanwhile shifts the rest, so one read of
// a busy machine's list can miss the very lock that was just refused. A
// lock known to be held is looked for again.
std::vector<int> LockPids(const std::string& path, bool held) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  std::vector<int> pids = ReadLockPids(st);
  // May still end empty, since the holder can let go meanwhile; callers must cope with that.
  for (int tries = 0; held && pids.empty() && tries < 20; ++tries) pids = ReadLockPids(st);
  return pids;
}

// The pid a service wrote into its lock file once ready (0 if none).
int ReadyPid(const std::string& path) {
  std::ifstream in(path);
  int pid = 0;
  return in >> pid ? pid : 0;
}

}  // namespace

std::vector<Holder> DeviceHolders(const std::string& device) {
  std::vector<Holder> out;
  for (const LockFile& l : kLocks)
    for (int pid : LockPids(LockPath(device, l), false)) {
      Holder h{l.kind, l.what, pid, CommandOf(pid)};
      // The mark counts only if it names the present holder: a file saying 100 while pid 200 has
      // the lock means not ready.
      h.ready = l.kind == Holder::Kind::kService && ReadyPid(LockPath(device, l)) == pid;
      out.push_back(h);
    }
  return out;
}

void MarkServiceReady(int fd, bool ready) {
  // Emptied first, as a shorter pid written over a longer one would leave old digits behind.
  if (ftruncate(fd, 0) != 0) return;
  if (!ready) return;
  std::string pid = std::to_string(getpid()) + "\n";
  if (pwrite(fd, pid.data(), pid.size(), 0) < 0) {}
}

std::string DescribeHolder(const Holder& h) {
  return h.what + " (pid " + std::to_string(h.pid) + (h.command.empty() ? "" : ": " + h.command) + ")";
}

// With start and length zero, the lock covers the whole file. Closing any descriptor of that file
// in this process drops it, even one opened just for reading.
bool TakeServiceLock(int fd) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &l) == 0;
}

Hold::~Hold() {
  for (int fd : fds_) close(fd);
}

std::unique_ptr<Hold> Hold::Watch(const std::string& device, std::string* why) {
  std::unique_ptr<Hold> h(new Hold());
  std::string path = LockPath(device, kLocks[1]);
  // An flock belongs to the open file, so a program started with an inherited descriptor would
  // keep it; O_CLOEXEC prevents that.
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  // Shared locks go together, so several watches can run; only an exclusive holder refuses this
  // one.
  if (fd < 0 || flock(fd, LOCK_SH | LOCK_NB) != 0) {
    *why = fd < 0 ? path + ": " + std::strerror(errno) : "the device is being replaced";
    if (fd >= 0) close(fd);
    return nullptr;
  }
  h->fds_.push_back(fd);
  return h;
}

std::unique_ptr<Hold> Hold::Whole(const std::string& device, std::string* why) {
  std::unique_ptr<Hold> h(new Hold());
  for (const LockFile& l : kLocks) {
    std::string path = LockPath(device, l);
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) {
      *why = path + ": " + std::strerror(errno);
      return nullptr;
    }
    // Handed over before the lock is tried, so an early return closes this file and releases a
    // lock already taken.
    h->fds_.push_back(fd);
    if (l.kind == Holder::Kind::kService ? TakeServiceLock(fd) : flock(fd, LOCK_EX | LOCK_NB) == 0)
      continue;
    std::vector<int> pids = LockPids(path, true);
    *why = pids.empty() ? l.what + std::string(" holds it")
                        : DescribeHolder({l.kind, l.what, pids[0], CommandOf(pids[0])}) + " holds it";
    // Just the first holder is described in full; further ones, such as more watches, add their
    // pid.
    for (std::size_t i = 1; i < pids.size(); ++i) *why += ", and pid " + std::to_string(pids[i]);
    return nullptr;
  }
  return h;
}

}  // namespace zrv::device
