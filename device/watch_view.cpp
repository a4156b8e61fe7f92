// zrvdevice watch: the shared state key the way the home tab shows it, redrawn
// whenever a value changes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <CLI/CLI.hpp>

#include "device/commands.h"
#include "device/holds.h"
#include "device/scenario.h"
#include "device/service.h"
#include "shared/names.h"
#include "shared/posix/registry.h"
#include "shared/text.h"

namespace zrv::device {

namespace {

// Renders the device's published state values as labelled text lines, once or as a live view. View
// turns each stored value into text, with "-" standing in for one that cannot be read;
// RenderTabView builds the whole block from it, and the watch command prints that block. Control
// polls rather than waits for events: each pass renders everything again and compares the result
// with the text last printed. The store is held by reference throughout, so it must outlive the
// View.
class View {
 public:
  explicit View(host::Store& store) : reg_(store, [&store] { return host::DeviceNowMs(store); }) {}

  // The stored type is not checked here, unlike in Text; the bytes go to DwordOf whatever type
  // they were written with.
  std::optional<DWORD> Number(std::u16string_view name) {
    host::StoredValue v;
    if (!Get(name, &v)) return std::nullopt;
    return DwordOf(v.data);
  }
  std::optional<std::string> Text(std::u16string_view name) {
    host::StoredValue v;
    if (!Get(name, &v) || v.type != REG_SZ) return std::nullopt;
    return TextOf(v.data);
  }
  // The unit is added only to a real number, so a missing value reads "-" and not "- %".
  std::string N(std::u16string_view name, const char* unit = "") {
    std::optional<DWORD> n = Number(name);
    return n ? std::to_string(*n) + unit : "-";
  }
  // Currents and temperatures are stored as two's complement.
  std::string Signed(std::u16string_view name, const char* unit = "") {
    // The cast reads the same 32 bits as signed: a stored 4294967246 with unit " mA" prints as
    // "-50 mA".
    std::optional<DWORD> n = Number(name);
    return n ? std::to_string(static_cast<std::int32_t>(*n)) + unit : "-";
  }
  std::string T(std::u16string_view name) { return Text(name).value_or("-"); }
  std::string Stamp(std::u16string_view name) {
    std::optional<DWORD> n = Number(name);
    return n ? StampText(*n) : "-";
  }

