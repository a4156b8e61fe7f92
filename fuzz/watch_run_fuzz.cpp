// A whole start of the state tool on the test device, with every registry
// value the tool reads (the tab's settings, the values it keeps between runs,
// the drivers' and the platform's) given a fuzzed type, size and content, or
// missing, its key missing, under a fuzzed command line, clock and figures.
// The start always ends, with exit code 0.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/names.h"
#include "tests/test_device.h"
#include "zrvwatch/resources.h"
#include "zrvwatch/steps.h"

namespace zrv {
namespace {

namespace n = names;

// One registry value the fuzzer may touch. The views point at the literals in names.h, which live
// for the whole program, so nothing here owns or frees text.
struct Value {
  HKEY hive;
  std::u16string_view key, name;
};

// Fifty entries, 24 of them under kStateKey, so about half of the edits fall on that one key. A
// value the tool newly reads has to be added here to be fuzzed. Picks go by index, so inserting or
// moving an entry changes what saved fuzz inputs mean.
const Value kValues[] = {
    {HKEY_CURRENT_USER, n::kStateKey, n::kStart},
    {HKEY_CURRENT_USER, n::kStateKey, n::kTimeout},
    {HKEY_CURRENT_USER, n::kStateKey, n::kTimeoutIdle},
    {HKEY_CURRENT_USER, n::kStateKey, n::kLogging},
    {HKEY_CURRENT_USER, n::kStateKey, n::kHomeTabIsActive},
    {HKEY_CURRENT_USER, n::kStateKey, n::kCellMinimumTimeout},
    {HKEY_CURRENT_USER, n::kStateKey, n::kProximityActivate},
    {HKEY_CURRENT_USER, n::kStateKey, n::kProximityRelight},
    {HKEY_CURRENT_USER, n::kStateKey, n::kProximityBacklightOff},
    {HKEY_CURRENT_USER, n::kStateKey, n::kLockOnDispOff},
    {HKEY_CURRENT_USER, n::kStateKey, n::kLockAfterPhoneCall},
    {HKEY_CURRENT_USER, n::kStateKey, n::kLockAfterPhoneCallIfWasLocked},
    {HKEY_CURRENT_USER, n::kStateKey, n::kTimeoutForProximityLock},
    {HKEY_CURRENT_USER, n::kStateKey, n::kSDCardName},
    {HKEY_CURRENT_USER, n::kStateKey, n::kKeyHKLMDispOn},
    {HKEY_CURRENT_USER, n::kStateKey, n::kKeySubDispOn},
    {HKEY_CURRENT_USER, n::kStateKey, n::kKeySubValueDispOnRead},
    {HKEY_CURRENT_USER, n::kStateKey, n::kWaitingForLock},
    {HKEY_CURRENT_USER, n::kStateKey, n::kWasLockedWhileIncomingCall},
    {HKEY_CURRENT_USER, n::kStateKey, n::kCellNextStartLow},
    {HKEY_CURRENT_USER, n::kStateKey, n::kCellNextStartHigh},
    {HKEY_CURRENT_USER, n::kStateKey, n::kTimerNextStart},
    {HKEY_CURRENT_USER, n::kStateKey, n::kCellNextTimeMin},
    {HKEY_CURRENT_USER, n::kStateKey, n::kCell},
    {HKEY_CURRENT_USER, n::kDisplayKeyHKCU, n::kDispOnValue},
    {HKEY_LOCAL_MACHINE, n::kDisplayKeyHKLM, n::kDispOnValue},
    {HKEY_LOCAL_MACHINE, n::kCellularKey, n::kCellularCount},
    {HKEY_LOCAL_MACHINE, n::kPhoneKey, n::kActiveCallCount},
    {HKEY_LOCAL_MACHINE, n::kPhoneKey, n::kSignalStrengthRaw},
    {HKEY_LOCAL_MACHINE, n::kPhoneKey, n::kPSensorStatus},
    {HKEY_LOCAL_MACHINE, n::kBatteryKey, n::kBatteryMain},
    {HKEY_LOCAL_MACHINE, n::kUsbKey, n::kCableIn},
    {HKEY_LOCAL_MACHINE, n::kProximityKey, n::kProximityDetectStatus},
    {HKEY_LOCAL_MACHINE, n::kPowerKey, n::kScreenPowerOff},
    {HKEY_LOCAL_MACHINE, n::kPowerKey, n::kDisableGwesPowerOff},
    {HKEY_LOCAL_MACHINE, n::kPowerKey, n::kWakeupPowerOff},
    {HKEY_LOCAL_MACHINE, n::kPowerKey, n::kExtPowerOff},
    {HKEY_LOCAL_MACHINE, n::kPowerKey, n::kBattPowerOff},
    {HKEY_LOCAL_MACHINE, n::kPowerTimeoutsKey, n::kACSuspendTimeout},
    {HKEY_LOCAL_MACHINE, n::kPowerTimeoutsKey, n::kBattSuspendTimeout},
    {HKEY_LOCAL_MACHINE, n::kPowerTimeoutsKey, n::kACSuspend},
    {HKEY_LOCAL_MACHINE, n::kPowerTimeoutsKey, n::kACResumingSuspendTimeout},
    {HKEY_LOCAL_MACHINE, n::kPowerTimeoutsKey, n::kACSystemIdle},
    {HKEY_LOCAL_MACHINE, n::kPowerTimeoutsKey, n::kACUserIdle},
    {HKEY_LOCAL_MACHINE, n::kPowerTimeoutsKey, n::kBattSuspend},
    {HKEY_LOCAL_MACHINE, n::kPowerTimeoutsKey, n::kBattResumingSuspendTimeout},
    {HKEY_LOCAL_MACHINE, n::kPowerTimeoutsKey, n::kBattSystemIdle},
    {HKEY_LOCAL_MACHINE, n::kPowerTimeoutsKey, n::kBattUserIdle},
    {HKEY_LOCAL_MACHINE, n::kClockKey, n::kAlarmTime},
    {HKEY_LOCAL_MACHINE, n::kClockKey, n::kAlarmDays},
};

const std::u16string_view kCommandLines[] = {
    u"", u"-s", n::kAppRunAtTime, n::kAppRunAfterWakeup, n::kHomeTabNotify, n::kDispNotify,
    n::kGPRSNotify, n::kPhoneCallNotify, n::kBattNotify, n::kCableNotify,
};

// N is deduced from the array, so the last valid index follows the list. ConsumeIntegralInRange
// includes both ends, hence N - 1. Once the input has run out it returns the lower end, which
// makes the first entry the default.
template <class T, std::size_t N>
const T& Pick(FuzzedDataProvider& in, const T (&list)[N]) {
  return list[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// Seven of the eight draws take a listed type; the draw 7 takes any 32-bit number, so types the
// tool has no case for turn up too.
DWORD AnyType(FuzzedDataProvider& in) {
  static const DWORD kTypes[] = {REG_DWORD, REG_SZ, REG_BINARY, 0, 2, 7, 11};
  if (in.ConsumeIntegralInRange(0, 7) == 7) return in.ConsumeIntegral<DWORD>();
  return Pick(in, kTypes);
}

// `most` counts UTF-16 units, not bytes. Units are unrestricted: embedded NULs and unpaired
// surrogates occur. If the input ends partway, the remaining units become 0 while the chosen
// length stays.
std::u16string AnyText(FuzzedDataProvider& in, std::size_t most) {
  std::u16string s(in.ConsumeIntegralInRange<std::size_t>(0, most), u'\0');
  for (char16_t& c : s) c = in.ConsumeIntegral<char16_t>();
  return s;
}

// A fresh handset's keys, so that most runs get past the missing ones.
void Keys(test::TestDevice& d) {
  // Creates a key again for each value it holds, so CreateKey must accept a key that is already
  // there.
  for (const Value& v : kValues) d.CreateKey(v.hive, v.key);
}

}  // namespace
}  // namespace zrv

// Each input gets its own device, so no registry content or figure carries over to the next one.
// Defaults go in first, then the fuzzed figures and registry edits, and the tool starts last.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zrv;
  namespace n = names;
  // Every draw takes its bytes from this one provider, so the order of the draws is the input
  // format: a draw added in the middle shifts all that follow.
  FuzzedDataProvider in(data, size);
  zrv::test::TestDevice d(&zrv::watch::Resources());
  Keys(d);
  // A start state of on with timed starts (tab::kOnWithTimer) and the 45 s timeout. The edits
  // below may still overwrite or delete both.
  d.SetState(n::kStart, 1);
  d.SetState(n::kTimeout, 45);

