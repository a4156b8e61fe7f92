// The device figures: raw values in the store, their forms and defaults.
#include "shared/posix/store/internal.h"

#include "shared/bindings/device_names.h"
#include "shared/bindings/power_records.h"

#include <vector>

namespace zrv::host {

using namespace store_detail;

// Returns the text exactly as stored, with no default and no check of the name or value. A failed
// read also gives nullopt, because Row() is true only for SQLITE_ROW, so GetFigure then falls back
// to the default.
std::optional<std::string> Store::RawFigure(std::string_view name) {
  std::lock_guard lock(mutex_);
  Statement q(Prepare("SELECT value FROM figures WHERE name = ?"));
  if (!q.Text(1, name).Row()) return std::nullopt;
  return q.ColText(0);
}

// Inserts or overwrites in one statement and checks nothing itself; SetFigure validates before it
// calls this. False means the write did not finish, which includes a store marked as faulty, where
// Step() refuses writes.
bool Store::SetRawFigure(std::string_view name, std::string_view value) {
  std::lock_guard lock(mutex_);
  return Statement(Prepare("INSERT INTO figures(name, value) VALUES(?, ?)"
                           " ON CONFLICT(name) DO UPDATE SET value = excluded.value"))
      .Text(1, name)
      .Text(2, value)
      .Done();
}

// --- Figures ---

namespace {

enum class Form { kClock, kTick, kByte, kPercent, kU32, kI32, kOkFail, kBacklight, kPowerState,
                  kCell, kPresence };

struct FigureDef {
  FigureInfo info;
  Form form;
};

namespace F = names::figure;

// The third text of a row is what ValidFigure quotes in its error, while ValidForm does the
// checking, so a changed range must be changed in both. GetFigure works out kClock and kTick from
// the clock and never returns their defaults.
constexpr FigureDef kFigures[] = {
    {{F::kClock, "", "YYYY-MM-DD HH:MM:SS"}, Form::kClock},
    {{F::kTick, "600000", "0..4294967295"}, Form::kTick},
    {{F::kAcLine, "0", "0..255"}, Form::kByte},
    {{F::kBatteryPercent, "80", "0..255"}, Form::kByte},
    {{F::kBatteryVoltage, "3900", "0..4294967295"}, Form::kU32},
    {{F::kBatteryCurrent, "-120", "-2147483648..2147483647"}, Form::kI32},
    {{F::kBatteryAverageCurrent, "-110", "-2147483648..2147483647"}, Form::kI32},
    {{F::kBatteryMahConsumed, "400", "-2147483648..2147483647"}, Form::kI32},
    {{F::kBatteryTemperature, "25", "-2147483648..2147483647"}, Form::kI32},
    {{F::kPowerStatus, F::kOk, "ok | fail"}, Form::kOkFail},
    {{F::kBacklight, "0", "0..4 | fail"}, Form::kBacklight},
    {{F::kPowerState, "on", "a name of letters, digits, '_' or '-' (at most 31) | fail"},
     Form::kPowerState},
    {{F::kMemoryLoad, "42", "0..100"}, Form::kPercent},
    {{F::kMemoryTotal, "134217728", "0..4294967295"}, Form::kU32},
    {{F::kMemoryAvail, "50331648", "0..4294967295"}, Form::kU32},
    {{F::kCell, "262,101,999", "MCC,LAC,CID (each 0..4294967295) | none"}, Form::kCell},
    {{F::kRadio, F::kPresent, "present | absent"}, Form::kPresence},
    {{F::kLockService, F::kPresent, "present | absent"}, Form::kPresence},
};

// Exact, case-sensitive match; the pointer leads into the static table, so it stays valid.
const FigureDef* FindFigure(std::string_view name) {
  for (const auto& f : kFigures)
    if (f.info.name == name) return &f;
  return nullptr;
}

// Numbers are parsed as 64-bit, so 4294967296 parses and then fails the 32-bit limit instead of
// wrapping to 0. ParseNumber also rejects empty text, a leading '+' and trailing characters; `n`
// is read only after it succeeds.
bool ValidForm(Form form, std::string_view v) {
  std::int64_t n;
  switch (form) {
    case Form::kClock: {
      LocalMs t;
      return ParseLocalTime(v, &t);
    }
    case Form::kTick:
    case Form::kU32: return ParseNumber(v, &n) && n >= 0 && n <= 0xFFFFFFFFLL;
    case Form::kByte: return ParseNumber(v, &n) && n >= 0 && n <= 255;
    case Form::kPercent: return ParseNumber(v, &n) && n >= 0 && n <= 100;
    case Form::kI32: return ParseNumber(v, &n) && n >= INT32_MIN && n <= INT32_MAX;
    case Form::kOkFail: return v == F::kOk || v == F::kFail;
    // The word is tested first because it would not parse as a number.
    case Form::kBacklight: return v == F::kFail || (ParseNumber(v, &n) && n >= 0 && n <= 4);
    case Form::kPowerState:
      if (v.empty() || v.size() > 31) return false;
      for (char c : v)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
          return false;
      return true;
    case Form::kCell: return v == F::kNone || CellRecord(v).has_value();
    case Form::kPresence: return v == F::kPresent || v == F::kAbsent;
  }
  return false;
}

}  // namespace

std::span<const FigureInfo> Figures() {
  // Built once, on the first call, and not changed afterwards, so the returned span stays valid.
  static const std::vector<FigureInfo> infos = [] {
    std::vector<FigureInfo> v;
    for (const auto& f : kFigures) v.push_back(f.info);
    return v;
  }();
  return infos;
}

// `why` is written only on failure, and without a null check, so callers must pass a real string.
bool ValidFigure(std::string_view name, std::string_view value, std::string* why) {
  const FigureDef* f = FindFigure(name);
  if (!f) {
    *why = "unknown figure '" + std::string(name) + "'";
    return false;
  }
  if (!ValidForm(f->form, value)) {
    *why = "bad value '" + std::string(value) + "' for " + std::string(name) + " (" +
           std::string(f->info.form) + ")";
    return false;
  }
  return true;
}

// False only for an unknown name, which leaves `out` untouched. Stored text is returned without
// being validated again.
bool GetFigure(Store& store, std::string_view name, std::string* out) {
  const FigureDef* f = FindFigure(name);
  if (!f) return false;
  if (f->form == Form::kClock) {
    *out = FormatLocalTime(DeviceNowMs(store));
  } else if (f->form == Form::kTick) {
    *out = std::to_string(TickCount(store));
  } else {
    *out = store.RawFigure(name).value_or(std::string(f->info.defaultValue));
  }
  return true;
}

// Also nullopt when the figure's text is not one whole number: "fail" does not parse, and
// "262,101,999" stops at the first comma.
std::optional<std::int64_t> FigureNumber(Store& store, std::string_view name) {
  std::string value;
  std::int64_t n;
  if (!GetFigure(store, name, &value) || !ParseNumber(value, &n)) return std::nullopt;
  return n;
}

bool SetFigure(Store& store, std::string_view name, std::string_view value, std::string* why) {
  if (!ValidFigure(name, value, why)) return false;
  const FigureDef* f = FindFigure(name);
  bool ok;
  if (f->form == Form::kClock) {
    LocalMs target;
    // The result can be ignored: ValidFigure has already parsed this same text.
    ParseLocalTime(value, &target);
    Store::Clock c = store.ClockState();
    std::int64_t offset = target - HostLocalNowMs();
    // Must run before offsetMs is overwritten, as it needs the old offset. With host time 1000000,
    // offset 0 and bootMs 400000, the tick is 600000; setting the clock to 1500000 makes the
    // offset 500000 and bootMs 900000, and the difference is still 600000.
    c.bootMs += offset - c.offsetMs;  // the tick count runs on undisturbed
    c.offsetMs = offset;
    ok = store.SetClockState(c);
  } else if (f->form == Form::kTick) {
    std::int64_t tick;
    ParseNumber(value, &tick);
    Store::Clock c = store.ClockState();
    // Moves the boot time and leaves the clock alone: with host time 1000000, offset 500000 and
    // tick 600000, bootMs becomes 900000.
    c.bootMs = HostLocalNowMs() + c.offsetMs - tick;
    ok = store.SetClockState(c);
  } else {
    ok = store.SetRawFigure(name, value);
  }
  if (!ok) *why = store.LastError();
  return ok;
}

}  // namespace zrv::host