 private:
  // Any result but ERROR_SUCCESS counts as no value, so an absent value and a failed read look
  // alike to the callers.
  bool Get(std::u16string_view name, host::StoredValue* v) {
    return reg_.GetValue(HKEY_CURRENT_USER, names::kStateKey, name, v) == ERROR_SUCCESS;
  }
  host::Registry reg_;
};

}  // namespace

// Every value is a separate registry read, so one view can mix values from before and after a
// write in progress.
std::string RenderTabView(host::Store& store) {
  namespace K = names;
  View v(store);
  std::string out;
  // Pads the label to 12 columns so the texts line up; an empty label indents a continuation line.
  // The buffer would cut a label longer than 15 characters.
  auto line = [&out](const char* label, const std::string& text) {
    char head[16];
    std::snprintf(head, sizeof head, "%-12s", label);
    out += head + text + "\n";
  };

  std::optional<DWORD> ac = v.Number(K::kBatteryACPower);
  // A value other than 0 or 1 is shown by its number: 255 gives "power source 255".
  std::string source = !ac ? "-" : *ac == 0 ? "on battery" : *ac == 1 ? "external power"
                                                          : "power source " + std::to_string(*ac);
  // A missing flag counts as 0, so nothing is appended for it.
  if (v.Number(K::kBatteryCharging).value_or(0)) source += ", charging";
  if (v.Number(K::kBatteryFull).value_or(0)) source += ", full";
  line("Battery", v.N(K::kBatteryLifePercent, " %") + ", " + source);
  line("", v.N(K::kBatteryVoltage, " mV") + ", " + v.Signed(K::kBatteryCurrent, " mA") +
               " (average " + v.Signed(K::kBatteryAverageCurrent, " mA") + "), " +
               v.Signed(K::kBatteryHourConsumed, " mAh") + " used, temperature " +
               v.Signed(K::kBatteryTemperature));
  line("Signal", v.N(K::kPhoneSignalStrength));
  line("Memory", v.N(K::kMemoryLoad, " %") + " in use, " + v.N(K::kMemoryFree) + " of " +
                     v.N(K::kMemoryTotal, " MiB") + " free");
  line("Up-time", v.T(K::kUpTimeExact) + " (" + v.N(K::kUpTimeHours, " h") + ")");
  line("Storage", "main " + v.N(K::kFreeMainStorage) + " of " + v.N(K::kTotalMainStorage, " MiB") +
                      " free, card " + v.N(K::kFreeSDStorage) + " of " +
                      v.N(K::kTotalSDStorage, " MiB") + " free");
  line("Next alarm", v.T(K::kTimeToNextAlarm));
  line("Cell", v.T(K::kCell));
  std::optional<DWORD> disp = v.Number(K::kDispOn), power = v.Number(K::kDispPowerOn);
  // The std::string wrapper is needed because two C strings cannot be joined with +. An absent
  // power value drops the suffix instead of showing "-".
  line("Display", std::string(!disp ? "-" : *disp ? "on" : "off") +
                      (!power ? "" : *power ? ", powered" : ", unpowered"));
  line("Calls", v.N(K::kPhoneCallCount) + " active, " + v.N(K::kGPRSCount) + " data connection(s)");
  line("Status", v.T(K::kErrorDescription) + " (" + v.N(K::kErrorNumber) + ")" +
                     (v.Number(K::kUpdated).value_or(0) ? ", fresh" : ""));
  line("Next start", v.Stamp(K::kTimerNextStart) + " (last " + v.Stamp(K::kTimerLastStart) +
                         "), cell refresh " + v.Stamp(K::kCellNextTimeMin));
  std::optional<DWORD> start = v.Number(K::kStart);
  std::optional<DWORD> tab = v.Number(K::kHomeTabIsActive);
  // Tab values besides 1 and 2, 0 included, read "other tab"; a start value above 1 reads "on
  // without timers".
  line("Tab", std::string(!tab ? "-" : *tab == 1 ? "shown" : *tab == 2 ? "lock screen" : "other tab") +
                  ", tool " +
                  (!start ? "-" : *start == 0 ? "off" : *start == 1 ? "on" : "on without timers"));
  return out;
}

void AddWatchCommands(CLI::App& app, Context& ctx) {
  // Shared with the callback, which runs during parsing, after this function has returned; a local
  // bool would be gone by then.
  auto once = std::make_shared<bool>(false);
  CLI::App* watch = app.add_subcommand(
      "watch", "a live view of the published values as the home tab shows them: battery, "
               "signal, memory, up-time, storage, next alarm, cell, display, status, next "
               "start; redrawn when a value changes and on a resize, until interrupted");
  watch->add_flag("--once", *once, "print the view once and end");
  watch->callback([&ctx, once] {
    host::Store* store = ctx.OpenStore();
    if (!store) return;
    // Ends before the hold is taken, so a single print never registers as a watcher.
    if (*once) {
      std::fputs(RenderTabView(*store).c_str(), stdout);
      return;
    }
    // Seen by `init --force`, which then leaves the device alone.
    std::string why;
    // Stays in scope until the loop ends, covering the entire live view.
    std::unique_ptr<Hold> hold = Hold::Watch(ctx.Device(), &why);
    if (!hold) {
      ctx.Fail(why);
      return;
    }
    const std::atomic<bool>& stop = StopOnSignals();
    bool tty = isatty(STDOUT_FILENO);
    std::string shown;
    while (!stop.load()) {
      // The clock is printed outside this text, so passing time alone causes no redraw. The view
      // is never empty, so the first pass always prints.
      std::string view = RenderTabView(*store);
      if (view != shown) {
        // On a terminal the cursor goes home and the screen is cleared; in a pipe or file, a blank
        // line separates successive views instead.
        if (tty) std::fputs("\x1b[H\x1b[2J", stdout);
        else if (!shown.empty()) std::fputs("\n", stdout);
        std::printf("%s  device %s\n%s", ClockText(host::DeviceNowMs(*store)).c_str(),
                    ctx.Device().c_str(), view.c_str());
        // Output to a pipe or file is block-buffered, so without the flush a view could sit unseen
        // until later ones filled the buffer.
        std::fflush(stdout);
        shown = std::move(view);
      }
      // Also bounds how long an interrupt waits to be noticed: about 100 ms plus one render.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

}  // namespace zrv::device
