// The home tab and the phone's drivers as short verbs: each writes what the tab
// or the driver would, so that watched values change and their notifications
// fire as on the phone.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device/cli/cli.h"
#include "device/access/context.h"
#include "device/formats/values.h"
#include "device/access/device_access.h"
#include "device/scenario/scenario.h"
#include "device/service/service.h"
#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/posix/registry.h"
#include "shared/text.h"

namespace zrv::device {

namespace F = names::figure;

namespace {

// "Main": bit 0x2 is what the tools read (charging); this device also keeps
// 0x1 for external power and 0x4 for a full battery, so that each power verb
// changes the value the way a battery driver would.
constexpr DWORD kMainExternal = 0x1;
constexpr DWORD kMainCharging = 0x2;
constexpr DWORD kMainFull = 0x4;
// The bits the power verb owns; it carries over all others in the stored value unchanged.
constexpr DWORD kMainBits = kMainExternal | kMainCharging | kMainFull;

// One row: the word typed and the value it writes. The same tables drive the matching, the error
// messages and the help text, so a new row shows up in all three.
struct Choice {
  std::string_view word;
  DWORD value;
};

namespace tab = names::tab;
// show and unlock write the same value. These words must not recur in kTabSwitch, since `tab`
// looks in both tables and the view table wins.
constexpr Choice kTabView[] = {{"show", tab::kShown},
                               {"other", tab::kOtherTab},
                               {"lock", tab::kLockScreen},
                               {"unlock", tab::kShown}};
constexpr Choice kTabSwitch[] = {
    {"on", tab::kOnWithTimer}, {"off", tab::kOff}, {"notimers", tab::kOnWithoutTimer}};
constexpr Choice kDisplay[] = {{"on", 1}, {"off", 0}};
constexpr Choice kCall[] = {{"in", 1}, {"end", 0}};
// These are bits to merge into "Main", not its whole value: charging is 0x3, and full is 0x5,
// without the charging bit.
constexpr Choice kPower[] = {{"battery", 0},
                             {"ac", kMainExternal},
                             {"charging", kMainExternal | kMainCharging},
                             {"full", kMainExternal | kMainFull}};

// Exact, case-sensitive match; null when the word is not in the table. The pointer is into a
// constant table, so it stays valid.
template <std::size_t N>
const Choice* Find(const Choice (&choices)[N], std::string_view word) {
  for (const Choice& c : choices)
    if (c.word == word) return &c;
  return nullptr;
}

template <std::size_t N>
std::string Words(const Choice (&choices)[N]) {
  std::string out;
  for (const Choice& c : choices) out += (out.empty() ? "" : "|") + std::string(c.word);
  return out;
}

// In the same order as Words, so that the help can set the two lists side by side.
template <std::size_t N>
std::string Values(const Choice (&choices)[N]) {
  std::string out;
  for (const Choice& c : choices) out += (out.empty() ? "" : "|") + std::to_string(c.value);
  return out;
}

bool WriteDword(DeviceAccess& reg, HKEY hive, std::u16string_view key, std::u16string_view name,
                DWORD v, std::string* why) {
  if (reg.SetValue(hive, key, name, REG_DWORD, DwordBytes(v)) == ERROR_SUCCESS) return true;
  *why = "cannot write " + ToUtf8(name) + ": " + reg.LastError();
  return false;
}

// Gives nothing when the value cannot be read, which lets callers tell a missing value from a
// stored 0. The registry type is not looked at, only the data.
std::optional<DWORD> ReadDword(DeviceAccess& reg, HKEY hive, std::u16string_view key,
                               std::u16string_view name) {
  host::StoredValue v;
  if (reg.GetValue(hive, key, name, &v) != ERROR_SUCCESS) return std::nullopt;
  return DwordOf(v.data);
}

std::string Describe(std::u16string_view name, DWORD v) {
  return ToUtf8(name) + " " + std::to_string(v);
}

bool ApplyOnce(DeviceAccess* device, const std::vector<std::string>& args, std::string* done,
               std::string* why);

}  // namespace

// Must match the branches of ApplyOnce: a word accepted here without a branch there would fall
// through to the code for resume. `card` is not among them; it goes through ApplyCard.
bool IsVerb(std::string_view w) {
  return w == "tab" || w == "display" || w == "call" || w == "power" || w == "data" ||
         w == "advance" || w == "resume";
}

// With a null device the arguments are only checked, which is how scenario lines and the command
// line test a verb before anything is opened.
bool ApplyVerb(DeviceAccess* device, const std::vector<std::string>& args, std::string* done,
               std::string* why) {
  if (!device) return ApplyOnce(nullptr, args, done, why);
  // One driver event, one commit: a start never sees half of it.
  if (device->Event([&] { return ApplyOnce(device, args, done, why); })) return true;
  // An empty *why means that the verb itself did not complain and the event around it failed. This
  // works only if the caller passes *why in empty.
  if (why->empty()) *why = "cannot write the event: " + device->LastError();
  return false;
}

namespace {

// Checks the arguments first and writes only when there is a device. In a check, power and advance
// leave *done alone, because their text needs values read from the device.
bool ApplyOnce(DeviceAccess* device, const std::vector<std::string>& args, std::string* done,
               std::string* why) {
  if (args.empty() || !IsVerb(args[0])) {
    *why = "unknown verb";
    return false;
  }
  const std::string& verb = args[0];
  // The count includes the verb itself.
  std::size_t want = verb == "resume" ? 1 : 2;
  if (args.size() != want) {
    *why = verb + (want == 1 ? " takes no argument" : " takes one argument");
    return false;
  }
  std::string_view arg = want == 2 ? std::string_view(args[1]) : std::string_view();
  bool apply = device != nullptr;
  // The device is touched only when applying.
  DeviceAccess* reg = device;

  if (verb == "tab") {
    // One word picks both the value's name and its data: a view word writes kHomeTabIsActive, a
    // switch word writes kStart.
    const Choice* view = Find(kTabView, arg);
    const Choice* on = Find(kTabSwitch, arg);
    if (!view && !on) {
      *why = "tab takes " + Words(kTabView) + "|" + Words(kTabSwitch);
      return false;
    }
    std::u16string_view name = view ? names::kHomeTabIsActive : names::kStart;
    DWORD v = view ? view->value : on->value;
    *done = Describe(name, v);
    // !apply has to come first: reg is null during a check, and the short circuit keeps it from
    // being dereferenced.
    return !apply || WriteDword(*reg, HKEY_CURRENT_USER, names::kStateKey, name, v, why);
  }
  if (verb == "display") {
    const Choice* c = Find(kDisplay, arg);
    if (!c) {
      *why = "display takes " + Words(kDisplay);
      return false;
    }
    // Backlight first: a run started by the display value finds it already set.
    std::string backlight = c->value ? "0" : "4";
    *done = Describe(names::kDispOnValue, c->value) + ", " + std::string(F::kBacklight) + " " +
            backlight;
    // If the figure cannot be set, the && chain ends there and the display value is not written.
    return !apply || (device->SetFigure(std::string(F::kBacklight), backlight, why) &&
                      WriteDword(*reg, HKEY_LOCAL_MACHINE, names::kDisplayKeyHKLM,
                                 names::kDispOnValue, c->value, why));
  }
  if (verb == "call") {
    const Choice* c = Find(kCall, arg);
    if (!c) {
      *why = "call takes " + Words(kCall);
      return false;
    }
    *done = Describe(names::kActiveCallCount, c->value);
    return !apply || WriteDword(*reg, HKEY_LOCAL_MACHINE, names::kPhoneKey,
                                names::kActiveCallCount, c->value, why);
  }
  if (verb == "power") {
    const Choice* c = Find(kPower, arg);
    if (!c) {
      *why = "power takes " + Words(kPower);
      return false;
    }
    // True for ac, charging and full, which all carry bit 0x1; false for battery.
    bool external = c->value & kMainExternal;
    // Everything below reads the device, so a check must end here.
    if (!apply) return true;
    // Replaces the three owned bits and keeps the rest. With 0x13 stored, `power full` gives 0x13
    // & ~0x7 = 0x10, then | 0x5 = 0x15. A missing value counts as 0.
    DWORD main = (ReadDword(*reg, HKEY_LOCAL_MACHINE, names::kBatteryKeyWatched,
                            names::kBatteryMain).value_or(0) & ~kMainBits) | c->value;
    // Kept optional because a missing value is treated differently from 0 further down. A stored 3
    // stays 3 on external power and becomes 0 on battery; 0 or missing becomes 1 on external
    // power.
    std::optional<DWORD> cable =
        ReadDword(*reg, HKEY_LOCAL_MACHINE, names::kUsbKey, names::kCableIn);
    // The USB driver: 0 without a cable; a plugged cable keeps what is there.
    DWORD newCable = external ? (cable.value_or(0) ? *cable : 1) : 0;
    *done = std::string(F::kAcLine) + " " + (external ? "1" : "0") + ", " +
            Describe(names::kBatteryMain, main) + ", " + Describe(names::kCableIn, newCable);
    // The other sources leave the battery percentage as it was.
    if (c->value & kMainFull) *done += ", " + std::string(F::kBatteryPercent) + " 100";
    // Figures are set before the registry values, and the first failure returns without trying the
    // later writes.
    if (!device->SetFigure(std::string(F::kAcLine), external ? "1" : "0", why)) return false;
    if ((c->value & kMainFull) &&
        !device->SetFigure(std::string(F::kBatteryPercent), "100", why))
      return false;
    if (!WriteDword(*reg, HKEY_LOCAL_MACHINE, names::kBatteryKeyWatched, names::kBatteryMain,
                    main, why))
      return false;
    // Written only when it changes or does not exist yet. Going from ac to charging leaves it
    // alone, while `power battery` on a device without the value creates it as 0.
    if (cable.value_or(0) != newCable || !cable)
      return WriteDword(*reg, HKEY_LOCAL_MACHINE, names::kUsbKey, names::kCableIn, newCable, why);
    return true;
  }
  if (verb == "data") {
    std::uint64_t n;
    // The limit is the largest DWORD, so the casts below lose nothing.
    if (!ParseUnsigned(arg, 0xFFFFFFFFu, &n)) {
      *why = "data takes a number of connections (0..4294967295)";
      return false;
    }
    *done = Describe(names::kCellularCount, static_cast<DWORD>(n));
    return !apply || WriteDword(*reg, HKEY_LOCAL_MACHINE, names::kCellularKey,
                                names::kCellularCount, static_cast<DWORD>(n), why);
  }
  if (verb == "advance") {
    std::int64_t ms;
    if (!ParseDuration(arg, &ms)) {
      *why = "advance takes a duration: 45s, 10m, 2h, 1h30m, 1500ms";
      return false;
    }
    if (!apply) return true;
    std::string error;
    if (!device->AdvanceClock(ms, &error)) {
      *why = "cannot move the clock: " + error;
      return false;
    }
    *done = std::string(F::kClock) + " " +
            host::FormatLocalTime(host::DeviceNowMs(device->store()));
    return true;
  }
  // resume: the wake-up starts, queued for the system service (the next
  // `run` carries them out when none runs now).
  *done = "wake-up";
  // A check of resume has nothing left to test once the argument count is right.
  if (!apply) return true;
  host::Store& store = device->store();
  host::LocalMs now = host::DeviceNowMs(store);
  // Written before the starts are queued, and also when no program is registered for the wake-up.
  // Timeline::Report leaves lines with this first word out of what a run decided.
  host::JournalNow(store, F::kJournalResume);
  std::string line = ToUtf8(names::kAppRunAfterWakeup);
  int queued = 0;
  for (const host::EventStart& e : device->EventStarts()) {
    // Starts registered for other events are passed over. If none is left, the verb still succeeds
    // and reports 0 queued.
    if (e.event != NOTIFICATION_EVENT_WAKEUP) continue;
    if (!store.QueueStart(e.app, line, now)) {
      *why = "cannot queue the wake-up start: " + store.LastError();
      return false;
    }
    ++queued;
  }
  *done = "wake-up, " + std::to_string(queued) + " start(s) queued";
  return true;
}

}  // namespace

namespace {

// The name becomes one path component under the device's root folder, so separators, "." and "..",
// which would lead elsewhere, are refused, as is text that ArgText cannot convert.
bool ValidCardName(std::string_view name) {
  std::u16string text;
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find_first_of("\\/") == std::string_view::npos && ArgText(name, &text);
}

// Gives malformed arguments a code of their own, apart from failures of the device.
LONG Bad(std::string* why, std::string text) {
  *why = std::move(text);
  return ERROR_INVALID_PARAMETER;
}

// Runs twice for a real change: once with a null device to check, then inside the event to apply.
LONG CardOnce(DeviceAccess* device, const std::vector<std::string>& args, std::string* done,
              std::string* why) {
  bool add = args.size() >= 2 && args[1] == "add";
  bool remove = args.size() >= 2 && args[1] == "remove";
  if (!add && !remove) return Bad(why, "card takes add NAME [TOTAL_BYTES FREE_BYTES] or remove NAME");
  // The sizes come as a pair or not at all: `card add NAME 100` has four words and is refused.
  if (remove ? args.size() != 3 : args.size() != 3 && args.size() != 5)
    return Bad(why, remove ? "card remove takes NAME" : "card add takes NAME [TOTAL_BYTES FREE_BYTES]");
  const std::string& name = args[2];
  if (!ValidCardName(name)) return Bad(why, "bad card name '" + name + "': one folder name");
  host::MountedFolder card{name, std::nullopt, std::nullopt};
  if (args.size() == 5) {
    // The largest signed 64-bit number, so either size also fits a signed field.
    constexpr std::uint64_t kMax = 0x7FFFFFFFFFFFFFFFull;
    std::uint64_t total, free;
    if (!ParseUnsigned(args[3], kMax, &total) || !ParseUnsigned(args[4], kMax, &free))
      return Bad(why, "bad size: TOTAL_BYTES and FREE_BYTES are unsigned decimals");
    // Equal sizes pass: that is an empty card.
    if (free > total) return Bad(why, "bad size: more free bytes than total bytes");
    card.totalBytes = total;
    card.freeBytes = free;
  }
  *done = std::string(remove ? "card removed: " : "card mounted: ") + name;
  if (card.totalBytes)
    *done += " (" + args[3] + " bytes, " + args[4] + " free)";
  // A check ends here, before the file system is touched.
  if (!device) return ERROR_SUCCESS;
  if (add) {
    std::string folder = device->RootPath() + "/" + name;
    struct stat st;
    // lstat does not follow links, so a symbolic link under this name is refused as not a folder.
    // An existing folder is used as it is, with its contents.
    if (lstat(folder.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        *why = folder + " exists and is not a folder";
        return ERROR_ACCESS_DENIED;
      }
    } else if (mkdir(folder.c_str(), 0755) != 0) {
      *why = "cannot make " + folder + ": " + std::strerror(errno);
      return ERROR_ACCESS_DENIED;
    }
  }
  std::string error;
  LONG rc = device->MarkCard(card, add, &error);
  // Only for remove does "not found" mean that there is no such card; for add it is reported like
  // other failures.
  if (rc == ERROR_FILE_NOT_FOUND && remove) *why = "no card '" + name + "'";
  else if (rc != ERROR_SUCCESS) *why = "cannot mark the card: " + error;
  return rc;
}

}  // namespace

LONG ApplyCard(DeviceAccess* device, const std::vector<std::string>& args, std::string* done,
               std::string* why) {
  if (!device) return CardOnce(nullptr, args, done, why);
  // Checking before the event opens means that bad arguments never start one.
  LONG rc = CardOnce(nullptr, args, done, why);
  if (rc != ERROR_SUCCESS) return rc;
  // Inserting or taking out a card is one event of the storage driver.
  bool written = device->Event([&] {
    // Event hands back only success or failure, so the exact code leaves the lambda through the
    // captured rc.
    rc = CardOnce(device, args, done, why);
    return rc == ERROR_SUCCESS;
  });
  // The card step succeeded but the event around it did not. In the other failures rc and *why
  // already come from CardOnce and are kept.
  if (!written && rc == ERROR_SUCCESS) {
    *why = "cannot write the event: " + device->LastError();
    rc = ERROR_BADDB;
  }
  return rc;
}

// Makes one subcommand per verb. The callbacks run later, when the command line is parsed, and
// hold ctx by reference, so ctx must outlive app's parsing.
void AddVerbCommands(cli::App& app, Context& ctx) {
  struct VerbHelp {
    const char* verb;
    // Null for a verb that takes no argument; no option is then added.
    const char* arg;
    std::string help;
  };
  auto u = [](std::u16string_view name) { return ToUtf8(name); };
  auto at = [&u](std::u16string_view key, std::u16string_view name) {
    return "\"" + u(name) + "\" under HKLM\\" + u(key);
  };
  const std::string figure = std::string(F::kAcLine);
  const VerbHelp kVerbs[] = {
      {"tab", "STATE",
       "the home tab: " + Words(kTabView) + " set " + u(names::kHomeTabIsActive) + " " +
           Values(kTabView) + ";\n" + Words(kTabSwitch) + " set " + u(names::kStart) + " " +
           Values(kTabSwitch)},
      {"display", "on|off",
       "the display driver: " + at(names::kDisplayKeyHKLM, names::kDispOnValue) +
           " 1|0, figure " + std::string(F::kBacklight) + " 0|4"},
      {"call", "in|end", "the phone: " + at(names::kPhoneKey, names::kActiveCallCount) + " 1|0"},
      {"power", "SOURCE",
       "the battery driver: " + Words(kPower) + " set the figure " + figure + " (0 or 1), " +
           at(names::kBatteryKeyWatched, names::kBatteryMain) +
           "\n(0x1 external power, 0x2 charging, 0x4 full; full also sets " +
           std::string(F::kBatteryPercent) + " 100)\nand " + at(names::kUsbKey, names::kCableIn) +
           " (0 unplugged, 1 when a cable comes in)"},
      {"data", "N", "data connections: " + at(names::kCellularKey, names::kCellularCount)},
      {"advance", "DURATION",
       "move the device clock (and the tick count) on: 45s, 10m, 2h, 1h30m, 1500ms"},
      {"resume", nullptr,
       "the device wakes up: the wake-up (event 11) starts are queued for the system service"},
  };
  for (const VerbHelp& v : kVerbs) {
    cli::App* sub = app.add_subcommand(v.verb, v.help);
    // Shared because the option writes into this string during parsing, after the loop has ended;
    // the callback's copy of the pointer keeps it alive.
    auto arg = std::make_shared<std::string>();
    if (v.arg) sub->add_option(v.arg == std::string("STATE") ? "state" : "value", *arg, v.arg)
                   ->required();
    std::string verb = v.verb;
    // verb and hasArg are captured by value, since kVerbs is gone by the time this runs.
    sub->callback([&ctx, verb, arg, hasArg = v.arg != nullptr] {
      // The same shape as the words of a scenario line, so both routes go through the same checks.
      std::vector<std::string> args{verb};
      if (hasArg) args.push_back(*arg);
      std::string done, why;
      // Check before opening: a bad argument never touches the device.
      if (!ApplyVerb(nullptr, args, &done, &why)) {
        ctx.Fail(why);
        return;
      }
      DeviceAccess* device = ctx.OpenDevice();
      if (!device) return;
      // Repeats the checks and fills done again, now with what was read from the device.
      if (!ApplyVerb(device, args, &done, &why)) {
        ctx.Fail(why);
        return;
      }
      std::printf("%s\n", done.c_str());
    });
  }
}

}  // namespace zrv::device
