// set FIGURE VALUE | get FIGURE: what the device's hardware reports.
#include <cstdio>
#include <memory>

#include "device/cli/cli.h"
#include <nlohmann/json.hpp>

#include "device/commands/commands.h"
#include "device/access/device_access.h"
#include "device/formats/suggest.h"

namespace zrv::device {

namespace {
// Registers the "set" and "get" subcommands, which write and read named device figures. Both
// callbacks share one FigureArgs through a shared pointer, so the parsed text outlives the
// registering function. Each command settles the figure name before it opens the device, so a
// wrong name is reported without touching one. Problems go to ctx.Fail, and the help footer of
// both commands is built from the host::Figures() table.
struct FigureArgs {
  std::string name, value;
};

std::string FigureHelp() {
  std::string s = "figures (default on a fresh device):";
  for (const host::FigureInfo& f : host::Figures()) {
    s += "\n  " + std::string(f.name) + ": " + std::string(f.form);
    // A figure without a default is listed with its form alone, not with empty parentheses.
    if (!f.defaultValue.empty()) s += " (" + std::string(f.defaultValue) + ")";
  }
  return s;
}
}  // namespace

void AddFigureCommands(cli::App& app, Context& ctx) {
  auto args = std::make_shared<FigureArgs>();
  cli::App* set = app.add_subcommand("set", "set a device figure");
  set->footer(FigureHelp());
  set->add_option("FIGURE", args->name, "figure name")->required();
  set->add_option("VALUE", args->value, "its value")->required();
  // ctx is captured by reference, so it must live until the command line has been parsed and the
  // callback has run.
  set->callback([&ctx, args] {
    std::string why;
    if (!CheckFigure(args->name, args->value, &why)) {
      ctx.Fail(why);
      return;
    }
    DeviceAccess* device = ctx.OpenDevice();
    if (device && !device->SetFigure(args->name, args->value, &why)) ctx.Fail(why);
  });

  auto json = std::make_shared<bool>(false);
  cli::App* get = app.add_subcommand(
      "get", "print a device figure; without FIGURE every figure, NAME<TAB>VALUE a line");
  get->footer(FigureHelp());
  get->add_option("FIGURE", args->name, "figure name");
  get->add_flag("--json", *json, "as a JSON object of NAME: VALUE (numbers as numbers)");
  get->callback([&ctx, args, json] {
    std::vector<std::string> wanted;
    // An empty name selects the whole table in its own order; a given name must match exactly.
    for (const host::FigureInfo& f : host::Figures())
      if (args->name.empty() || f.name == args->name) wanted.emplace_back(f.name);
    if (wanted.empty()) {
      std::string why;
      // Nothing matched, so the name is unknown. CheckFigure is called only for the message it
      // puts in why; the empty value is a filler.
      CheckFigure(args->name, "", &why);
      ctx.Fail(why);
      return;
    }
    DeviceAccess* device = ctx.OpenDevice();
    if (!device) return;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const std::string& name : wanted) {
      std::string value;
      std::string why;
      if (!device->GetFigure(name, &value, &why)) {
        ctx.Fail(why);
        return;
      }
      std::optional<std::int64_t> number = host::FigureNumber(device->store(), name);
      // A value becomes a JSON number only if printing that number gives the same text back. With
      // number 7, "7" is written as 7, but "007" stays a string, so no digits are lost.
      if (*json) j[name] = number && std::to_string(*number) == value
                               ? nlohmann::ordered_json(*number) : nlohmann::ordered_json(value);
      else if (args->name.empty()) std::printf("%s\t%s\n", name.c_str(), value.c_str());
      else std::printf("%s\n", value.c_str());
    }
    if (*json) std::printf("%s\n", j.dump(2).c_str());
  });
}

}  // namespace zrv::device
