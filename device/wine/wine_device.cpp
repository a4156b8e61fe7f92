#include "device/wine/wine_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "device/formats/report.h"
#include "device/formats/values.h"
#include "shared/names.h"
#include "shared/posix/device_dir.h"
#include "shared/text.h"

extern char** environ;

namespace zrv::device::wine {

namespace {

// How long the server outlives the last program of the device. The desktop
// keeper (zrvagent.exe --desktop) is one of them, and stays 55 s after the
// last other, so that the next command finds server and desktop warm;
// `zrvdevice shutdown` ends both at once.
constexpr int kServerIdleSeconds = 5;

std::string Absolute(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  if (!path.empty() && path[0] == '/') return path;
  if (!getcwd(buf, sizeof buf)) return path;
  return std::string(buf) + "/" + path;
}

std::string ServerPidPath(const std::string& device) { return device + "/wineserver.pid"; }
std::string ClockPath(const std::string& device) { return Absolute(device) + "/clock"; }

std::int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The layout zrvclock.so maps (see device/wine/zrvclock.c).
struct ClockFile {
  std::uint32_t seq;
  std::uint32_t reserved;
  std::int64_t realtimeOffsetNs;
  std::int64_t monotonicOffsetNs;
};

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A program found on PATH ("wine", "wineserver"), or empty.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    std::size_t sep = rest.find(':');
    std::string dir(rest.substr(0, sep));
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    std::string file = (dir.empty() ? "." : dir) + "/" + name;
    if (access(file.c_str(), X_OK) == 0) return file;
  }
  return "";
}

bool Spawn(const std::string& device, const std::vector<std::string>& args, int in, int out,
           bool ownSession, pid_t* pid, std::string* error, int err = -1) {
  std::string program = OnPath(args[0]);
  if (program.empty()) {
    *error = args[0] + " is not installed (Debian: wine, wine32)";
    return false;
  }
  std::vector<std::string> env = Environment(device);
  std::vector<char*> envp, argv;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = args;
  words[0] = program;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The server leaves zrvdevice's session; programs leave its process group,
  // so a Ctrl-C at the terminal lets a start finish as on the host device.
  if (ownSession) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  } else {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  int rc = posix_spawn(pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    *error = program + ": " + std::strerror(rc);
    return false;
  }
  return true;
}

