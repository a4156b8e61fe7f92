// Names of the device the tools run on, as our platform layer plays it: the
// host device's figures, folder and journal words, and the Wine device's key
// for the stand-in libraries. The tools never see them (their names are in
// names.h); both bindings and zrvdevice read them, so they live beside them.
#pragma once

#include <string_view>

namespace zrv::names {

using T = std::u16string_view;

// --- The host device: figures the platform binding reads, their fixed values,
// and the journal lines it writes ---
namespace figure {
using N = std::string_view;
inline constexpr N kAcLine = "ac_line";
inline constexpr N kBatteryPercent = "battery_percent";
inline constexpr N kBatteryVoltage = "battery_voltage";
inline constexpr N kBatteryCurrent = "battery_current";
inline constexpr N kBatteryAverageCurrent = "battery_average_current";
inline constexpr N kBatteryMahConsumed = "battery_mah_consumed";
inline constexpr N kBatteryTemperature = "battery_temperature";
inline constexpr N kPowerStatus = "power_status";
inline constexpr N kBacklight = "backlight";
inline constexpr N kPowerState = "power_state";
inline constexpr N kMemoryLoad = "memory_load";
inline constexpr N kMemoryTotal = "memory_total";
inline constexpr N kMemoryAvail = "memory_avail";
inline constexpr N kCell = "cell";
inline constexpr N kRadio = "radio";
inline constexpr N kLockService = "lock_service";
inline constexpr N kClock = "clock";
inline constexpr N kTick = "tick";
inline constexpr N kOk = "ok";
inline constexpr N kPresent = "present";
// The device folder: root folders, installed tools, zrvdevice's journal words.
inline constexpr N kWindowsFolder = "windows";
inline constexpr N kStorageCard = "Storage Card";
inline constexpr N kWatchFile = "zrvwatch.exe";
inline constexpr N kCellFile = "zrvcell.exe";
inline constexpr N kJournalStart = "start";
inline constexpr N kJournalExit = "exit";
inline constexpr N kFail = "fail";
inline constexpr N kNone = "none";
inline constexpr N kAbsent = "absent";
inline constexpr N kJournalLock = "lock";
inline constexpr N kJournalMessageBox = "messagebox";
// The system service: its lock file in the device folder, and its journal words.
inline constexpr N kServiceLockFile = "service.lock";
// Held shared by every `zrvdevice watch` of the device.
inline constexpr N kWatchLockFile = "watch.lock";
inline constexpr N kJournalStartFailed = "start-failed";
inline constexpr N kJournalTimeout = "timeout";
// A start the service took on but never ran, and a run whose exit code no
// service saw (it ended while no service ran, or was no child of the service).
inline constexpr N kJournalLost = "lost";
inline constexpr N kJournalEnded = "ended";
// Where a start left waiting by a service that ended marks that it never ran.
inline constexpr N kUnstartedFolder = "unstarted";
inline constexpr N kJournalResume = "resume";
inline constexpr N kJournalBoot = "boot";
inline constexpr N kDeviceVersion = "1.0";
// The service's own event on timelines: the tab brought up its lock screen.
inline constexpr N kLockScreenEvent = "lock-screen";
}  // namespace figure

// --- The Wine device: the key under which the stand-in phone libraries keep
// their figures and records (HKEY_LOCAL_MACHINE), and their entries ---
namespace wine {
inline constexpr T kDeviceKey = u"Software\\ZrvDevice";
inline constexpr T kCards = u"Cards";
inline constexpr T kNotifications = u"Notifications";
inline constexpr T kHive = u"Hive";
inline constexpr T kKey = u"Key";
inline constexpr T kValue = u"Value";
inline constexpr T kApp = u"App";
inline constexpr T kRunAtTime = u"RunAtTime";
inline constexpr T kRunAtEvent = u"RunAtEvent";
inline constexpr T kJournal = u"Journal";
inline constexpr T kJournalCount = u"Count";
inline constexpr T kJournalMutex = u"ZrvDeviceJournal";
inline constexpr T kCoreLibrary = u"coredll.dll";
inline constexpr T kWindowsFolder = u"windows";
inline constexpr unsigned kSHInitDialogOrdinal = 56;
using N = std::string_view;
inline constexpr N kCeRunAppAtTime = "CeRunAppAtTime";
inline constexpr N kCeRunAppAtEvent = "CeRunAppAtEvent";
inline constexpr N kGetSystemPowerStatusEx2 = "GetSystemPowerStatusEx2";
inline constexpr N kGetSystemPowerState = "GetSystemPowerState";
inline constexpr N kGetDevicePower = "GetDevicePower";
inline constexpr N kRegistryNotifyApp = "RegistryNotifyApp";
inline constexpr N kRegistryStopNotification = "RegistryStopNotification";
inline constexpr N kSHInitExtraControls = "SHInitExtraControls";
inline constexpr N kSHCreateMenuBar = "SHCreateMenuBar";
inline constexpr N kSHHandleWMActivate = "SHHandleWMActivate";
inline constexpr N kSHHandleWMSettingChange = "SHHandleWMSettingChange";
}  // namespace wine

}  // namespace zrv::names
