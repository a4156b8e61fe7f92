// The form in which the tools read or write each registry value of names.h:
// a number (4 bytes), a text, or bytes. zrvdevice warns when a write
// contradicts it; the tools themselves cope with any type.
#pragma once

#include <string_view>

#include "shared/names.h"

namespace zrv::names {

// Names a root without being a registry handle. A scoped enum does not convert by itself, so code
// that opens a key from a row has to map each member to its HKEY, and a new member needs its own
// case there.
enum class Hive { kCurrentUser, kLocalMachine };
// Tells how the data is laid out and holds no REG_ constant. A number is 4 bytes, as WriteNumber
// stores it. A text includes its terminator, as WriteText counts it, so three characters take 8
// bytes. For bytes no length is recorded, so their size cannot be checked from the table.
enum class Form { kNumber, kText, kBytes };

// An aggregate with no constructor and no checks. The rows below are filled by position, so moving
// or inserting a field changes what their initializers mean. Hive, key and name together identify
// a value; the name alone does not, as kDispOnValue stands in two rows.
struct ValueType {
  // The root that the key is relative to. The two kDispOnValue rows differ here as well as in
  // their key constant, so a search has to compare this field too.
  Hive hive;
  // A path written without the leading backslash differs from a key that has one, so a comparison
  // has to bring both to the same spelling first.
  T key;  // as names.h spells it (a leading "\" included)
  // Has the same type as the key, so swapping the two in a row still compiles and leaves a row
  // that matches no intended value.
  T name;
  // A row that leaves this last field out can still compile: it is then zero, which is kNumber.
  // Text and bytes rows therefore have to spell their form out.
  Form form;
};

// The length follows from the rows, so adding one needs no count changed. Being inline, the table
// is one object for all files that include it; being constexpr, it can be built only from constant
// expressions. Nothing rejects a duplicate: two rows with the same hive, key and name would
// compile, and the reader's search would decide which one counts. Texts occur only under kStateKey
// and bytes only under kClockKey; the remaining rows are numbers.
inline constexpr ValueType kValueTypes[] = {
    // The shared state key: the tab's controls and settings, the tool's own values.
    {Hive::kCurrentUser, kStateKey, kStart, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kTimeout, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kTimeoutIdle, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kLogging, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kHomeTabIsActive, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kCellMinimumTimeout, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kProximityActivate, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kProximityRelight, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kProximityBacklightOff, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kLockOnDispOff, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kLockAfterPhoneCall, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kLockAfterPhoneCallIfWasLocked, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kTimeoutForProximityLock, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kSDCardName, Form::kText},
    {Hive::kCurrentUser, kStateKey, kKeyHKLMDispOn, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kKeySubDispOn, Form::kText},
    {Hive::kCurrentUser, kStateKey, kKeySubValueDispOnWrite, Form::kText},
    {Hive::kCurrentUser, kStateKey, kWaitingForLock, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kWasLockedWhileIncomingCall, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kCellNextStartLow, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kCellNextStartHigh, Form::kNumber},
    // Published values.
    {Hive::kCurrentUser, kStateKey, kVersion, Form::kText},
    {Hive::kCurrentUser, kStateKey, kTimerLastStart, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kTimerNextStart, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kCellNextTimeMin, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kLastEvent, Form::kText},
    {Hive::kCurrentUser, kStateKey, kLastManilaOrTimedEvent, Form::kText},
    {Hive::kCurrentUser, kStateKey, kWakeupFromSuspend, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kErrorNumber, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kErrorDescription, Form::kText},
    {Hive::kCurrentUser, kStateKey, kUpdated, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kDispOn, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kDispPowerOn, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kGPRSCount, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kPhoneCallCount, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kPhoneSignalStrength, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kBatteryLifePercent, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kBatteryTemperature, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kBatteryVoltage, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kBatteryCurrent, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kBatteryAverageCurrent, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kBatteryHourConsumed, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kBatteryACPower, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kBatteryCharging, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kBatteryFull, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kMemoryLoad, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kMemoryTotal, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kMemoryFree, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kUpTimeHours, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kUpTimeExact, Form::kText},
    {Hive::kCurrentUser, kStateKey, kProcessCount, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kScreenOffTime, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kPowerOffTimeout, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kSuspendTimeout, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kFreeMainStorage, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kTotalMainStorage, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kFreeSDStorage, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kTotalSDStorage, Form::kNumber},
    {Hive::kCurrentUser, kStateKey, kTimeToNextAlarm, Form::kText},
    {Hive::kCurrentUser, kStateKey, kCell, Form::kText},
    // The platform's and the drivers' values that the tools read or write.
    {Hive::kLocalMachine, kCellularKey, kCellularCount, Form::kNumber},
    {Hive::kLocalMachine, kPhoneKey, kActiveCallCount, Form::kNumber},
    {Hive::kLocalMachine, kPhoneKey, kSignalStrengthRaw, Form::kNumber},
    {Hive::kLocalMachine, kPhoneKey, kPSensorStatus, Form::kNumber},
    {Hive::kLocalMachine, kDisplayKeyHKLM, kDispOnValue, Form::kNumber},
    {Hive::kCurrentUser, kDisplayKeyHKCU, kDispOnValue, Form::kNumber},
    {Hive::kLocalMachine, kBatteryKey, kBatteryMain, Form::kNumber},
    {Hive::kLocalMachine, kUsbKey, kCableIn, Form::kNumber},
    {Hive::kLocalMachine, kProximityKey, kProximityDetectStatus, Form::kNumber},
    {Hive::kLocalMachine, kPowerKey, kScreenPowerOff, Form::kNumber},
    {Hive::kLocalMachine, kPowerKey, kDisableGwesPowerOff, Form::kNumber},
    {Hive::kLocalMachine, kPowerKey, kWakeupPowerOff, Form::kNumber},
    {Hive::kLocalMachine, kPowerKey, kExtPowerOff, Form::kNumber},
    {Hive::kLocalMachine, kPowerKey, kBattPowerOff, Form::kNumber},
    {Hive::kLocalMachine, kPowerTimeoutsKey, kACSuspendTimeout, Form::kNumber},
    {Hive::kLocalMachine, kPowerTimeoutsKey, kBattSuspendTimeout, Form::kNumber},
    {Hive::kLocalMachine, kPowerTimeoutsKey, kACSuspend, Form::kNumber},
    {Hive::kLocalMachine, kPowerTimeoutsKey, kACResumingSuspendTimeout, Form::kNumber},
    {Hive::kLocalMachine, kPowerTimeoutsKey, kACSystemIdle, Form::kNumber},
    {Hive::kLocalMachine, kPowerTimeoutsKey, kACUserIdle, Form::kNumber},
    {Hive::kLocalMachine, kPowerTimeoutsKey, kBattSuspend, Form::kNumber},
    {Hive::kLocalMachine, kPowerTimeoutsKey, kBattResumingSuspendTimeout, Form::kNumber},
    {Hive::kLocalMachine, kPowerTimeoutsKey, kBattSystemIdle, Form::kNumber},
    {Hive::kLocalMachine, kPowerTimeoutsKey, kBattUserIdle, Form::kNumber},
    {Hive::kLocalMachine, kClockKey, kAlarmTime, Form::kBytes},
    {Hive::kLocalMachine, kClockKey, kAlarmDays, Form::kBytes},
};

}  // namespace zrv::names