  d.SetTick(in.ConsumeBool() ? 600000 : in.ConsumeIntegral<DWORD>());
  // The year range is the one SYSTEMTIME allows, and the day stops at 28 so that every month and
  // year drawn gives a real date.
  if (in.ConsumeBool())
    d.SetClock(in.ConsumeIntegralInRange(1601, 30827), in.ConsumeIntegralInRange(1, 12),
               in.ConsumeIntegralInRange(1, 28), in.ConsumeIntegralInRange(0, 23),
               in.ConsumeIntegralInRange(0, 59), in.ConsumeIntegralInRange(0, 59));
  // Behind one switch, so that about half of the inputs keep the device's own power, lock and
  // radio figures and spend their bytes on the registry.
  if (in.ConsumeBool()) {
    d.power.ACLineStatus = in.ConsumeIntegral<std::uint8_t>();
    d.power.BatteryLifePercent = in.ConsumeIntegral<std::uint8_t>();
    d.power.BatteryVoltage = in.ConsumeIntegral<DWORD>();
    d.power.BatteryCurrent = in.ConsumeIntegral<std::int32_t>();
    d.powerStatusFails = in.ConsumeBool();
    if (in.ConsumeBool()) d.backlight = std::nullopt;
    if (in.ConsumeBool()) d.powerStateName = AnyText(in, 40);
    d.lockServicePresent = in.ConsumeBool();
    d.radioPresent = in.ConsumeBool();
  }
  // Either a command line from the list or free text of up to 1100 units. The list entry is copied
  // into a string, so both branches have one type.
  std::u16string line =
      in.ConsumeBool() ? std::u16string(Pick(in, kCommandLines)) : AnyText(in, 1100);

