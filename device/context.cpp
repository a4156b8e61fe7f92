/*
 * Opens what a command needs at its first use and keeps it in the Context: the store first, then
 * for a Wine device the agent, then the device access built on them. A step that fails reports
 * through Fail, which sets the exit code, and hands its caller a null pointer, so callers just
 * return. Finish comes after the command's work, since it turns damage noticed meanwhile into a
 * failure. The free functions below turn argument text into keys, UTF-16 and numbers.
 */
#include <cstdio>

#include "device/commands.h"
#include "device/device_access.h"
#include "device/wine_device.h"
#include "shared/posix/device_dir.h"
#include "shared/text.h"

namespace zrv::device {

Context::Context() = default;
// The prefix's processes follow the store's clock through D/clock; any
// command may have moved it (set clock, advance, boot).
Context::~Context() {
  // The access was built on the store, and on a Wine device on the agent, so it goes before them.
  access_.reset();
  std::string error;
  // Without an opened store there is no clock to pass on.
  if (store_ && IsWine()) wine::WriteClock(Device(), *store_, &error);
}

bool Context::IsWine() {
  // An empty folder name is answered here and not passed on as a path.
  std::string device = Device();
  return !device.empty() && wine::IsWineDevice(device);
}

// The store comes first, so a missing or damaged device is reported before an agent is started. A
// failed start leaves agent_ empty, and a later call tries again.
wine::Agent* Context::OpenAgent() {
  if (agent_) return agent_.get();
  if (!OpenStore()) return nullptr;
  std::string error;
  agent_ = wine::Agent::Start(Device(), &error);
  if (!agent_) Fail("cannot reach the Wine device: " + error);
  return agent_.get();
}

DeviceAccess* Context::OpenDevice() {
  if (access_) return access_.get();
  host::Store* store = OpenStore();
  if (!store) return nullptr;
  // An ordinary device needs only the store; no agent is started for it.
  if (!IsWine()) return (access_ = HostAccess(*store)).get();
  wine::Agent* agent = OpenAgent();
  if (!agent) return nullptr;
  return (access_ = WineAccess(Device(), *store, *agent)).get();
}

std::string Context::Device() const { return host::LocateDevice(deviceFlag); }

// Returns the code so that a caller can end with `return Fail(...)`. Several calls print several
// messages.
int Context::Fail(const std::string& message) {
  std::fprintf(stderr, "zrvdevice: %s\n", message.c_str());
  exit = kExitError;
  return exit;
}

std::string Context::DeviceOrFail() {
  std::string device = Device();
  if (device.empty()) Fail("no device folder: give --device D or set ZRV_DEVICE");
  return device;
}

host::Store* Context::OpenStore() {
  if (store_) return store_.get();
  std::string device = DeviceOrFail();
  if (device.empty()) return nullptr;
  if (!host::DeviceExists(device)) {
    Fail(host::NoDeviceMessage(device));
    return nullptr;
  }
  std::string error;
  // A user's command reads every page first: damage anywhere is reported
  // before anything is printed or written.
  store_ = host::Store::Open(host::DatabasePath(device), &error, host::Store::Check::kWhole);
  if (!store_) Fail(StoreMessage(device, error));
  return store_.get();
}

std::string StoreMessage(const std::string& device, const std::string& why) {
  return "device " + device + ": " + why +
         "; the file is left as it is (zrvdevice check tells more)";
}

// A command that opened no store keeps the exit code it has.
int Context::Finish() {
  // Damage found after opening (a page the first check could not see) makes
  // the command fail, whatever it printed or found missing.
  if (store_ && store_->Damaged())
    Fail(StoreMessage(Device(), store_->LastError()));
  return exit;
}

host::Registry* Context::OpenRegistry() {
  if (registry_) return registry_.get();
  host::Store* store = OpenStore();
  if (!store) return nullptr;
  if (IsWine()) {
    Fail("this command is not yet on a Wine device");
    return nullptr;
  }
  // The clock function holds the bare store pointer, so the registry may be used only while store_
  // lives.
  registry_ = std::make_unique<host::Registry>(*store, [store] { return host::DeviceNowMs(*store); });
  return registry_.get();
}

namespace {
// Folds a to z only, by taking 32 off: 'h' (104) becomes 'H' (72). Other bytes must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}
}  // namespace

// `hkcu\Software` gives HKEY_CURRENT_USER and the path Software; `HKCU` alone gives the hive with
// an empty path.
bool ParseKeyArg(std::string_view text, KeyArg* out, std::string* why) {
  std::size_t sep = text.find('\\');
  std::string_view hive = text.substr(0, sep);
  std::string_view rest = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 1);
  if (EqualNoCase(hive, "HKCU") || EqualNoCase(hive, "HKEY_CURRENT_USER")) {
    out->hive = HKEY_CURRENT_USER;
  } else if (EqualNoCase(hive, "HKLM") || EqualNoCase(hive, "HKEY_LOCAL_MACHINE")) {
    out->hive = HKEY_LOCAL_MACHINE;
  } else {
    *why = "bad key '" + std::string(text) + "': it begins with HKCU\\ or HKLM\\";
    return false;
  }
  // Only whether the normalization succeeds matters here; out->path keeps the spelling given.
  std::u16string folded;
  if (!ArgText(rest, &out->path) || !host::NormalizeKeyPath(out->path, &folded) ||
      (!rest.empty() && rest[0] == '\\')) {
    *why = "bad key '" + std::string(text) + "'";
    return false;
  }
  return true;
}

std::string_view HiveName(HKEY hive) {
  return hive == HKEY_CURRENT_USER ? "HKCU" : hive == HKEY_LOCAL_MACHINE ? "HKLM" : "?";
}

bool ArgText(std::string_view text, std::u16string* out) {
  *out = FromUtf8(text);
  // Bytes that are not UTF-8 do not survive the way there and back, so the texts then differ.
  return ToUtf8(*out) == text;
}

bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot overflow. With a max of 255 and v = 25, a next digit 5
    // passes (25 <= 25), but 6 is refused (25 > 24).
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

}  // namespace zrv::device
