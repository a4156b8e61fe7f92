// The single-instance marker of the host device: one abstract Unix socket per
// class and title, named from the device folder's identity, so every process of
// the same device sees it and no other device does. The kernel drops it when
// the holding process ends, however it ends.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "shared/posix/window_system.h"

namespace zrv::host {

class SocketMarker : public Marker {
 public:
  // device: the device folder D.
  explicit SocketMarker(const std::string& device);
  ~SocketMarker() override;
  SocketMarker(const SocketMarker&) = delete;
  SocketMarker& operator=(const SocketMarker&) = delete;

  bool Claim(std::u16string_view cls, std::u16string_view title) override;
  bool Exists(std::u16string_view cls, std::u16string_view title) override;
  void Release(std::u16string_view cls, std::u16string_view title) override;

  // The socket name (without the leading NUL) of a class and title.
  std::string Name(std::u16string_view cls, std::u16string_view title) const;

 private:
  std::string device_;  // "<dev>:<ino>" of D
  std::map<std::string, int> held_;
  int spare_ = -1;  // an unbound socket, unconnected
  int TakeSpare();
};

}  // namespace zrv::host
