#include "shared/posix/host_marker.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared/text.h"

namespace zrv::host {

namespace {

// The address of an abstract socket: a NUL, then the name.
socklen_t Address(const std::string& name, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::size_t n = std::min(name.size(), sizeof addr->sun_path - 1);
  std::memcpy(addr->sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

std::uint64_t Fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

SocketMarker::SocketMarker(const std::string& device) {
  struct stat st;
  char id[64] = "none";
  if (::stat(device.c_str(), &st) == 0)
    std::snprintf(id, sizeof id, "%llx:%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
  device_ = id;
}

SocketMarker::~SocketMarker() {
  for (auto& [name, fd] : held_) ::close(fd);
  if (spare_ >= 0) ::close(spare_);
}

// Making a socket is the dearest part of a probe or a claim: one that a
// probe found no one with serves the next probe, or the claim.
int SocketMarker::TakeSpare() {
  int fd = spare_ >= 0 ? spare_ : ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  spare_ = -1;
  return fd;
}

std::string SocketMarker::Name(std::u16string_view cls, std::u16string_view title) const {
  // Class and title can be of any length; a hash keeps the name within the
  // address, the lengths keep ("ab","c") apart from ("a","bc").
  std::string key = ToUtf8(cls) + '\n' + ToUtf8(title);
  char buf[96];
  std::snprintf(buf, sizeof buf, "zrv-marker/%s/%zx.%zx/%016llx", device_.c_str(), cls.size(),
                title.size(), static_cast<unsigned long long>(Fnv1a(key)));
  return buf;
}

bool SocketMarker::Claim(std::u16string_view cls, std::u16string_view title) {
  std::string name = Name(cls, title);
  if (held_.count(name)) return true;
  sockaddr_un addr;
  socklen_t len = Address(name, &addr);
  // No one accepts on it (it marks by being there), so a spare's O_NONBLOCK
  // changes nothing; a fresh socket when the spare will not bind.
  for (bool spare : {true, false}) {
    int fd = spare ? TakeSpare() : ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 1) == 0) {
      held_[name] = fd;
      return true;
    }
    int why = errno;
    ::close(fd);
    if (why == EADDRINUSE) return false;
  }
  return false;
}

bool SocketMarker::Exists(std::u16string_view cls, std::u16string_view title) {
  std::string name = Name(cls, title);
  if (held_.count(name)) return true;
  // Probing by connecting never takes the name, so it cannot make a
  // concurrent Claim fail.
  int fd = TakeSpare();
  if (fd < 0) return false;
  sockaddr_un addr;
  socklen_t len = Address(name, &addr);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  bool exists = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  // Refused, it is as unconnected and unbound as it was made.
  if (rc != 0 && errno == ECONNREFUSED) {
    spare_ = fd;
  } else {
    ::close(fd);
  }
  return exists;
}

void SocketMarker::Release(std::u16string_view cls, std::u16string_view title) {
  auto it = held_.find(Name(cls, title));
  if (it == held_.end()) return;
  ::close(it->second);
  held_.erase(it);
}

}  // namespace zrv::host
