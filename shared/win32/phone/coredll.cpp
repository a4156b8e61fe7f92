// The stand-in core library of the Wine device: the timed and event starts
// (recorded under the device key) and the power calls (from its figures).
#include <string>
#include <type_traits>

#include "shared/names.h"
#include "shared/text.h"
#include "shared/win32/device_key.h"
#include "shared/win32/phone_entries.h"
#include "shared/win32/windows_api.h"

namespace zrv::phone {

namespace {

namespace w = names::wine;
namespace f = names::figure;

constexpr DWORD kErrorGenFailure = 31;
constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr BYTE kUnknown8 = 0xFF;
constexpr DWORD kUnknown32 = 0xFFFFFFFFu;

struct PowerStateFlag {
  std::u16string_view name;
  DWORD flag;
};
constexpr PowerStateFlag kPowerStateFlags[] = {
    {u"on", 0x00010000},      {u"off", 0x00020000},        {u"idle", 0x00100000},
    {u"suspend", 0x00200000}, {u"unattended", 0x00400000}, {u"useridle", 0x01000000},
};

bool SameAscii(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? a[i] + 32 : a[i];
    char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? b[i] + 32 : b[i];
    if (x != y) return false;
  }
  return true;
}

std::u16string KeyPath(std::u16string_view sub) {
  return std::u16string(w::kDeviceKey) + u"\\" + std::u16string(sub);
}

// Writes (or, with no text, deletes) the value APP of a records key.
bool Record(std::u16string_view sub, const char16_t* app, const std::string* text) {
  ::HKEY key;
  std::u16string path = KeyPath(sub);
  if (::RegCreateKeyExW(win32::MachineHive(), win32::Wide(path), 0, nullptr, 0,
                        KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != 0)
    return false;
  bool ok;
  if (!text) {
    LONG rc = ::RegDeleteValueW(key, win32::Wide(app));
    ok = rc == 0 || rc == 2;
  } else {
    std::u16string data = FromUtf8(*text);
    ok = ::RegSetValueExW(key, win32::Wide(app), 0, 1, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<::DWORD>((data.size() + 1) * 2)) == 0;
  }
  ::RegCloseKey(key);
  return ok;
}

std::string EventsOf(const char16_t* app) {
  std::u16string path = KeyPath(w::kRunAtEvent);
  wchar_t buf[256];
  ::DWORD size = sizeof buf;
  if (::RegGetValueW(win32::MachineHive(), win32::Wide(path), win32::Wide(app), RRF_RT_REG_SZ,
                     nullptr, buf, &size) != 0)
    return {};
  return ToUtf8(reinterpret_cast<const char16_t*>(buf));
}

}  // namespace

extern "C" {

__declspec(dllexport) BOOL CeRunAppAtTime(const char16_t* app, const SYSTEMTIME* time) {
  if (!app || !*app) return 0;
  if (!time) return Record(w::kRunAtTime, app, nullptr) ? 1 : 0;
  std::uint64_t ft;
  if (!CalendarToFileTime(*time, &ft)) return 0;
  std::string at = win32::FormatTime(*time);
  return Record(w::kRunAtTime, app, &at) ? 1 : 0;
}

__declspec(dllexport) BOOL CeRunAppAtEvent(const char16_t* app, LONG event) {
  if (!app || !*app || event < 0) return 0;
  if (event == NOTIFICATION_EVENT_NONE) return Record(w::kRunAtEvent, app, nullptr) ? 1 : 0;
  std::string events = EventsOf(app), number = std::to_string(event);
  std::string padded = " " + events + " ";
  if (padded.find(" " + number + " ") != std::string::npos) return 1;
  events = events.empty() ? number : events + " " + number;
  return Record(w::kRunAtEvent, app, &events) ? 1 : 0;
}

__declspec(dllexport) DWORD GetSystemPowerStatusEx2(SYSTEM_POWER_STATUS_EX2* out, DWORD length,
                                                    BOOL update) {
  if (!out || length < sizeof(SYSTEM_POWER_STATUS_EX2)) return 0;
  if (win32::Figure(f::kPowerStatus) != f::kOk) return 0;
  auto ac = win32::FigureNumber(f::kAcLine), percent = win32::FigureNumber(f::kBatteryPercent),
       voltage = win32::FigureNumber(f::kBatteryVoltage),
       current = win32::FigureNumber(f::kBatteryCurrent),
       average = win32::FigureNumber(f::kBatteryAverageCurrent),
       consumed = win32::FigureNumber(f::kBatteryMahConsumed),
       temperature = win32::FigureNumber(f::kBatteryTemperature);
  if (!ac || !percent || !voltage || !current || !average || !consumed || !temperature) return 0;
  SYSTEM_POWER_STATUS_EX2 s{};
  s.ACLineStatus = static_cast<BYTE>(*ac);
  s.BatteryLifePercent = static_cast<BYTE>(*percent);
  s.BatteryLifeTime = s.BatteryFullLifeTime = kUnknown32;
  s.BackupBatteryFlag = s.BackupBatteryLifePercent = kUnknown8;
  s.BackupBatteryLifeTime = s.BackupBatteryFullLifeTime = kUnknown32;
  s.BatteryVoltage = static_cast<DWORD>(*voltage);
  s.BatteryCurrent = static_cast<LONG>(*current);
  s.BatteryAverageCurrent = static_cast<LONG>(*average);
  s.BatterymAHourConsumed = static_cast<LONG>(*consumed);
  s.BatteryTemperature = static_cast<LONG>(*temperature);
  s.BatteryChemistry = kUnknown8;
  *out = s;
  return sizeof s;
}

__declspec(dllexport) DWORD GetSystemPowerState(char16_t* name, DWORD nameChars, DWORD* flags) {
  auto state = win32::Figure(f::kPowerState);
  if (!state || *state == f::kFail) return kErrorGenFailure;
  std::u16string wide = FromUtf8(*state);
  if (name) {
    if (nameChars <= wide.size()) return kErrorInsufficientBuffer;
    std::copy(wide.begin(), wide.end(), name);
    name[wide.size()] = 0;
  }
  if (flags) {
    *flags = 0;
    for (const auto& s : kPowerStateFlags)
      if (SameAscii(s.name, wide)) *flags = s.flag;
  }
  return ERROR_SUCCESS;
}

__declspec(dllexport) DWORD GetDevicePower(const char16_t* device, DWORD deviceFlags,
                                           CEDEVICE_POWER_STATE* state) {
  if (!state || !device || !SameAscii(device, names::kBacklightDevice)) return ERROR_FILE_NOT_FOUND;
  if (!(deviceFlags & POWER_NAME)) return ERROR_INVALID_PARAMETER;
  auto v = win32::FigureNumber(f::kBacklight);
  if (!v || *v < 0 || *v > 4) return kErrorGenFailure;
  *state = static_cast<CEDEVICE_POWER_STATE>(*v);
  return ERROR_SUCCESS;
}

}  // extern "C"

// The entries keep the types the binding calls them with.
static_assert(std::is_same_v<decltype(&CeRunAppAtTime), phone::CeRunAppAtTimeEntry>);
static_assert(std::is_same_v<decltype(&CeRunAppAtEvent), phone::CeRunAppAtEventEntry>);
static_assert(std::is_same_v<decltype(&GetSystemPowerStatusEx2), phone::GetSystemPowerStatusEx2Entry>);
static_assert(std::is_same_v<decltype(&GetSystemPowerState), phone::GetSystemPowerStateEntry>);
static_assert(std::is_same_v<decltype(&GetDevicePower), phone::GetDevicePowerEntry>);

}  // namespace zrv::phone
