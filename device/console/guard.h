// Who may use a console: only a page of the console's own address that holds
// its secret. The checks are plain functions of a request's headers, so that
// a test can show each refusal without a server.
#pragma once

#include <string>
#include <string_view>

namespace zrv::device::console {

// 32 bytes of the system's randomness as 64 hex digits; empty when none can
// be read (the console then refuses to start).
std::string MakeToken();

// The parts of a request that the guard reads; an absent header is empty.
struct RequestFacts {
  std::string_view host;    // Host
  std::string_view origin;  // Origin
  std::string_view cookie;  // Cookie
  std::string_view token;   // the ?token= of the address
  bool writes = false;      // a control (POST)
};

enum class Verdict {
  kAllow,
  kAllowSetCookie,  // the address's token: allowed, and the cookie is set
  kForeignHost,
  kForeignOrigin,
  kNoToken,
};

class Guard {
 public:
  Guard(std::string token, int port);
  Verdict Check(const RequestFacts& r) const;
  // The cookie that carries the token after the first request.
  std::string CookieName() const;
  std::string SetCookie() const;
  const std::string& token() const { return token_; }

 private:
  bool OwnHost(std::string_view host) const;
  bool HasToken(std::string_view given) const;
  std::string token_;
  int port_;
};

// Why a request was refused, for the answer's text.
std::string_view RefusalText(Verdict v);

}  // namespace zrv::device::console
