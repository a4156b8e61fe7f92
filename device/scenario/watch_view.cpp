// zrvdevice watch: the shared state key the way the home tab shows it, redrawn
// whenever a value changes.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "device/cli/cli.h"
#include "device/access/context.h"
#include "device/formats/values.h"
#include "device/access/device_access.h"
#include "device/service/holds.h"
#include "device/scenario/scenario.h"
#include "device/service/service.h"
#include "shared/names.h"
#include "shared/posix/registry.h"
#include "shared/text.h"

namespace zrv::device {

namespace {

// Takes one snapshot of the key in its constructor and answers lookups from it, so the fields of
// one drawing come from the same listing. The string getters turn an absent value into "-", with
// no unit behind it, so an empty listing still gives a full view.
class View {
 public:
  // The shared state key read once: one call of a Wine device's agent.
  explicit View(DeviceAccess& device) {
    std::vector<host::StoredValue> values;
    device.ListValues(HKEY_CURRENT_USER, names::kStateKey, &values);
    for (host::StoredValue& v : values) {
      // Names are folded here and again in Get, and both must go through the same function or
      // lookups miss. Should two names fold alike, the later one replaces the earlier.
      std::u16string folded;
      host::NormalizeKeyPath(v.name, &folded);
      values_[folded] = std::move(v);
    }
  }

  std::optional<DWORD> Number(std::u16string_view name) {
    host::StoredValue v;
    if (!Get(name, &v)) return std::nullopt;
    // The stored type is not checked here, unlike in Text; DwordOf is given just the bytes.
    return DwordOf(v.data);
  }
  std::optional<std::string> Text(std::u16string_view name) {
    host::StoredValue v;
    if (!Get(name, &v) || v.type != REG_SZ) return std::nullopt;
    return TextOf(v.data);
  }
  std::string N(std::u16string_view name, const char* unit = "") {
    std::optional<DWORD> n = Number(name);
    return n ? std::to_string(*n) + unit : "-";
  }
  // Currents and temperatures are stored as two's complement.
  std::string Signed(std::u16string_view name, const char* unit = "") {
    // A stored 0xFFFFFF38 prints as -200 here, where N would print 4294967096.
    std::optional<DWORD> n = Number(name);
    return n ? std::to_string(static_cast<std::int32_t>(*n)) + unit : "-";
  }
  std::string T(std::u16string_view name) { return Text(name).value_or("-"); }
  std::string Stamp(std::u16string_view name) {
    std::optional<DWORD> n = Number(name);
    return n ? StampText(*n) : "-";
  }

 private:
  bool Get(std::u16string_view name, host::StoredValue* v) {
    std::u16string folded;
    host::NormalizeKeyPath(name, &folded);
    auto it = values_.find(folded);
    if (it == values_.end()) return false;
    *v = it->second;
    return true;
  }
  std::map<std::u16string, host::StoredValue> values_;
};

std::atomic<bool> g_resized{false};
// Little is allowed inside a signal handler, so it just raises the flag and leaves the drawing to
// the watch loop.
void OnResize(int) { g_resized.store(true); }

void WatchResizes() {
  struct sigaction sa {};
  sa.sa_handler = OnResize;
  sigemptyset(&sa.sa_mask);
  // A system call that the resize interrupts, such as the write of a frame, is restarted where
  // possible instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, nullptr);
}

struct Size {
  std::size_t columns = 80, rows = 24;
};

// The terminal's size; 80x24 when it does not say.
Size TerminalSize() {
  Size size;
  winsize ws{};
  // The ioctl fails when stdout is no terminal, and a terminal may report zeros. Asking for both
  // above zero also keeps the caller's rows - 1 from wrapping round, since the type is unsigned.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    size.columns = ws.ws_col;
    size.rows = ws.ws_row;
  }
  return size;
}

// At most `rows` lines of at most `columns` characters (UTF-8 counted by
// character), so that the frame never scrolls the terminal.
std::string Fit(const std::string& frame, std::size_t columns, std::size_t rows) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t row = 0; row < rows && start < frame.size(); ++row) {
    std::size_t end = frame.find('\n', start);
    if (end == std::string::npos) end = frame.size();
    std::size_t shown = 0, i = start;
    for (; i < end; ++i) {
      // UTF-8 continuation bytes have the form 10xxxxxx; any other byte begins a character and is
      // counted.
      bool lead = (static_cast<unsigned char>(frame[i]) & 0xC0) != 0x80;
      // Stopping at the first byte of the surplus character keeps the last one whole: with 2
      // columns, "aéb" is cut after both bytes of the é.
      if (lead && shown++ == columns) break;
    }
    out += frame.substr(start, i - start) + "\n";
    start = end + 1;
  }
  return out;
}

}  // namespace

// The temporary access object lives until the full expression ends, so it outlasts the rendering.
std::string RenderTabView(host::Store& store) { return RenderTabView(*HostAccess(store)); }

