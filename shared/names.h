// Every registry name, key path and fixed text of the two tools, defined once
// (the device's own names, which the tools never see, are in bindings/device_names.h).
#pragma once

#include <string_view>

namespace zrv::names {

using T = std::u16string_view;

// --- The shared state key (HKEY_CURRENT_USER) ---
inline constexpr T kStateKey = u"SOFTWARE\\HTC\\Manila";
// Differs from kStateKey only in the case of "SOFTWARE". The registry ignores case in key names,
// so both reach one key; code that compares the two texts itself has to fold case first.
inline constexpr T kStateKeyWatched = u"Software\\HTC\\Manila";  // as the home-tab notification names it

// Controls and settings written by the home tab.
inline constexpr T kStart = u"ZRVI.State.Start";
// A number of seconds, going by kReportNoTimeout, which says that 45 s is set when the value is
// missing. The number is part of that text, so a new default has to be changed there too.
inline constexpr T kTimeout = u"ZRVI.State.Timeout";
inline constexpr T kTimeoutIdle = u"ZRVI.State.TimeoutIdle";
inline constexpr T kLogging = u"ZRVI.State.Logging";
// The prefixes are not uniform: these settings are spread over ZRVI.State, ZRVI.ManilaState,
// ZRV.State, ZRV.Lock and ZRV.Misc. The home tab writes them under these exact names, so don't
// build a name from a common prefix or tidy one to match its neighbours.
inline constexpr T kHomeTabIsActive = u"ZRVI.ManilaState.HomeTabIsActive";
inline constexpr T kCellMinimumTimeout = u"ZRV.State.CellMinimumTimeout";
inline constexpr T kProximityActivate = u"ZRV.State.ProximityActivate";
inline constexpr T kProximityRelight = u"ZRV.State.ProximityRelight";
inline constexpr T kProximityBacklightOff = u"ZRV.Lock.ProximityBacklightOff";
inline constexpr T kLockOnDispOff = u"ZRV.Lock.OnDispOff";
inline constexpr T kLockAfterPhoneCall = u"ZRV.Lock.AfterPhoneCall";
// The stored name ends in "Before", which the constant leaves out. It is a setting of the tab;
// kWasLockedWhileIncomingCall is a separate value that the tool keeps for itself.
inline constexpr T kLockAfterPhoneCallIfWasLocked = u"ZRV.Lock.AfterPhoneCallIfWasLockedBefore";
inline constexpr T kTimeoutForProximityLock = u"ZRV.Lock.TimeoutForProximityLock";
inline constexpr T kSDCardName = u"ZRV.Misc.SDCardName";

// What the home tab's two controls hold. kHomeTabIsActive: any value but
// kShown and kLockScreen means another tab is shown. kStart: any non-zero value
// but kOnWithTimer is on without timed starts; a run writes kOnWithoutTimer
// where it finds none.
namespace tab {
// Also what a missing value counts as, since kReportNoHomeTab says that 0 is assumed. Comparing
// with this constant alone does not find every other tab: a stored 7 means the same as 0.
inline constexpr unsigned kOtherTab = 0;
inline constexpr unsigned kShown = 1;  // the home tab, the device not locked
inline constexpr unsigned kLockScreen = 2;
// From here on the numbers belong to kStart. Both sets are plain 0, 1 and 2 of one type, so the
// compiler does not notice kLockScreen where kOnWithoutTimer is meant.
inline constexpr unsigned kOff = 0;
inline constexpr unsigned kOnWithTimer = 1;
// A stored 5 counts like this 2: on, without timed starts. So test for on with != kOff, and for
// timed starts with == kOnWithTimer.
inline constexpr unsigned kOnWithoutTimer = 2;
}  // namespace tab

// Values the state tool keeps between runs.
inline constexpr T kKeyHKLMDispOn = u"ZRVI.State.KeyHKLMDispOn";
inline constexpr T kKeySubDispOn = u"ZRVI.State.KeySubDispOn";
inline constexpr T kKeySubValueDispOnWrite = u"ZRVI.State.KeySubValueDispOn";
// Differs from kKeySubValueDispOnWrite only in the case of one letter. Value names in the registry
// ignore case, so a read finds what was written; a store that compared names exactly would keep
// two separate values.
inline constexpr T kKeySubValueDispOnRead = u"ZRVI.State.KeySubValueDispon";
inline constexpr T kWaitingForLock = u"ZRVI.State.WaitingForLock";
inline constexpr T kWasLockedWhileIncomingCall = u"ZRVI.State.WasLockedWhileIncomingCall";
// The stored name has a z that the constant drops, and so have kCellNextStartHigh and
// kCellNextTimeMin. A name rebuilt from the constant would miss the value.
inline constexpr T kCellNextStartLow = u"ZRVI.State.zCellNextStartLow";
inline constexpr T kCellNextStartHigh = u"ZRVI.State.zCellNextStartHigh";

// Published values.
inline constexpr T kVersion = u"ZRVI.State.Version";
inline constexpr T kTimerLastStart = u"ZRVI.State.TimerLastStart";
// Published, but read back as well: the fuzz target counts this value, kCellNextTimeMin and kCell
// among those the state tool reads. A reader has to cope with one that is missing or of another
// type.
inline constexpr T kTimerNextStart = u"ZRVI.State.TimerNextStart";
inline constexpr T kCellNextTimeMin = u"ZRVI.State.zCellNextTimeMin";
inline constexpr T kLastEvent = u"ZRVI.State.LastEvent";
inline constexpr T kLastManilaOrTimedEvent = u"ZRVI.State.LastManilaOrTimedEvent";
inline constexpr T kWakeupFromSuspend = u"ZRVI.State.WakeupFromSuspend";
inline constexpr T kErrorNumber = u"ZRVI.State.ErrorNumber";
inline constexpr T kErrorDescription = u"ZRVI.State.ErrorDescription";
inline constexpr T kUpdated = u"ZRVI.State.Updated";
// The tool's own published value, not to be confused with kDispOnValue, the plain "DispOn" under
// the two display keys.
inline constexpr T kDispOn = u"ZRVI.State.Disp.On";
inline constexpr T kDispPowerOn = u"ZRVI.State.Disp.Power.On";
inline constexpr T kGPRSCount = u"ZRVI.State.GPRSCount";
inline constexpr T kPhoneCallCount = u"ZRVI.State.Phone.CallCount";
inline constexpr T kPhoneSignalStrength = u"ZRVI.State.Phone.SignalStrength";
inline constexpr T kBatteryLifePercent = u"ZRVI.State.Battery.LifePercent";
inline constexpr T kBatteryTemperature = u"ZRVI.State.Battery.Temperature";
// The stored name carries the unit, mV here and mA or mAHour in the three that follow, while the
// constant does not. Publishing in another scale would make the name untrue.
inline constexpr T kBatteryVoltage = u"ZRVI.State.Battery.mVVoltage";
inline constexpr T kBatteryCurrent = u"ZRVI.State.Battery.mACurrent";
inline constexpr T kBatteryAverageCurrent = u"ZRVI.State.Battery.mAAverageCurrent";
inline constexpr T kBatteryHourConsumed = u"ZRVI.State.Battery.mAHourConsumed";
inline constexpr T kBatteryACPower = u"ZRVI.State.Battery.ACPower";
inline constexpr T kBatteryCharging = u"ZRVI.State.Battery.Charging";
inline constexpr T kBatteryFull = u"ZRVI.State.Battery.Full";
inline constexpr T kMemoryLoad = u"ZRVI.State.Memory.Load";
inline constexpr T kMemoryTotal = u"ZRVI.State.Memory.TotalPhysicalMemory";
inline constexpr T kMemoryFree = u"ZRVI.State.Memory.FreePhysicalMemory";
inline constexpr T kUpTimeHours = u"ZRVI.State.System.UpTimeHours";
// Filed under ZRV.Misc, apart from kUpTimeHours and the other ZRVI.State.System values, so a
// search by that prefix passes it over.
inline constexpr T kUpTimeExact = u"ZRV.Misc.System.UpTimeExact";
inline constexpr T kProcessCount = u"ZRVI.State.System.ProcessCount";
inline constexpr T kScreenOffTime = u"ZRVI.State.Power.ScreenOffTime";
inline constexpr T kPowerOffTimeout = u"ZRVI.State.Power.PowerOffTimeout";
inline constexpr T kSuspendTimeout = u"ZRVI.State.Power.SuspendTimeout";
inline constexpr T kFreeMainStorage = u"ZRVI.State.Storage.FreeMainStorage";
inline constexpr T kTotalMainStorage = u"ZRVI.State.Storage.TotalMainStorage";
inline constexpr T kFreeSDStorage = u"ZRVI.State.Storage.FreeSDStorage";
inline constexpr T kTotalSDStorage = u"ZRVI.State.Storage.TotalSDStorage";
inline constexpr T kTimeToNextAlarm = u"ZRVI.State.Misc.TimeToNextAlarm";
inline constexpr T kCell = u"ZRVI.State.Cell";

// --- Keys and values of the platform and the device's drivers (HKEY_LOCAL_MACHINE unless noted) ---
inline constexpr T kCellularKey = u"System\\State\\Connections\\Cellular";
// Means something only below kCellularKey. The Wine device's journal uses the same text for its
// own counter, under a different key.
inline constexpr T kCellularCount = u"Count";
inline constexpr T kPhoneKey = u"System\\State\\Phone";
inline constexpr T kPhoneKeyUpper = u"SYSTEM\\State\\Phone";  // as the proximity switch names it
inline constexpr T kActiveCallCount = u"Active Call Count";
inline constexpr T kSignalStrengthRaw = u"Signal Strength Raw";
inline constexpr T kPSensorStatus = u"PSensorStatus";
inline constexpr T kDisplayKeyHKLM = u"Drivers\\Display";
// The path of kDisplayKeyHKLM with one backslash in front (the two in the source are one
// character). The two are not equal as text, so neither can replace the other where an exact form
// is expected. The pair for HKEY_CURRENT_USER is built the same way.
inline constexpr T kDisplaySubKeyHKLM = u"\\Drivers\\Display";
// This path belongs to HKEY_CURRENT_USER, unlike its neighbours. kDispOnValue is looked up both
// here and under kDisplayKeyHKLM, so the hive has to be passed along with the path.
inline constexpr T kDisplayKeyHKCU = u"ControlPanel\\BackLight";
inline constexpr T kDisplaySubKeyHKCU = u"\\ControlPanel\\BackLight";
inline constexpr T kDispOnValue = u"DispOn";
inline constexpr T kBacklightDevice = u"BKL1:";
// Begins with a backslash, as kProximityKey does, while kBatteryKeyWatched and most other paths do
// not. A registry layer given these constants has to take both forms; the fuzz target creates its
// keys from both.
inline constexpr T kBatteryKey = u"\\System\\State\\Battery";
inline constexpr T kBatteryKeyWatched = u"System\\State\\Battery";
inline constexpr T kBatteryMain = u"Main";
inline constexpr T kUsbKey = u"SOFTWARE\\OEM\\USB";
inline constexpr T kUsbKeyWatched = u"Software\\OEM\\USB";
inline constexpr T kCableIn = u"Cable_In";
inline constexpr T kProximityKey = u"\\Software\\HTC\\Proximity";
inline constexpr T kProximityDetectStatus = u"ProximityDetectStatus";
inline constexpr T kPowerKey = u"System\\CurrentControlSet\\Control\\Power";
inline constexpr T kScreenPowerOff = u"ScreenPowerOff";
inline constexpr T kDisableGwesPowerOff = u"DisableGwesPowerOff";
inline constexpr T kWakeupPowerOff = u"WakeupPowerOff";
inline constexpr T kExtPowerOff = u"ExtPowerOff";
inline constexpr T kBattPowerOff = u"BattPowerOff";
// A subkey of kPowerKey with the parent's path written out again, so a change to that path has to
// be made twice. The suspend and idle values are kept here, the screen and power-off ones a level
// up.
inline constexpr T kPowerTimeoutsKey = u"System\\CurrentControlSet\\Control\\Power\\Timeouts";
inline constexpr T kACSuspendTimeout = u"ACSuspendTimeout";
inline constexpr T kBattSuspendTimeout = u"BattSuspendTimeout";
// Not a short form of kACSuspendTimeout: both exist as separate values under the same key, and the
// battery side has the same two. Mixing them up still compiles and reads a valid value.
inline constexpr T kACSuspend = u"ACSuspend";
inline constexpr T kACResumingSuspendTimeout = u"ACResumingSuspendTimeout";
inline constexpr T kACSystemIdle = u"ACSystemIdle";
inline constexpr T kACUserIdle = u"ACUserIdle";
inline constexpr T kBattSuspend = u"BattSuspend";
inline constexpr T kBattResumingSuspendTimeout = u"BattResumingSuspendTimeout";
inline constexpr T kBattSystemIdle = u"BattSystemIdle";
inline constexpr T kBattUserIdle = u"BattUserIdle";
// The end is a backslash and the digit 0, a subkey named "0". With a single backslash in the
// source it would be a NUL character instead.
inline constexpr T kClockKey = u"SOFTWARE\\Microsoft\\Clock\\0";
inline constexpr T kAlarmTime = u"AlarmTime";
inline constexpr T kAlarmDays = u"AlarmDays";

// --- Programs, command lines, notification names ---
inline constexpr T kSelfPath = u"\\windows\\zrvwatch.exe";
// The program's file name is spelled here, in kCellExeName and in figure::kCellFile of
// device_names.h. Nothing ties the three together, so a rename has to reach each of them.
inline constexpr T kCellPath = u"\\windows\\zrvcell.exe";
inline constexpr T kCellExeName = u"zrvcell.exe";
inline constexpr T kCellParameters = u"-short";
inline constexpr T kVerbOpen = u"open";
// This and kAppRunAfterWakeup are the platform's own words, passed to a program that it starts at
// a set time or after a wake-up. They can't be renamed here.
inline constexpr T kAppRunAtTime = u"AppRunAtTime";
inline constexpr T kAppRunAfterWakeup = u"AppRunAfterWakeup";
// This name and the five after it also serve as whole command lines in the fuzz target, so they
// have to stay distinct from one another and from the platform's two words.
inline constexpr T kHomeTabNotify = u"zrvwatchnotify";
inline constexpr T kPhoneCallNotify = u"zrvwatchPhoneCallnotify";
inline constexpr T kGPRSNotify = u"zrvwatchGPRSnotify";
inline constexpr T kDispNotify = u"zrvwatchDispnotify";
inline constexpr T kBattNotify = u"zrvwatchBattnotify";
inline constexpr T kCableNotify = u"zrvwatchCablenotify";
// Misspelt names of older installations, cleared on switch-off.
inline constexpr T kHomeTabNotifyOld = u"zrvwatchnotifiy";
// The old names end in "notifiy", with an i too many. That spelling has to stay, because a
// notification is found by the name it was registered under. There is no old form of kBattNotify.
inline constexpr T kGPRSNotifyOld = u"zrvwatchGPRSnotifiy";
inline constexpr T kPhoneCallNotifyOld = u"zrvwatchPhoneCallnotifiy";
inline constexpr T kCableNotifyOld = u"zrvwatchCablenotifiy";
inline constexpr T kDispNotifyOld = u"zrvwatchDispnotifiy";

// --- Libraries ---
inline constexpr T kShellLibrary = u"aygshell.dll";
inline constexpr T kRadioLibrary = u"ril.dll";
// Functions fetched by ordinal have no name to check against. A wrong number can reach some other
// export, which would then be called with the wrong parameters.
inline constexpr unsigned kDeviceLockOrdinal = 121;
inline constexpr unsigned kRilInitializeOrdinal = 1;
// Needs the handle that the initialize call hands out, and that handle is given back with the
// deinitialize call, so the order of use is 1, 105, 3.
inline constexpr unsigned kRilCellTowerOrdinal = 105;
inline constexpr unsigned kRilDeinitializeOrdinal = 3;
inline constexpr T kUnattended = u"unattended";

// --- Fixed texts ---
inline constexpr T kVersionText = u"1.08f";
inline constexpr T kRootPath = u"\\";
inline constexpr T kRootPattern = u"\\*";
// Not the separator of the host device's cell figure, which CellRecord splits at commas. Text in
// one form can't be parsed as the other.
inline constexpr T kCellSeparator = u"-";  // between the numbers of the cell text
// Without the first letter it occurs in both "Bluetooth" and "bluetooth", so a case-sensitive
// search finds either.
inline constexpr T kBluetoothMarker = u"luetoo";
inline constexpr T kNoAlarm = u"--:--";
inline constexpr T kUnspecifiedPowerState = u"Unspecified";
// A fragment, like "resum" in the next one: it occurs in "unattended" but does not equal it. Use
// it to search within a state's name; kUnattended is the full name.
inline constexpr T kPowerUnattended = u"unatten";
inline constexpr T kPowerResuming = u"resum";
inline constexpr T kPowerScreenOff = u"screenoff";
inline constexpr T kPowerBacklightOff = u"backlightoff";
// Ends in a backslash, so a file name can follow directly. In the same way kLogPrefix and
// kLogSuffix bring their own dots, and adding another would double them.
inline constexpr T kLogFolder = u"\\zrvwatchLOG\\";
inline constexpr T kLogPrefix = u"log.";
inline constexpr T kLogStampSeparator = u".";  // between the clock stamp and the milliseconds
inline constexpr T kLogSuffix = u".txt";
// For appending: two starts that open their log in the same millisecond get
// one name, and the second must not empty the first one's lines.
inline constexpr T kLogFileMode = u"a";
inline constexpr T kKeyFailureText = u"#100 Couldn't access/create manila Registry Key";
inline constexpr T kKeyFailureCaption = u"Zorvik State";

// Status reports.
inline constexpr unsigned kReportKeyFailure = 1000;
// The number in a report does not identify it: kReportNoTimeout begins with #2 as well. Tell
// reports apart by their whole text.
inline constexpr T kReportNoStart = u"#2 Warning:Could not find Start-Value - switch off State at all";
inline constexpr T kReportNoHomeTab = u"#3 Warning:Could not find ManilaTabState-Value - assume 0";
inline constexpr T kReportNoTimeout = u"#2 Warning:Could not find State-Timeout-Value - Set to 45s";
inline constexpr T kReportActive = u"#0 Surveillance Mode ActiveTab";
inline constexpr T kReportInvalidArg = u"#11 Warning: Invalid Arg";

// Log lines (a number, where there is one, comes in front of the text).
namespace log {
// Texts that begin with a space leave room for the number in front, as in "2 active call(s)".
// Those that begin with a newline stand alone and first end whatever line is open.
inline constexpr T kActiveCalls = u" active call(s)\n";
inline constexpr T kOnHomeTab = u" on Home Tab, not locked\n";
inline constexpr T kLocked = u" locked\n";
inline constexpr T kNotOnHomeTab = u" not on HomeTab,not locked\n";
inline constexpr T kDisponValue = u" dispon value\n";
inline constexpr T kNoDispOn = u"\nNO DispOn found\n";
inline constexpr T kPowerStateDisplayOff = u"\nPowerStateDisplay off\n";
inline constexpr T kProximitySensorSet = u" proximitySensor set\n";
inline constexpr T kLockActivate = u"\nlock is 2 activate\n";
inline constexpr T kLockToo = u"\nis 2 Lock too\n";
inline constexpr T kPowerStateDisplayOn = u" powerStateDisplayOn value\n";
inline constexpr T kBattMain = u" battmain\n";
inline constexpr T kIsOnACPower = u" isOnACPower\n";
inline constexpr T kPhoneCallLock = u"\nphoneCallEvent is 2 lock\n";
inline constexpr T kNotWaiting = u"\nis2Lock but not waiting for it\n";
inline constexpr T kSetTimeout = u"\nset Timeout for Lock\n";
inline constexpr T kNoUnattended = u"\nno unattended mode, so no lock\n";
inline constexpr T kDeviceLocked = u"\nDevice locked\n";
inline constexpr T kTick = u" tick\n";
inline constexpr T kAlreadyRunning = u"\nalready running\n";
inline constexpr T kComputingStart = u"\nValue computing part start\n";
inline constexpr T kVersion = u" version\n";
inline constexpr T kComputingHomeTab = u"\ncomputing part for HomeTab and Lockscreen\n";
// Two newlines, so a blank line closes this group of figures; kNextCellTime ends its group the
// same way.
inline constexpr T kLifePercent = u" LifePercent\n\n";
inline constexpr T kCurrent = u" mACurrent\n";
inline constexpr T kAverageCurrent = u" mAAverageCurrent\n";
inline constexpr T kHourConsumed = u" mAHourConsumed\n";
inline constexpr T kScreenOffTime = u" ScreenOffTime\n";
// Several names from here on repeat those of registry values outside this namespace. Both are of
// type T, so a forgotten or surplus log:: still compiles and gives a log text for a value name, or
// the reverse.
inline constexpr T kDisableGwesPowerOff = u" DisableGwesPowerOff\n";
inline constexpr T kWakeupPowerOff = u" WakeupPowerOff\n";
inline constexpr T kExtPowerOffTime = u" ExtPowerOffTime\n";
inline constexpr T kBattPowerOffTime = u" BattPowerOffTime\n";
inline constexpr T kACSuspendTimeout = u" ACSuspendTimeout\n";
inline constexpr T kBattSuspendTimeout = u" BattSuspendTimeout\n";
inline constexpr T kACSuspend = u" ACSuspend\n";
inline constexpr T kBattSuspend = u" BattSuspend\n";
inline constexpr T kACResumingSuspendTimeout = u" ACResumingSuspendTimeout\n";
inline constexpr T kBattResumingSuspendTimeout = u" BattResumingSuspendTimeout\n";
inline constexpr T kACSystemIdle = u" ACSystemIdle\n";
inline constexpr T kBattSystemIdle = u" BattSystemIdle\n";
inline constexpr T kACUserIdle = u" ACUserIdle\n";
inline constexpr T kBattUserIdle = u" BattUserIdle\n";
inline constexpr T kNewline = u"\n";
inline constexpr T kNotReachedForCell = u" not reached for cell\n";
inline constexpr T kCellCall = u"\ncell call\n";
inline constexpr T kCellCallAsync = u"\ncell call asynchron go on\n";
inline constexpr T kMainPhoneCount = u" mainPhoneCount value\n";
inline constexpr T kMainHomeTabIsActive = u" mainHomeTabIsActive value\n";
inline constexpr T kNextCellTime = u" next cell time\n\n";
inline constexpr T kNextStateTimeout = u" next state timeout\n";
inline constexpr T kNextStateTime = u" next state time\n";
inline constexpr T kEndTick = u" endTick\n";
inline constexpr T kEnd = u"\nnotifications set and END\n";
}  // namespace log

// --- Resources ---
namespace res {
inline constexpr unsigned kTitle = 1;
inline constexpr unsigned kClass = 2;
inline constexpr unsigned kIcon = 101;
inline constexpr unsigned kMenu = 102;
inline constexpr unsigned kOkText = 103;
inline constexpr unsigned kHelpText = 104;
inline constexpr unsigned kAboutDialog = 105;
// The same number as kClass, without a clash: resource numbers have to be unique only within one
// resource type.
inline constexpr unsigned kAccelerators = 2;
inline constexpr unsigned kCmdOk = 40000;
inline constexpr unsigned kCmdHelp = 40001;
inline constexpr unsigned kCmdInfo = 40002;
inline constexpr unsigned kCmdNothing = 2005;
// The CEUX resource named HI_RES_AWARE tells Windows Mobile that the program handles high
// resolutions itself, so the system does not scale its windows up. Both texts have to match
// exactly.
inline constexpr T kCeuxType = u"CEUX";
inline constexpr T kHiResAware = u"HI_RES_AWARE";
inline constexpr T kWatchTitle = u"zrvwatch";
inline constexpr T kWatchClass = u"ZRVWATCH";
inline constexpr T kOk = u"OK";
inline constexpr T kHelp = u"HELP";
inline constexpr T kHelpMenu = u"Hilfe";
inline constexpr T kInfoItem = u"Info";
inline constexpr T kCellTitle = u"zrvcell";
inline constexpr T kCellClass = u"ZRVCELL";
// The escape is the letter ü, written this way so that the text does not depend on the encoding
// the source is read in.
inline constexpr T kAboutCaption = u"Info \u00fcber zrvcell";
inline constexpr T kAboutText = u"zrvcell, Version 1.0";
inline constexpr T kAboutFont = u"MS Sans Serif";
inline constexpr unsigned kAboutIconItem = 201;
// Item numbers count within their own dialog, so this one has to differ from kAboutIconItem but
// not from numbers used elsewhere.
inline constexpr unsigned kAboutTextItem = 202;
}  // namespace res

}  // namespace zrv::names
