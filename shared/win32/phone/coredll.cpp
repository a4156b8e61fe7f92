// The stand-in core library of the Wine device: the timed and event starts
// (recorded under the device key) and the power calls (from its figures).
#include <string>
#include <type_traits>

#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/bindings/power_records.h"
#include "shared/text.h"
#include "shared/win32/device_key.h"
#include "shared/win32/phone_entries.h"
#include "shared/win32/windows_api.h"

namespace zrv::phone {

namespace {

namespace w = names::wine;
namespace f = names::figure;

// The answer of the two power-state calls when their figure gives nothing usable: missing, marked
// as failing, or not a number from 0 to 4.
constexpr DWORD kErrorGenFailure = 31;

// Record and EventsOf both build their path here, so what one writes the other reads back.
std::u16string KeyPath(std::u16string_view sub) {
  return std::u16string(w::kDeviceKey) + u"\\" + std::u16string(sub);
}

// Writes (or, with no text, deletes) the value APP of a records key.
bool Record(std::u16string_view sub, const char16_t* app, const std::string* text) {
  ::HKEY key;
  std::u16string path = KeyPath(sub);
  // Creating a key that exists opens it, so the first start recorded makes the key and later ones
  // add values to it. An app has at most one value per key, named after the app itself.
  if (::RegCreateKeyExW(win32::MachineHive(), win32::Wide(path), 0, nullptr, 0,
                        KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != 0)
    return false;
  bool ok;
  if (!text) {
    LONG rc = ::RegDeleteValueW(key, win32::Wide(app));
    // Error 2 means there was no such value. Cancelling a start that was not recorded therefore
    // succeeds.
    ok = rc == 0 || rc == 2;
  } else {
    std::u16string data = FromUtf8(*text);
    // The registry wants the size in bytes with the terminator counted: a text of 3 characters is
    // written as 8 bytes.
    ok = ::RegSetValueExW(key, win32::Wide(app), 0, 1, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<::DWORD>((data.size() + 1) * 2)) == 0;
  }
  ::RegCloseKey(key);
  return ok;
}

// The event numbers recorded for an app, separated by single spaces, such as "7 11"; empty when
// there is no readable text value.
std::string EventsOf(const char16_t* app) {
  std::u16string path = KeyPath(w::kRunAtEvent);
  wchar_t buf[256];
  ::DWORD size = sizeof buf;
  // RRF_RT_REG_SZ refuses other value types and guarantees a terminator, so buf can be read as a
  // plain text afterwards.
  if (::RegGetValueW(win32::MachineHive(), win32::Wide(path), win32::Wide(app), RRF_RT_REG_SZ,
                     nullptr, buf, &size) != 0)
    return {};
  return ToUtf8(reinterpret_cast<const char16_t*>(buf));
}

}  // namespace

extern "C" {

__declspec(dllexport) BOOL CeRunAppAtTime(const char16_t* app, const SYSTEMTIME* time) {
  if (!app || !*app) return 0;
  // A null time cancels the app's timed start. A new time replaces the old one, since both go to
  // the same value.
  if (!time) return Record(w::kRunAtTime, app, nullptr) ? 1 : 0;
  std::uint64_t ft;
  // The converted time is not used: the conversion is the check that the calendar time exists,
  // made before the registry is touched.
  if (!CalendarToFileTime(*time, &ft)) return 0;
  std::string at = win32::FormatTime(*time);
  return Record(w::kRunAtTime, app, &at) ? 1 : 0;
}

__declspec(dllexport) BOOL CeRunAppAtEvent(const char16_t* app, LONG event) {
  if (!app || !*app || event < 0) return 0;
  if (event == NOTIFICATION_EVENT_NONE) return Record(w::kRunAtEvent, app, nullptr) ? 1 : 0;
  std::string events = EventsOf(app), number = std::to_string(event);
  // Spaces on both sides make the search match whole numbers: with "11" recorded, event 1 looks
  // for " 1 " in " 11 " and is rightly not found.
  std::string padded = " " + events + " ";
  // An event already recorded counts as success and is not written twice.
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
  // One missing or non-numeric figure fails the whole query, and *out stays untouched.
  if (!ac || !percent || !voltage || !current || !average || !consumed || !temperature) return 0;
  *out = PowerStatusRecord(
      {*ac, *percent, *voltage, *current, *average, *consumed, *temperature});
  // Success is the number of bytes filled in, failure is 0.
  return sizeof *out;
}

__declspec(dllexport) DWORD GetSystemPowerState(char16_t* name, DWORD nameChars, DWORD* flags) {
  auto state = win32::Figure(f::kPowerState);
  if (!state || *state == f::kFail) return kErrorGenFailure;
  return AnswerPowerState(FromUtf8(*state), name, nameChars, flags);
}

__declspec(dllexport) DWORD GetDevicePower(const char16_t* device, DWORD deviceFlags,
                                           CEDEVICE_POWER_STATE* state) {
  // This check comes first, so a null state or device gets the same answer as an unknown device,
  // whatever the flags.
  if (!state || !device || !SameAscii(device, names::kBacklightDevice)) return ERROR_FILE_NOT_FOUND;
  if (!(deviceFlags & POWER_NAME)) return ERROR_INVALID_PARAMETER;
  auto v = win32::FigureNumber(f::kBacklight);
  // The range is checked before the cast, so the caller gets a state from 0 to 4 or an error.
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