// Builds the text from one fresh View. The clock is left out, so that the watch loop can compare
// two results to tell whether a value changed.
std::string RenderTabView(DeviceAccess& device) {
  namespace K = names;
  View v(device);
  std::string out;
  auto line = [&out](const char* label, const std::string& text) {
    char head[16];
    // Labels are padded to 12 columns, and an empty one makes a continuation line aligned under
    // the line above. The buffer would cut a label of more than 15 characters.
    std::snprintf(head, sizeof head, "%-12s", label);
    out += head + text + "\n";
  };

  std::optional<DWORD> ac = v.Number(K::kBatteryACPower);
  // Words exist for 0 and 1; another number is shown as it is, so 255 gives "power source 255".
  std::string source = !ac ? "-" : *ac == 0 ? "on battery" : *ac == 1 ? "external power"
                                                          : "power source " + std::to_string(*ac);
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
  // The unit stands once, behind the total: 120 and 512 give "main 120 of 512 MiB free".
  line("Storage", "main " + v.N(K::kFreeMainStorage) + " of " + v.N(K::kTotalMainStorage, " MiB") +
                      " free, card " + v.N(K::kFreeSDStorage) + " of " +
                      v.N(K::kTotalSDStorage, " MiB") + " free");
  line("Next alarm", v.T(K::kTimeToNextAlarm));
  line("Cell", v.T(K::kCell));
  std::optional<DWORD> disp = v.Number(K::kDispOn), power = v.Number(K::kDispPowerOn);
  // A missing power value drops its part altogether, while a missing display value still prints
  // "-".
  line("Display", std::string(!disp ? "-" : *disp ? "on" : "off") +
                      (!power ? "" : *power ? ", powered" : ", unpowered"));
  line("Calls", v.N(K::kPhoneCallCount) + " active, " + v.N(K::kGPRSCount) + " data connection(s)");
  line("Status", v.T(K::kErrorDescription) + " (" + v.N(K::kErrorNumber) + ")" +
                     (v.Number(K::kUpdated).value_or(0) ? ", fresh" : ""));
  line("Next start", v.Stamp(K::kTimerNextStart) + " (last " + v.Stamp(K::kTimerLastStart) +
                         "), cell refresh " + v.Stamp(K::kCellNextTimeMin));
  std::optional<DWORD> start = v.Number(K::kStart);
  std::optional<DWORD> tab = v.Number(K::kHomeTabIsActive);
  // Numbers other than 1 and 2, 0 included, count as another tab.
  line("Tab", std::string(!tab ? "-" : *tab == 1 ? "shown" : *tab == 2 ? "lock screen" : "other tab") +
                  ", tool " +
                  (!start ? "-" : *start == 0 ? "off" : *start == 1 ? "on" : "on without timers"));
  return out;
}

void AddWatchCommands(cli::App& app, Context& ctx) {
  // Shared because the callback runs after this function has returned; its copy of the pointer
  // keeps the flag alive. The context is captured by reference and must outlive the app's parsing.
  auto once = std::make_shared<bool>(false);
  cli::App* watch = app.add_subcommand(
      "watch", "a live view of the published values as the home tab shows them: battery, "
               "signal, memory, up-time, storage, next alarm, cell, display, status, next "
               "start; redrawn when a value changes and on a resize, until interrupted");
  watch->add_flag("--once", *once, "print the view once and end");
  watch->callback([&ctx, once] {
    host::Store* store = ctx.OpenStore();
    DeviceAccess* device = store ? ctx.OpenDevice() : nullptr;
    if (!device) return;
    // Leaves before the hold is taken, so a single view puts no watch lock on the device.
    if (*once) {
      std::fputs(RenderTabView(*device).c_str(), stdout);
      return;
    }
    // Seen by `init --force`, which then leaves the device alone.
    std::string why;
    std::unique_ptr<Hold> hold = Hold::Watch(ctx.Device(), &why);
    if (!hold) {
      ctx.Fail(why);
      return;
    }
    const std::atomic<bool>& stop = StopOnSignals();
    WatchResizes();
    bool tty = isatty(STDOUT_FILENO);
    std::string shown, shownClock;
    while (!stop.load()) {
      std::string view = RenderTabView(*device);
      std::string clock = ClockText(host::DeviceNowMs(*store));
      // Cleared before the drawing, so a resize that arrives meanwhile is kept for the next pass.
      bool resized = g_resized.exchange(false);
      // A terminal shows the clock running; a pipe gets a view per change.
      if (view != shown || resized || (tty && clock != shownClock)) {
        std::string frame = clock + "  " + ctx.Device() + "\n" + view;
        if (tty) {
          Size size = TerminalSize();
          // Moves the cursor home and clears the screen first. One row is held back because Fit
          // ends its lines with a newline, which on the bottom row would scroll the terminal.
          std::fputs(("\x1b[H\x1b[2J" + Fit(frame, size.columns, size.rows - 1)).c_str(), stdout);
        } else {
          std::fputs(((shown.empty() ? "" : "\n") + frame).c_str(), stdout);
        }
        // Output to a pipe is buffered in blocks, so without this a reader would see changes late.
        std::fflush(stdout);
        shown = std::move(view);
        shownClock = clock;
      }
      // Sets the polling pace: the values are read again at most ten times a second, and a stop is
      // noticed after the sleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

}  // namespace zrv::device