int WaitFor(pid_t pid) {
  int status;
  pid_t r;
  do r = waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Where Wine puts the folders of its servers. Debian's Wine takes
// /run/user/UID/wine where that folder exists; else a folder of TMPDIR (or
// /tmp) named in the prefix's file "wineserver". Empty: no name yet.
std::string ServerRoot(const std::string& device) {
  std::string run = "/run/user/" + std::to_string(getuid());
  struct stat st;
  if (stat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return run + "/wine";
  std::ifstream named(PrefixPath(device) + "/wineserver");
  std::string folder;
  if (!named || !std::getline(named, folder) || folder.empty() ||
      folder.find('/') != std::string::npos)
    return "";
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + folder;
}

// The folder of the prefix's server within it: Wine names it by the prefix's
// device and inode.
std::string ServerDir(const std::string& device) {
  std::string root = ServerRoot(device);
  struct stat st;
  if (root.empty() || stat(PrefixPath(device).c_str(), &st) != 0) return "";
  char dir[64];
  std::snprintf(dir, sizeof dir, "/server-%llx-%llx",
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return root + dir;
}

// Wine's socket for the prefix: its server listens there once it is up.
std::string ServerSocket(const std::string& device) {
  std::string dir = ServerDir(device);
  return dir.empty() ? "" : dir + "/socket";
}

// The name in P/wineserver that this prefix made for itself: it carries the
// prefix's device and inode, so a copy of the prefix (same name, another
// inode) makes its own rather than share the folder with the original.
std::string OwnNamePrefix(const std::string& device) {
  struct stat st;
  if (stat(PrefixPath(device).c_str(), &st) != 0) return "";
  char name[64];
  std::snprintf(name, sizeof name, "wine-%llx-%llx-", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return name;
}

// Every Wine client reads P/wineserver as it starts. One that finds it
// missing makes a new folder and writes the file (created empty, then
// filled); one that reads it empty meanwhile removes it ("fixed a temporary
// directory error"), and the next makes yet another folder. Clients that
// start at once then look for the server in different folders and start a
// second one, whose registry is not the device's. So the name is written
// whole (a rename) before the device's first server starts, while nothing of
// the prefix runs, and then kept.
bool NameServerFolder(const std::string& device, std::string* error) {
  const std::string file = PrefixPath(device) + "/wineserver";
  struct stat st;
  std::string root = ServerRoot(device);
  // Wine removes the file unless it is readable by its owner alone.
  bool whole = stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               (st.st_mode & 0777) == S_IRUSR;
  if (root.starts_with("/run/user/") ||
      (whole && root.substr(root.rfind('/') + 1).starts_with(OwnNamePrefix(device))))
    return true;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/";
  std::string folder = base + OwnNamePrefix(device) + "XXXXXX";
  if (!mkdtemp(folder.data())) {
    *error = "cannot make the Wine server's folder in " + base + ": " + std::strerror(errno);
    return false;
  }
  std::string name = folder.substr(base.size()), temp = file + ".new";
  unlink(temp.c_str());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR);
  bool ok = fd >= 0 && fchmod(fd, S_IRUSR) == 0 &&
            write(fd, name.data(), name.size()) == static_cast<ssize_t>(name.size());
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (ok && rename(temp.c_str(), file.c_str()) == 0) return true;
  *error = "cannot write " + file + ": " + std::strerror(errno);
  unlink(temp.c_str());
  rmdir(folder.c_str());
  return false;
}

// Debian's Wine leaves the folder of a prefix's server behind; once the
// server has ended it goes, and the named folder with it when the prefix
// named it for itself (no other prefix's server uses it), whether or not a
// server's folder was in it (none is when the server never came up). Either
// stays while a server of the prefix still uses it: rmdir fails then. The
// name stays: the next server makes the folders anew, and a client that
// starts meanwhile finds the same name.
void ForgetServerFolder(const std::string& device) {
  std::string serverDir = ServerDir(device);
  if (serverDir.empty()) return;
  unlink((serverDir + "/lock").c_str());
  unlink((serverDir + "/socket").c_str());
  rmdir(serverDir.c_str());
  std::string root = serverDir.substr(0, serverDir.rfind('/'));
  if (root.substr(root.rfind('/') + 1).starts_with(OwnNamePrefix(device))) rmdir(root.c_str());
}

// What /proc tells of a process: its program's file name and its
// environment (empty for one gone, or not ours to read).
std::string ExeName(pid_t pid) {
  char link[64], exe[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  ssize_t n = readlink(link, exe, sizeof exe - 1);
  if (n <= 0) return "";
  exe[n] = 0;
  std::string_view name(exe);
  return std::string(name.substr(name.rfind('/') + 1));
}

bool HasEnvironmentEntry(pid_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string nul(1, '\0');
  return (nul + env).find(nul + entry + nul) != std::string::npos;
}

// Every process of Wine (its loader, its programs, its server) that serves
// this device's prefix: each carries the prefix in its environment, as the
// device gave it, whoever started it. A user's shell with WINEPREFIX set is
// no Wine process and stays.
std::vector<pid_t> PrefixProcesses(const std::string& device) {
  std::string entry = "WINEPREFIX=" + Absolute(device) + "/prefix";
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0 || pid == getpid()) continue;
    if (ExeName(static_cast<pid_t>(pid)).starts_with("wine") &&
        HasEnvironmentEntry(static_cast<pid_t>(pid), entry))
      out.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return out;
}

// A live wineserver of this prefix. (Not by its working folder: the server
// leaves the socket's folder for the prefix while it loads and saves the
// registry, and a server then taken for none would be ended under its
// programs.)
bool IsServerOf(pid_t pid, const std::string& device) {
  return ExeName(pid).starts_with("wineserver") &&
         HasEnvironmentEntry(pid, "WINEPREFIX=" + Absolute(device) + "/prefix");
}

std::string HexOf(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  if (bytes.empty()) return "-";
  std::string s;
  for (unsigned char c : bytes) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

bool BytesOf(std::string_view hex, std::vector<BYTE>* out) {
  out->clear();
  if (hex == "-") return true;
  if (hex.size() % 2) return false;
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return true;
}

std::string Text(std::u16string_view s) { return HexOf(ToUtf8(s)); }

std::u16string TextOfHex(std::string_view hex) {
  std::vector<BYTE> bytes;
  if (!BytesOf(hex, &bytes)) return u"";
  return FromUtf8(std::string(bytes.begin(), bytes.end()));
}

std::string Where(HKEY hive, std::u16string_view path) {
  return std::to_string(static_cast<unsigned long>(hive)) + " " + Text(path);
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return words;
}

// The result code of a reply's last line ("ok", "err N").
long Code(const std::vector<std::string>& lines) {
  if (lines.empty()) return -1;
  const std::string& last = lines.back();
  if (last == "ok" || last.starts_with("ok ")) return 0;
  if (last.starts_with("err ")) return std::strtol(last.c_str() + 4, nullptr, 10);
  return -1;
}

bool SpawnKeeper(const std::string& device);

// The running desktop keepers of the device (zrvagent.exe --desktop).
std::vector<pid_t> DesktopKeepers(const std::string& device) {
  std::vector<pid_t> out;
  for (pid_t p : PrefixProcesses(device)) {
    std::ifstream in("/proc/" + std::to_string(p) + "/cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find("zrvagent.exe") != std::string::npos &&
        line.find("--desktop") != std::string::npos)
      out.push_back(p);
  }
  return out;
}

void RenewDesktopKeeper(const std::string& device) {
  std::vector<pid_t> old = DesktopKeepers(device);
  if (old.empty() || !SpawnKeeper(device)) return;
  for (pid_t p : old) kill(p, SIGKILL);
}

}  // namespace

bool FigureInPrefix(std::string_view figure) {
  return figure != "clock" && figure != "tick" && !figure.starts_with("memory_");
}

std::string KindPath(const std::string& device) { return device + "/kind"; }

bool IsWineDevice(const std::string& device) {
  std::ifstream in(KindPath(device));
  std::string kind;
  return in && std::getline(in, kind) && kind == "wine";
}

std::string PrefixPath(const std::string& device) { return device + "/prefix"; }
std::string FontConfigPath(const std::string& device) { return Absolute(device) + "/fonts.conf"; }
std::string FontRootPath(const std::string& device) { return Absolute(device) + "/fonts"; }
std::string RootPath(const std::string& device) { return PrefixPath(device) + "/drive_c/device"; }
std::string WindowsPath(const std::string& device) { return RootPath(device) + "/windows"; }

std::vector<std::string> Environment(const std::string& device) {
  static const char* const kDropped[] = {"WINEPREFIX=", "WINEARCH=", "WINEDEBUG=",
                                         "WINEDLLOVERRIDES=", "LD_PRELOAD=", "ZRV_CLOCK_FILE=",
                                         "ZRV_DEVICE=", "DISPLAY=", "WAYLAND_DISPLAY=",
                                         "HOME="};
  static const char* const kFontsDropped[] = {"FONTCONFIG_FILE=", "FONTCONFIG_PATH=",
                                              "FONTCONFIG_SYSROOT="};
  const std::string root = FontRootPath(device);
  const bool fontRoot = Exists(root + "/fonts.conf");
  const bool fontFile = !fontRoot && Exists(FontConfigPath(device));
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    bool dropped = false;
    for (const char* d : kDropped) dropped = dropped || std::strncmp(*e, d, std::strlen(d)) == 0;
    if (fontRoot || fontFile)
      for (const char* d : kFontsDropped)
        dropped = dropped || std::strncmp(*e, d, std::strlen(d)) == 0;
    if (!dropped) env.push_back(*e);
  }
  if (fontRoot) {
    // Paths of the configuration are taken below the root, fontconfig's own
    // list of the configurations it ships among them, which it would
    // otherwise parse whole in every process that loads it.
    env.push_back("FONTCONFIG_SYSROOT=" + root);
    env.push_back("FONTCONFIG_FILE=/fonts.conf");
  } else if (fontFile) {
    env.push_back("FONTCONFIG_FILE=" + FontConfigPath(device));
  }
  std::string dir = Absolute(device);
  env.push_back("ZRV_DEVICE=" + dir);
  // A home of the device's own: Wine's menu builder writes menus and file
  // types there as the prefix is made, and the prefix's user folders link to
  // its folders, none of them the host user's.
  env.push_back("HOME=" + dir + "/home");
  env.push_back("WINEPREFIX=" + dir + "/prefix");
  env.push_back("WINEARCH=win32");
  env.push_back("WINEDEBUG=-all");
  // Without the theme library: Wine's default theme is read and set up in
  // every process (a tenth of a start), and the programs draw nothing.
  env.push_back("WINEDLLOVERRIDES=mscoree,mshtml=;uxtheme=");
  // $LIB is the loader's own library folder name: each of Wine's 64-bit server
  // and 32-bit programs loads the build of its own architecture.
  env.push_back("LD_PRELOAD=" + dir + "/$LIB/zrvclock.so");
  env.push_back("ZRV_CLOCK_FILE=" + dir + "/clock");
  return env;
}

bool WriteFontConfig(const std::string& device, std::string* error) {
  // The host's font folders and fontconfig's caches of them, seen through
  // links at their own paths below the root: fontconfig names each font by
  // its path without the root, so the device has the host's fonts where they
  // are, as the prefix's registry records them. No rules (hinting, aliases):
  // the device's programs draw nothing with them. A cache folder of the
  // device's own takes what the host's cannot.
  static constexpr std::string_view kFontConfig =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<fontconfig>\n"
      "  <dir>/usr/share/fonts</dir>\n"
      "  <dir>/usr/local/share/fonts</dir>\n"
      "  <cachedir>/var/cache/fontconfig</cachedir>\n"
      "  <cachedir>/cache</cachedir>\n"
      "</fontconfig>\n";
  static constexpr const char* kLinked[] = {"/usr/share/fonts", "/usr/local/share/fonts",
                                            "/var/cache/fontconfig"};
  const std::string root = FontRootPath(device);
  std::error_code ec;
  std::filesystem::remove(FontConfigPath(device), ec);  // a device made before, made again
  std::filesystem::remove_all(root, ec);                // links, never what they name
  std::filesystem::create_directories(root + "/cache", ec);
  for (const char* host : kLinked) {
    if (ec) break;
    std::string link = root + host;
    std::filesystem::create_directories(std::filesystem::path(link).parent_path(), ec);
    if (!ec) std::filesystem::create_symlink(host, link, ec);
  }
  std::ofstream out(root + "/fonts.conf", std::ios::trunc);
  out << kFontConfig;
  if (ec || !out.flush()) {
    *error = "cannot make the device's fonts in " + root + (ec ? ": " + ec.message() : "");
    return false;
  }
  return true;
}

bool WriteClock(const std::string& device, host::Store& store, std::string* error) {
  host::Store::Clock c = store.ClockState();
  host::LocalMs now = host::HostLocalNowMs();
  std::int64_t sinceBootNs = (now + c.offsetMs - c.bootMs) * 1000000;
  std::string path = ClockPath(device);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // Made whole, then put in place: a program maps it as it finds it.
    std::string temp = path + ".new";
    int t = open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ClockFile zero{};
    bool made = t >= 0 && write(t, &zero, sizeof zero) == static_cast<ssize_t>(sizeof zero);
    if (t >= 0) close(t);
    if (made && rename(temp.c_str(), path.c_str()) == 0) fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    else unlink(temp.c_str());
  }
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ClockFile))) {
    *error = path + ": " + (fd < 0 ? std::strerror(errno) : "not a device clock");
    if (fd >= 0) close(fd);
    return false;
  }
  // Written in place, never truncated: the programs map this file.
  void* p = mmap(nullptr, sizeof(ClockFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  auto* f = static_cast<ClockFile*>(p);
  std::uint32_t seq = __atomic_load_n(&f->seq, __ATOMIC_RELAXED);
  std::int64_t before = f->monotonicOffsetNs;
  __atomic_store_n(&f->seq, seq | 1, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
  f->realtimeOffsetNs = c.offsetMs * 1000000;
  f->monotonicOffsetNs = sinceBootNs - MonotonicNs();
  std::int64_t after = f->monotonicOffsetNs;
  __atomic_store_n(&f->seq, (seq | 1) + 1, __ATOMIC_RELEASE);
  munmap(p, sizeof(ClockFile));
  // The server's time-outs run on this clock: one set before it went back
  // lasts that much longer. The desktop keeper's would keep it past its idle
  // limit; a fresh one takes over the desktop before the old one ends.
  if (seq != 0 && after < before - 1000000000) RenewDesktopKeeper(device);
  return true;
}

pid_t ServerPid(const std::string& device) {
  std::ifstream in(ServerPidPath(device));
  long pid = 0;
  if (!(in >> pid) || pid <= 0 || kill(static_cast<pid_t>(pid), 0) != 0) return 0;
  return IsServerOf(static_cast<pid_t>(pid), device) ? static_cast<pid_t>(pid) : 0;
}

namespace {

bool RecordServer(const std::string& device, pid_t pid) {
  std::string temp = ServerPidPath(device) + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << pid << "\n";
    if (!out.flush()) return false;
  }
  return rename(temp.c_str(), ServerPidPath(device).c_str()) == 0;
}

bool HasServer(const std::string& device) {
  for (pid_t p : PrefixProcesses(device))
    if (IsServerOf(p, device)) return true;
  return false;
}

// A Wine program that found the device's server gone (ended at its idle
// limit, or killed) starts one itself, in the same folder. One that carries
// the device clock serves as the device's would: it is kept, for ending it
// would end the programs it serves. Any other must not stay.
bool AdoptServer(const std::string& device) {
  for (pid_t p : PrefixProcesses(device))
    if (IsServerOf(p, device) && HasEnvironmentEntry(p, "ZRV_CLOCK_FILE=" + ClockPath(device)) &&
        RecordServer(device, p))
      return true;
  return false;
}

// D/wineserver.lock, held while a command starts or ends the device's server:
// commands that start at once find one server, and none takes another's
// server, not yet recorded, for a stray one.
class ServerLock {
 public:
  explicit ServerLock(const std::string& device) {
    fd_ = open((device + "/wineserver.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    held_ = fd_ < 0;  // no folder to write (gone, or read-only): nobody to wait for
    for (int i = 0; fd_ >= 0 && i < 3000; ++i) {  // 30 s
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      usleep(10000);
    }
  }
  ~ServerLock() {
    if (fd_ >= 0) close(fd_);
  }
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;
  bool held(std::string* error) const {
    if (!held_) *error = "the Wine device's server is being started or ended by another command "
                         "that did not finish within 30 s";
    return held_;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

bool StopServerLocked(const std::string& device, std::string* error);

}  // namespace

bool EnsureServer(const std::string& device, std::string* error) {
  if (ServerPid(device) != 0) return true;
  ServerLock lock(device);
  if (!lock.held(error)) return false;
  if (ServerPid(device) != 0) return true;  // another command started it meanwhile
  std::string socket = ServerSocket(device);
  if (!socket.empty() && Exists(socket)) {
    if (AdoptServer(device)) return true;
    if (!StopServerLocked(device, error)) return false;
  }
  if (!NameServerFolder(device, error)) return false;
  pid_t pid;
  if (!Spawn(device, {"wineserver", "-f", "-p" + std::to_string(kServerIdleSeconds)}, -1, -1,
             true, &pid, error)) {
    if (!HasServer(device)) ForgetServerFolder(device);
    return false;
  }
  // Recorded only once it listens: the other commands, waiting on the lock
  // or finding it recorded, start their programs at once, and a program that
  // finds no server yet starts one of its own.
  for (int i = 0; i < 1000; ++i) {
    int status;
    bool ended = waitpid(pid, &status, WNOHANG) == pid;
    if (Exists(ServerSocket(device))) {
      // A server that a stray program started may have taken the folder
      // first; ours then ends, and that one is the device's.
      bool recorded = !ended && IsServerOf(pid, device) ? RecordServer(device, pid)
                                                         : AdoptServer(device);
      if (recorded) {
        SpawnKeeper(device);  // without it, only a fresh desktop now and then
        return true;
      }
    }
    if (ended && !HasServer(device)) break;
    usleep(10000);
  }
  if (IsServerOf(pid, device)) {
    kill(pid, SIGKILL);
    WaitFor(pid);
  }
  if (!HasServer(device)) ForgetServerFolder(device);  // the folder of one that never came up
  *error = "the Wine device's wineserver did not start within 10 s";
  return false;
}

void KeepDesktop(const std::string& device) {
  if (ServerPid(device) != 0 && DesktopKeepers(device).empty()) SpawnKeeper(device);
}

bool StopServer(const std::string& device, std::string* error) {
  ServerLock lock(device);
  return lock.held(error) && StopServerLocked(device, error);
}

bool EndLeftovers(const std::string& device, std::string* error) {
  ServerLock lock(device);
  if (!lock.held(error)) return false;
  return ServerPid(device) != 0 || StopServerLocked(device, error);
}

namespace {

bool SpawnKeeper(const std::string& device) {
  if (!Exists(WindowsPath(device) + "/zrvagent.exe")) return false;  // a prefix in the making
  pid_t keeper;
  std::string ignored;
  return Spawn(device, {"wine", std::string(kWindowsRoot) + "\\windows\\zrvagent.exe", "--desktop"},
               -1, -1, false, &keeper, &ignored);
}

// Waits up to `ms` for the process to end, reaping it when it is our child.
bool Ended(pid_t pid, int ms) {
  for (int waited = 0;; waited += 10) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid || kill(pid, 0) != 0) return true;
    if (waited >= ms) return false;
    usleep(10000);
  }
}

bool StopServerLocked(const std::string& device, std::string* error) {
  pid_t pid = ServerPid(device);
  std::string socket = ServerSocket(device);
  if (pid != 0 || (!socket.empty() && Exists(socket))) {
    // wineserver -k ends the prefix's programs first, then the server.
    pid_t killer;
    std::string ignored;
    if (Spawn(device, {"wineserver", "-k"}, -1, -1, false, &killer, &ignored) &&
        !Ended(killer, 10000)) {
      kill(killer, SIGKILL);
      WaitFor(killer);
    }
    if (pid != 0 && !Ended(pid, 5000) && IsServerOf(pid, device)) {
      kill(pid, SIGKILL);
      Ended(pid, 5000);
    }
  }
  // What outlives it: the programs of a server that was killed (they wait on
  // it for ever), and a server of the prefix that no command recorded.
  // A server is asked first (SIGTERM: it saves the registry and ends), a
  // program is not.
  std::vector<pid_t> left = PrefixProcesses(device);
  for (pid_t p : left)
    if (IsServerOf(p, device)) kill(p, SIGTERM);
  for (pid_t p : left)
    if (IsServerOf(p, device)) Ended(p, 5000);
  left = PrefixProcesses(device);
  for (pid_t p : left) kill(p, SIGKILL);
  bool ended = true;
  for (pid_t p : left) ended = Ended(p, 5000) && ended;
  unlink(ServerPidPath(device).c_str());
  ForgetServerFolder(device);
  if (!ended) *error = "a Wine process of the device did not end within 5 s of SIGKILL";
  return ended;
}

}  // namespace

bool SpawnWine(const std::string& device, const std::vector<std::string>& args, int stdinFd,
               int stdoutFd, pid_t* pid, std::string* error, int stderrFd) {
  if (!EnsureServer(device, error)) return false;
  std::vector<std::string> words{"wine"};
  words.insert(words.end(), args.begin(), args.end());
  return Spawn(device, words, stdinFd, stdoutFd, false, pid, error, stderrFd);
}

namespace {

// The Windows path of \\windows\\PROGRAM and the command line's words; false
// when the device has no such program.
bool ProgramWords(const std::string& device, std::string_view program,
                  std::string_view commandLine, std::vector<std::string>* args,
                  std::string* error) {
  if (!CheckPrefix(device, error)) return false;
  std::string file = WindowsPath(device) + "/" + std::string(program);
  if (program.empty() || program.find_first_of("/\\") != std::string_view::npos ||
      !Exists(file)) {
    *error = "no such program";
    return false;
  }
  *args = {std::string(kWindowsRoot) + "\\windows\\" + std::string(program)};
  for (std::size_t i = 0; i < commandLine.size();) {
    std::size_t j = commandLine.find(' ', i);
    if (j == std::string_view::npos) j = commandLine.size();
    if (j > i) args->emplace_back(commandLine.substr(i, j - i));
    i = j + 1;
  }
  return true;
}

}  // namespace

bool SpawnProgram(const std::string& device, std::string_view program,
                  std::string_view commandLine, pid_t* pid, std::string* error) {
  std::vector<std::string> args;
  return ProgramWords(device, program, commandLine, &args, error) &&
         SpawnWine(device, args, -1, -1, pid, error);
}

bool SpawnProgramHeld(const std::string& device, std::string_view program,
                      std::string_view commandLine, const std::string& marks,
                      host::HeldChild* out, std::string* error) {
  std::vector<std::string> args;
  if (!ProgramWords(device, program, commandLine, &args, error) || !EnsureServer(device, error))
    return false;
  std::string wine = OnPath("wine");
  if (wine.empty()) {
    *error = "wine is not installed (Debian: wine, wine32)";
    return false;
  }
  args.insert(args.begin(), wine);
  return host::SpawnHeldCommand(args, Environment(device), marks, out, error);
}

// --- Agent ---

bool CheckPrefix(const std::string& device, std::string* error) {
  // Wine takes a registry file without its header for none at all, and the
  // device for a fresh one: reads would find nothing and writes be lost. (A
  // fresh prefix's server may not have saved a file yet.)
  for (const char* file : {"/user.reg", "/system.reg"}) {
    std::string path = PrefixPath(device) + file, line;
    std::ifstream in(path);
    if (in && (!std::getline(in, line) || !line.starts_with("WINE REGISTRY Version 2"))) {
      *error = "the Wine device is damaged: " + path + " is not a Wine registry file " +
               "(init --force makes the device new)";
      return false;
    }
  }
  if (!Exists(WindowsPath(device) + "/zrvagent.exe")) {
    *error = "the Wine device is damaged: its agent " + WindowsPath(device) +
             "/zrvagent.exe is missing (init --force makes the device new)";
    return false;
  }
  return true;
}

std::unique_ptr<Agent> Agent::Start(const std::string& device, std::string* error) {
  // An agent that ends (its Wine server gone) must fail the write to it, not
  // end zrvdevice with SIGPIPE: the service starts a new agent.
  static const bool ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  std::unique_ptr<Agent> a(new Agent());
  a->device_ = device;
  if (!a->Launch(error)) return nullptr;
  return a;
}

bool Agent::Launch(std::string* error) {
  if (!CheckPrefix(device_, error)) return false;
  int toAgent[2], fromAgent[2];
  if (pipe2(toAgent, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (pipe2(fromAgent, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    close(toAgent[0]);
    close(toAgent[1]);
    return false;
  }
  // Its error output, read only when it ends unasked: a file, for Wine's
  // services started by it inherit the descriptor and might fill a pipe.
  if (err_ < 0) err_ = open(device_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  bool ok = SpawnWine(device_, {std::string(kWindowsRoot) + "\\windows\\zrvagent.exe"},
                      toAgent[0], fromAgent[1], &pid_, error, err_);
  close(toAgent[0]);
  close(fromAgent[1]);
  in_ = toAgent[1];
  out_ = fromAgent[0];
  if (!ok) pid_ = -1;
  server_ = ok ? ServerPid(device_) : 0;
  return ok;
}

void Agent::NoteEnded() {
  ended_ = true;
  error_ = "the Wine device's agent ended";
  int status = 0;
  bool exited = false;
  for (int i = 0; i < 100 && pid_ > 0 && !exited; ++i) {  // its output closes as it exits
    exited = waitpid(pid_, &status, WNOHANG) == pid_;
    if (!exited) usleep(10000);
  }
  if (exited) {
    pid_ = -1;
    error_ += WIFEXITED(status) ? " with exit code " + std::to_string(WEXITSTATUS(status))
                                : " by signal " + std::to_string(WTERMSIG(status));
  }
  struct stat st;
  if (err_ >= 0 && fstat(err_, &st) == 0 && st.st_size > 0) {
    char tail[512];
    off_t from = st.st_size > static_cast<off_t>(sizeof tail) ? st.st_size - sizeof tail : 0;
    ssize_t n = pread(err_, tail, sizeof tail, from);
    std::string text(tail, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    text = text.substr(text.rfind('\n') + 1);
    if (!text.empty()) error_ += ": " + text;
  }
}

std::unique_ptr<Agent> Agent::Failed(const std::string& why) {
  std::unique_ptr<Agent> a(new Agent());
  a->error_ = why.empty() ? "the Wine device's agent did not start" : why;
  return a;
}

Agent::~Agent() {
  Reap();
  if (err_ >= 0) close(err_);
}

void Agent::Reap() {
  if (in_ >= 0) close(in_);
  in_ = -1;
  if (pid_ > 0) {
    // The agent ends at the end of its input; one that does not is ended.
    for (int i = 0; i < 300; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(10000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      WaitFor(pid_);
    }
  }
  pid_ = -1;
  if (out_ >= 0) close(out_);
  out_ = -1;
}

bool Agent::ReadLine(int timeoutMs, std::string* line) {
  for (;;) {
    std::size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      *line = buffer_.substr(0, nl);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      buffer_.erase(0, nl + 1);
      return true;
    }
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      NoteEnded();
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Agent::Request(const std::string& line, std::vector<std::string>* lines) {
  if (Exchange(line, lines)) {
    answered_ = true;
    return true;
  }
  // Now and then, as many cold commands start at once, an agent ends before
  // its first answer. It is started again, once, for a request that may be
  // made twice: not a delete, which a second time would find nothing to do.
  std::string verb = line.substr(0, line.find(' '));
  if (answered_ || relaunched_ || !ended_ || verb == "delv" || verb == "delk") return false;
  relaunched_ = true;
  std::string first = error_, why;
  // Only onto the server the first one was started under: a write through
  // any other would go to a registry that is not the device's.
  if (server_ == 0 || ServerPid(device_) != server_) {
    error_ = first + "; not started again, for the Wine device's wineserver ended meanwhile";
    return false;
  }
  pid_t firstServer = server_;
  Reap();
  error_.clear();
  buffer_.clear();
  ended_ = false;
  if (!Launch(&why)) {
    error_ = first + "; started again: " + why;
    return false;
  }
  answered_ = Exchange(line, lines);
  if (answered_ && server_ != firstServer) {
    answered_ = false;
    error_ = first + "; started again under another wineserver than the device's";
  }
  if (answered_) PrintWarning(first + "; started it again");
  else error_ = first + "; started again: " + error_;
  return answered_;
}

bool Agent::Exchange(const std::string& line, std::vector<std::string>* lines) {
  lines->clear();
  if (!error_.empty()) return false;
  std::string out = line + "\n";
  for (std::size_t done = 0; done < out.size();) {
    ssize_t n = write(in_, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      NoteEnded();
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  constexpr int kReplyMs = 30000;
  std::string reply;
  while (ReadLine(kReplyMs, &reply)) {
    if (reply.starts_with("changed ")) {
      changes_.push_back(reply.substr(8));
      continue;
    }
    lines->push_back(reply);
    if (reply == "ok" || reply.starts_with("ok ") || reply.starts_with("err ")) return true;
  }
  if (error_.empty()) error_ = "the Wine device's agent does not answer";
  return false;
}

long Agent::Get(HKEY hive, std::u16string_view path, std::u16string_view name,
                host::StoredValue* out) {
  std::vector<std::string> lines;
  if (!Request("get " + Where(hive, path) + " " + Text(name), &lines)) return -1;
  long code = Code(lines);
  if (code != 0) return code;
  std::vector<std::string> w = Words(lines.back());
  if (w.size() != 3 || !BytesOf(w[2], &out->data)) return -1;
  out->name = std::u16string(name);
  out->type = static_cast<DWORD>(std::strtoul(w[1].c_str(), nullptr, 10));
  return 0;
}

long Agent::Set(HKEY hive, std::u16string_view path, std::u16string_view name, DWORD type,
                const std::vector<BYTE>& data) {
  std::vector<std::string> lines;
  std::string bytes(data.begin(), data.end());
  if (!Request("set " + Where(hive, path) + " " + Text(name) + " " + std::to_string(type) + " " +
                   HexOf(bytes),
               &lines))
    return -1;
  return Changed(hive, Code(lines));
}

long Agent::DeleteValue(HKEY hive, std::u16string_view path, std::u16string_view name) {
  std::vector<std::string> lines;
  if (!Request("delv " + Where(hive, path) + " " + Text(name), &lines)) return -1;
  return Changed(hive, Code(lines));
}

long Agent::CreateKey(HKEY hive, std::u16string_view path) {
  std::vector<std::string> lines;
  if (!Request("mkk " + Where(hive, path), &lines)) return -1;
  return Changed(hive, Code(lines));
}

long Agent::DeleteKey(HKEY hive, std::u16string_view path) {
  std::vector<std::string> lines;
  if (!Request("delk " + Where(hive, path), &lines)) return -1;
  return Changed(hive, Code(lines));
}

long Agent::ListValues(HKEY hive, std::u16string_view path, std::vector<host::StoredValue>* out) {
  std::vector<std::string> lines;
  if (!Request("list " + Where(hive, path), &lines)) return -1;
  long code = Code(lines);
  if (code != 0) return code;
  out->clear();
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::vector<std::string> w = Words(lines[i]);
    if (w.size() != 4 || w[0] != "val") return -1;
    host::StoredValue v;
    v.name = TextOfHex(w[1]);
    v.type = static_cast<DWORD>(std::strtoul(w[2].c_str(), nullptr, 10));
    if (!BytesOf(w[3], &v.data)) return -1;
    out->push_back(std::move(v));
  }
  return 0;
}

long Agent::ListKeys(HKEY hive, std::u16string_view path, std::vector<std::u16string>* out) {
  std::vector<std::string> lines;
  if (!Request("keys " + Where(hive, path), &lines)) return -1;
  long code = Code(lines);
  if (code != 0) return code;
  out->clear();
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::vector<std::string> w = Words(lines[i]);
    if (w.size() != 2 || w[0] != "key") return -1;
    out->push_back(TextOfHex(w[1]));
  }
  return 0;
}

long Agent::Processes(std::vector<std::u16string>* names) {
  std::vector<std::string> lines;
  if (!Request("procs", &lines)) return -1;
  long code = Code(lines);
  if (code != 0) return code;
  names->clear();
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::vector<std::string> w = Words(lines[i]);
    if (w.size() != 2 || w[0] != "proc") return -1;
    names->push_back(TextOfHex(w[1]));
  }
  return 0;
}

long Agent::Memory(std::uint64_t* load, std::uint64_t* total, std::uint64_t* avail) {
  std::vector<std::string> lines;
  if (!Request("mem", &lines)) return -1;
  long code = Code(lines);
  std::vector<std::string> w = Words(lines.back());
  if (code != 0 || w.size() != 4) return code != 0 ? code : -1;
  *load = std::strtoull(w[1].c_str(), nullptr, 10);
  *total = std::strtoull(w[2].c_str(), nullptr, 10);
  *avail = std::strtoull(w[3].c_str(), nullptr, 10);
  return 0;
}

long Agent::Watch(std::string_view id, HKEY hive, std::u16string_view path) {
  std::vector<std::string> lines;
  if (!Request("watch " + std::string(id) + " " + Where(hive, path), &lines)) return -1;
  return Code(lines);
}

long Agent::Changed(HKEY hive, long code) {
  if (code == 0) (hive == HKEY_CURRENT_USER ? userUnsaved_ : machineUnsaved_) = true;
  return code;
}

bool Agent::Save(std::string* error) {
  if (!userUnsaved_ && !machineUnsaved_) return true;
  // Savers take turns, so that a later save is never replaced by an earlier.
  int fd = open((device_ + "/registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  bool locked = false;
  for (int i = 0; fd >= 0 && i < 3000 && !locked; ++i) {  // 30 s
    locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked) usleep(10000);
  }
  struct Hive {
    HKEY hive;
    bool* unsaved;
    const char* file;
  };
  bool ok = locked;
  if (!locked) *error = "the Wine device's registry is being saved by another command that did "
                        "not finish within 30 s";
  for (Hive h : {Hive{HKEY_CURRENT_USER, &userUnsaved_, "user.reg"},
                 Hive{HKEY_LOCAL_MACHINE, &machineUnsaved_, "system.reg"}}) {
    if (!ok || !*h.unsaved) continue;
    std::string target = PrefixPath(device_) + "/" + h.file;
    std::string name = "zrvsave-" + std::to_string(getpid()) + "-" + h.file;
    std::string temp = PrefixPath(device_) + "/drive_c/" + name;
    struct stat before, after;
    bool had = stat(target.c_str(), &before) == 0;
    std::vector<std::string> lines;
    if (!Request("save " + std::to_string(static_cast<unsigned long>(h.hive)) + " " +
                     Text(FromUtf8("C:\\" + name)),
                 &lines) ||
        Code(lines) != 0) {
      *error = "cannot save the Wine device's registry" +
               (error_.empty() ? " (error " + std::to_string(Code(lines)) + ")" : ": " + error_);
      unlink(temp.c_str());
      ok = false;
      continue;
    }
    // A file the server wrote since holds all this one does, and more.
    if (had && stat(target.c_str(), &after) == 0 && after.st_ino != before.st_ino) {
      unlink(temp.c_str());
    } else if (rename(temp.c_str(), target.c_str()) != 0) {
      *error = "cannot save " + target + ": " + std::strerror(errno);
      unlink(temp.c_str());
      ok = false;
      continue;
    }
    *h.unsaved = false;
  }
  if (fd >= 0) close(fd);
  return ok;
}

std::vector<std::string> Agent::Changes(int timeoutMs) {
  std::string line;
  if (changes_.empty() && error_.empty() && ReadLine(timeoutMs, &line) &&
      line.starts_with("changed "))
    changes_.push_back(line.substr(8));
  while (error_.empty() && ReadLine(0, &line))
    if (line.starts_with("changed ")) changes_.push_back(line.substr(8));
  std::vector<std::string> out(changes_.begin(), changes_.end());
  changes_.clear();
  return out;
}

}  // namespace zrv::device::wine
