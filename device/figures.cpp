// set FIGURE VALUE | get FIGURE: what the device's hardware reports.
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "device/commands.h"

namespace zrv::device {

namespace {
// Both commands fill the same fields; one command line runs one of them.
struct FigureArgs {
  std::string name, value;
};

// One line for each figure, with the default in parentheses where there is one.
std::string FigureHelp() {
  std::string s = "figures (default on a fresh device):";
  for (const host::FigureInfo& f : host::Figures()) {
    s += "\n  " + std::string(f.name) + ": " + std::string(f.form);
    if (!f.defaultValue.empty()) s += " (" + std::string(f.defaultValue) + ")";
  }
  return s;
}
}  // namespace

void AddFigureCommands(CLI::App& app, Context& ctx) {
  // The callbacks run while the command line is parsed, after this function has returned. Their
  // copies of the pointer keep the fields alive.
  auto args = std::make_shared<FigureArgs>();
  CLI::App* set = app.add_subcommand("set", "set a device figure");
  set->footer(FigureHelp());
  set->add_option("FIGURE", args->name, "figure name")->required();
  set->add_option("VALUE", args->value, "its value")->required();
  set->callback([&ctx, args] {
    std::string why;
    // Checked before the store is opened, so a bad value is reported even without a device.
    if (!host::ValidFigure(args->name, args->value, &why)) {
      ctx.Fail(why);
      return;
    }
    host::Store* store = ctx.OpenStore();
    // A null store was already reported by OpenStore.
    if (store && !host::SetFigure(*store, args->name, args->value, &why)) ctx.Fail(why);
  });

  CLI::App* get = app.add_subcommand("get", "print a device figure");
  get->footer(FigureHelp());
  get->add_option("FIGURE", args->name, "figure name")->required();
  get->callback([&ctx, args] {
    std::string why, value;
    bool known = false;
    // An unknown name is refused before the store is opened, and gets its own message.
    for (const host::FigureInfo& f : host::Figures()) known = known || f.name == args->name;
    if (!known) {
      ctx.Fail("unknown figure '" + args->name + "'");
      return;
    }
    host::Store* store = ctx.OpenStore();
    if (!store) return;
    host::GetFigure(*store, args->name, &value);
    std::printf("%s\n", value.c_str());
  });
}

}  // namespace zrv::device