  // Uses up the rest of the input. The first Pick of a pass takes at least one byte while any is
  // left, so the loop ends. Edits add up: a later one may overwrite, delete or bring back what an
  // earlier one left.
  while (in.remaining_bytes() > 0) {
    const Value& v = Pick(in, kValues);
    // Eight equal draws: 0 to 3 have a case each, and 4 to 7 share the default, so half of the
    // edits store raw bytes under a fuzzed type.
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0:
        d.Delete(v.hive, v.key, v.name);
        continue;
      case 1:
        // Takes away the key itself, so one such edit on kStateKey affects all 24 values listed
        // there.
        d.DeleteKey(v.hive, v.key);
        continue;
      case 2:
        d.SetNumber(v.hive, v.key, v.name, in.ConsumeIntegral<DWORD>());
        continue;
      case 3:
        d.SetText(v.hive, v.key, v.name, AnyText(in, 200));
        continue;
      default: {
        DWORD type = AnyType(in);
        // ConsumeBytes returns what is left when fewer bytes remain than asked for, so the size
        // has to be taken from the vector and not from the number drawn.
        std::vector<BYTE> bytes = in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange(0, 600));
        // An earlier pass may have deleted this key. Creating it again is what entitles the next
        // step to treat a failed open as an error.
        d.CreateKey(v.hive, v.key);
        HKEY key = 0;
        if (d.RegOpenKeyExW(v.hive, v.key, 0, 0, &key) != ERROR_SUCCESS) std::abort();
        // Room for Win32's look past a text's size, without a NUL there:
        // the bytes are stored as given.
        DWORD n = static_cast<DWORD>(bytes.size());
        // The size was taken before this, so the padding is not counted: 5 bytes are passed as
        // size 5 out of a buffer of 7. It also gives an empty value a real buffer to point at.
        bytes.insert(bytes.end(), {0xff, 0xff});
        d.RegSetValueExW(key, v.name, 0, type, bytes.data(), n);
        d.RegCloseKey(key);
      }
    }
  }
  // An exit code other than 0 becomes an abort, which libFuzzer reports as a crash and keeps the
  // input for.
  if (zrv::watch::RunStart(d, d.instance(), line, 0) != 0) std::abort();
  return 0;
}
