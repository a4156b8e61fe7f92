#include "device/console/guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zrv::device::console {

std::string MakeToken() {
  unsigned char bytes[32];
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  if (got != sizeof bytes) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

Guard::Guard(std::string token, int port) : token_(std::move(token)), port_(port) {}

std::string Guard::CookieName() const {
  // Cookies do not tell ports apart: each console names its own.
  return "zrv_console_" + std::to_string(port_);
}

std::string Guard::SetCookie() const {
  return CookieName() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
}

bool Guard::OwnHost(std::string_view host) const {
  std::string port = ":" + std::to_string(port_);
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

bool Guard::HasToken(std::string_view given) const {
  // The same time for every wrong token of the right length.
  if (given.size() != token_.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ token_[i]);
  return diff == 0;
}

Verdict Guard::Check(const RequestFacts& r) const {
  // A name that resolves here by way of another site's DNS names that site.
  if (!OwnHost(r.host)) return Verdict::kForeignHost;
  // Browsers name the page that sent a request; a control needs one of ours.
  if (!r.origin.empty() || r.writes) {
    if (r.origin != "http://" + std::string(r.host)) return Verdict::kForeignOrigin;
  }
  std::string name = CookieName() + "=";
  std::string_view rest = r.cookie;
  while (!rest.empty()) {
    std::size_t end = rest.find(';');
    std::string_view part = rest.substr(0, end);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.starts_with(name) && HasToken(part.substr(name.size()))) return Verdict::kAllow;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!r.token.empty() && HasToken(r.token) && !r.writes) return Verdict::kAllowSetCookie;
  return Verdict::kNoToken;
}

std::string_view RefusalText(Verdict v) {
  switch (v) {
    case Verdict::kForeignHost: return "refused: the Host is not this console's own address\n";
    case Verdict::kForeignOrigin: return "refused: the request comes from another site\n";
    case Verdict::kNoToken: return "refused: open the address the console printed (it holds the token)\n";
    default: return "";
  }
}

}  // namespace zrv::device::console
