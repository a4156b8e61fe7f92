// A fresh device in a temporary folder of its own, for a scenario that must
// give the same result every time (play, demo). Removed when the object goes,
// unless kept.
#pragma once

#include <string>

namespace zrv::device {

class TempDevice {
 public:
  TempDevice() = default;
  ~TempDevice();
  TempDevice(const TempDevice&) = delete;
  TempDevice& operator=(const TempDevice&) = delete;

  // Makes the folder under $TMPDIR (else /tmp) and a fresh device in it;
  // false with *why set when it cannot.
  // `wine`: a Wine device.
  bool Make(std::string* why, bool wine = false);
  const std::string& device() const { return device_; }
  void Keep() { keep_ = true; }

 private:
  std::string folder_, device_;
  bool keep_ = false;
};

}  // namespace zrv::device
