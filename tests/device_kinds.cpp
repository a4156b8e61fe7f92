#include "tests/device_kinds.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace zrv::test {

std::vector<DeviceKind> DeviceKinds() {
#ifdef ZRV_WINE_DEVICES
  return {DeviceKind::kHost, DeviceKind::kWine};
#else
  return {DeviceKind::kHost};
#endif
}

std::string KindName(DeviceKind kind) { return kind == DeviceKind::kWine ? "OnWine" : "OnHost"; }

std::vector<std::string> InitArgs(DeviceKind kind) {
  if (kind == DeviceKind::kWine) return {"init", "--wine"};
  return {"init"};
}

namespace {
namespace fs = std::filesystem;

// The build whose template the cases copy: this one, or the one that
// ZRV_WINE_TEMPLATE_BUILD names (make test has the sanitized suite copy the
// normal build's, so that one run makes one Wine device). A device is the
// same whichever build's zrvdevice made it.
std::string TemplateBuild() {
  const char* other = std::getenv("ZRV_WINE_TEMPLATE_BUILD");
  if (other != nullptr && *other != '\0') return other;
  return fs::path(ZRV_BIN_DIR).parent_path().string();
}

// What a made Wine device comes from: zrvdevice and what init --wine
// installs. A change to any of them makes the template again.
std::string Stamp(const std::string& build) {
  const std::string bin = build + "/bin", win32 = build + "/win32/";
  std::string stamp;
  for (const std::string& f :
       {bin + "/zrvdevice", win32 + "zrvagent.exe", win32 + "zrvwatch.exe", win32 + "zrvcell.exe",
        win32 + "coredll.dll", win32 + "aygshell.dll", win32 + "ril.dll",
        bin + "/wine/lib/x86_64-linux-gnu/zrvclock.so", bin + "/wine/lib/i386-linux-gnu/zrvclock.so"}) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0)
      stamp += f + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + "\n";
  }
  return stamp;
}

// Copies a made Wine device. The prefix's Windows folder (some 600 MB of
// Wine's libraries, which no program of a device writes: Wine rewrites only
// its registry files, outside it) is linked, not copied: a copy of each for
// every case filled the disk's write-back and slowed the whole suite.
bool CopyDevice(const fs::path& from, const fs::path& to, std::error_code& ec) {
  const fs::path shared = from / "prefix" / "drive_c" / "windows";
  fs::create_directories(to, ec);
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path target = to / it->path().lexically_relative(from);
    if (it->is_symlink(ec)) fs::copy_symlink(it->path(), target, ec);
    else if (it->is_directory(ec)) fs::create_directory(target, ec);
    else if (std::mismatch(shared.begin(), shared.end(), it->path().begin(), it->path().end()).first ==
             shared.end())
      fs::create_hard_link(it->path(), target, ec);
    else fs::copy_file(it->path(), target, ec);
  }
  return !ec;
}

// The Wine device every fresh one is copied from, kept in the build tree for
// all test processes (ctest runs each case in a process of its own), made
// again when what it comes from changed. The lock is held while it is
// made or copied.
bool CopyWineTemplate(const std::string& device) {
  const std::string build = TemplateBuild(), home = build + "/test-wine-device";
  const std::string from = home + "/device";
  std::error_code ec;
  fs::create_directories(home, ec);
  int lock = ::open((home + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    ADD_FAILURE() << "cannot lock " << home << ".lock";
    if (lock >= 0) ::close(lock);
    return false;
  }
  std::string stamp = Stamp(build);
  bool ok = true;
  if (ReadFile(home + "/stamp") != stamp || !fs::exists(from + "/kind")) {
    fs::remove(home + "/stamp", ec);
    fs::remove_all(from, ec);
    std::string line = build + "/bin/zrvdevice --device '" + from + "' ";
    std::string err = home + "/init.err";
    ok = std::system((line + "init --wine >/dev/null 2>'" + err + "'").c_str()) == 0;
    ok = std::system((line + "shutdown >/dev/null 2>>'" + err + "'").c_str()) == 0 && ok;
    if (ok) std::ofstream(home + "/stamp") << stamp;
    else ADD_FAILURE() << "no Wine device: " << ReadFile(err);
  }
  if (ok) {
    ok = CopyDevice(from, device, ec);
    EXPECT_TRUE(ok) << "cannot copy the Wine device to " << device << ": " << ec.message();
  }
  ::close(lock);
  return ok;
}
}  // namespace

bool MakeFresh(DeviceKind kind, const std::string& device) {
  if (kind == DeviceKind::kHost) {
    std::string err = device + ".init-err";
    std::string line = std::string(ZRV_BIN_DIR) + "/zrvdevice --device '" + device +
                       "' init >/dev/null 2>'" + err + "'";
    bool made = std::system(line.c_str()) == 0;
    EXPECT_TRUE(made) << line << ": " << ReadFile(err);
    std::filesystem::remove(err);
    return made;
  }
  return CopyWineTemplate(device);
}

std::string RootOf(DeviceKind kind, const std::string& device) {
  return device + (kind == DeviceKind::kWine ? "/prefix/drive_c/device" : "/root");
}

void EndDevice(DeviceKind kind, const std::string& device) {
  if (kind != DeviceKind::kWine || !std::filesystem::exists(device + "/kind")) return;
  std::string line = std::string(ZRV_BIN_DIR) + "/zrvdevice --device '" + device +
                     "' shutdown >/dev/null 2>&1";
  EXPECT_EQ(std::system(line.c_str()), 0) << line;
}

}  // namespace zrv::test
