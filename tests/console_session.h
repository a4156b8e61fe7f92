// A console running on a test's device: `zrvdevice console` started, its
// printed address read back, ended with SIGINT as a user ends it.
#pragma once

#include <signal.h>

#include <string>

#include "tests/host_device.h"
#include "tests/wait.h"

namespace zrv::test {

class ConsoleSession {
 public:
  explicit ConsoleSession(ScratchDevice& dev, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"console"};
    args.insert(args.end(), extra.begin(), extra.end());
    run_ = dev.Spawn(args);
    // The address comes once the server listens; a loaded machine takes its time.
    Eventually(
        [this] {
          std::string out = ReadFile(run_.outPath);
          std::size_t at = out.find("http://127.0.0.1:");
          std::size_t end = out.find('\n', at);
          if (at == std::string::npos || end == std::string::npos) return false;
          address_ = out.substr(at, end - at);
          return true;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    std::size_t colon = address_.find(':', 7), slash = address_.find('/', 7);
    if (colon != std::string::npos) port_ = std::stoi(address_.substr(colon + 1, slash - colon - 1));
    std::size_t t = address_.find("token=");
    if (t != std::string::npos) token_ = address_.substr(t + 6);
  }
  ~ConsoleSession() { End(); }
  // SIGINT, then what it printed and its exit code.
  RunResult End() {
    if (run_.pid > 0) {
      kill(run_.pid, SIGINT);
      result_ = ScratchDevice::Wait(run_);
      run_.pid = -1;
    }
    return result_;
  }
  bool started() const { return port_ > 0 && !token_.empty(); }
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string cookie() const { return "zrv_console_" + std::to_string(port_) + "=" + token_; }
  std::string out() const { return ReadFile(run_.outPath); }

 private:
  ScratchDevice::Running run_;
  RunResult result_;
  std::string address_, token_;
  int port_ = 0;
};

}  // namespace zrv::test
