// The command line: the one file that compiles CLI11. Also the help: commands
// in groups, every line within 80 columns, `help COMMAND`, and an unknown
// command named with the nearest known one.
#include "device/cli/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <sstream>

#include "device/access/context.h"
#include "device/formats/values.h"
#include "shared/names.h"
#include "shared/text.h"

namespace zrv::device {

namespace {

constexpr std::size_t kWidth = 80;
constexpr std::size_t kColumn = 22;

// `text` broken at blanks into lines of at most `width` columns; line breaks
// already in it stay.
std::vector<std::string> Wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view para = text.substr(start, end == std::string_view::npos ? end : end - start);
    // A paragraph's indent stays on each of its lines.
    std::string indent(para.substr(0, std::min(para.find_first_not_of(' '), para.size())));
    std::string line;
    std::istringstream words{std::string(para)};
    std::string word;
    while (words >> word) {
      if (!line.empty() && indent.size() + line.size() + 1 + word.size() > width) {
        lines.push_back(indent + line);
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
    }
    lines.push_back(line.empty() ? line : indent + line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// "  NAME      description..." with the description wrapped beside the name.
std::string Entry(const std::string& name, std::string_view description) {
  std::string out = "  " + name;
  std::vector<std::string> lines = Wrap(description, kWidth - kColumn);
  if (out.size() >= kColumn && !description.empty()) out += "\n" + std::string(kColumn, ' ');
  else out += std::string(kColumn - out.size(), ' ');
  for (std::size_t i = 0; i < lines.size(); ++i)
    out += (i ? "\n" + std::string(kColumn, ' ') : "") + lines[i];
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + "\n";
}

std::string Paragraph(std::string_view text) {
  std::string out;
  for (const std::string& line : Wrap(text, kWidth)) out += line + "\n";
  return out;
}

// The first clause of a description, for the list of commands.
std::string_view Summary(std::string_view d) {
  std::size_t cut = std::min({d.find(": "), d.find("; "), d.find(". ")});
  return d.substr(0, cut);
}

struct Group {
  const char* title;
  std::vector<const char*> commands;
};

const Group kGroups[] = {
    {"Device", {"init", "status", "check", "recover", "set", "get", "card", "shutdown"}},
    {"Registry", {"reg"}},
    {"System service", {"run", "start", "wait"}},
    {"Home tab and phone", {"tab", "display", "call", "power", "data", "advance", "resume"}},
    {"Scenarios", {"play", "demo"}},
    {"Views", {"watch", "console", "journal", "log", "notifications", "timers"}},
};

class Formatter : public CLI::Formatter {
 public:
  // zrvdevice's own list in the order of its groups; a command no group
  // names comes last.
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    if (app->get_parent()) return CLI::Formatter::make_subcommands(app, mode);
    std::string out, more;
    for (const Group& g : kGroups) {
      out += "\n" + std::string(g.title) + ":\n";
      for (const char* name : g.commands)
        for (const CLI::App* sub : app->get_subcommands({}))
          if (sub->get_name() == name) out += make_subcommand(sub);
    }
    for (const CLI::App* sub : app->get_subcommands({})) {
      bool grouped = sub->get_group().empty();
      for (const Group& g : kGroups) grouped = grouped || sub->get_group() == g.title;
      if (!grouped) more += make_subcommand(sub);
    }
    return more.empty() ? out : out + "\nMore:\n" + more;
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    return Entry(sub->get_name(), Summary(sub->get_description()));
  }
  std::string make_option(const CLI::Option* opt, bool positional) const override {
    return Entry(make_option_name(opt, positional) + make_option_opts(opt), make_option_desc(opt));
  }
  std::string make_description(const CLI::App* app) const override {
    std::string d = app->get_description();
    return d.empty() ? d : Paragraph(d);
  }
  std::string make_footer(const CLI::App* app) const override {
    std::string f = app->get_footer();
    return f.empty() ? f : Paragraph(f);
  }
};

// Edit distance with a swap of two neighbours counting as one edit ("statr").
std::size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The sub command of `app` nearest to `word`, when one is near enough.
std::string Nearest(const CLI::App& app, std::string_view word) {
  std::string best;
  std::size_t bestDistance = SIZE_MAX;
  for (const CLI::App* sub : app.get_subcommands({})) {
    const std::string& name = sub->get_name();
    std::size_t d = Distance(word, name);
    if (name.starts_with(word) && word.size() >= 2) d = std::min<std::size_t>(d, 1);
    if (d < bestDistance) bestDistance = d, best = name;
  }
  std::size_t limit = std::max<std::size_t>(1, std::min<std::size_t>(3, word.size() / 2));
  return bestDistance <= limit ? best : "";
}

CLI::App* Sub(CLI::App& app, const std::string& name) {
  for (CLI::App* sub : app.get_subcommands({}))
    if (sub->get_name() == name) return sub;
  return nullptr;
}

std::string CommandName(const CLI::App& app) {
  std::string name = app.get_name();
  for (const CLI::App* p = app.get_parent(); p; p = p->get_parent()) name = p->get_name() + " " + name;
  return name;
}

int Unknown(const CLI::App& app, const std::string& word) {
  // The command's words after "zrvdevice".
  std::string path = CommandName(app);
  path = path.find(' ') == std::string::npos ? "" : path.substr(path.find(' ') + 1);
  std::string message = "zrvdevice: unknown " + (path.empty() ? "" : path + " ") + "command '" +
                        word + "'";
  std::string nearest = Nearest(app, word);
  if (!nearest.empty()) message += "; did you mean '" + nearest + "'?";
  std::fprintf(stderr, "%s\n(zrvdevice help%s lists the commands)\n", message.c_str(),
               path.empty() ? "" : (" " + path).c_str());
  return kExitError;
}

std::string VersionText() {
  return "zrvdevice " + std::string(names::figure::kDeviceVersion) + " (plays the phone for " +
         "zrvwatch " + ToUtf8(names::kVersionText) + ")";
}

void SetUpHelp(CLI::App& app) {
  auto formatter = std::make_shared<Formatter>();
  std::function<void(CLI::App&)> format = [&](CLI::App& a) {
    a.formatter(formatter);
    for (CLI::App* sub : a.get_subcommands({})) format(*sub);
  };
  format(app);
  app.set_version_flag("--version", VersionText(), "print the version and end");
  for (const Group& g : kGroups)
    for (const char* name : g.commands)
      if (CLI::App* sub = Sub(app, name)) sub->group(g.title);
  app.footer("The device folder is --device D (before or after the command), else $ZRV_DEVICE, "
             "else $XDG_STATE_HOME/zrv/device (~/.local/state/zrv/device). "
             "zrvdevice help COMMAND tells more of a command. Exit codes: 0 done, 1 missing or "
             "an expectation failed, 2 a bad argument or an error.");

  auto words = std::make_shared<std::vector<std::string>>();
  CLI::App* help = app.add_subcommand("help", "the help of zrvdevice or of a command");
  help->group("");  // listed in the footer
  help->add_option("COMMAND", *words, "a command, and a sub command (reg set)");
  CLI::App* top = &app;
  help->callback([top, words] {
    CLI::App* target = top;
    for (const std::string& w : *words) {
      CLI::App* sub = Sub(*target, w);
      if (!sub || w == "help") throw CLI::RuntimeError(Unknown(*target, w));
      target = sub;
    }
    // Not App::help: that shows the help of the command being run, `help` itself.
    std::string text = target->get_formatter()->make_help(target, CommandName(*target),
                                                           CLI::AppFormatMode::Normal);
    std::fputs(text.c_str(), stdout);
  });
}

// Before parsing: an unknown command word is named, with the nearest command.
// 0, or the exit code after saying so.
int CheckCommandWords(const CLI::App& app, int argc, char** argv) {
  const CLI::App* level = &app;
  bool asked = false;  // --help, --version
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") return 0;
    asked = asked || a == "-h" || a == "--help" || a == "--version";
    if (a == "--device") {
      ++i;
      continue;
    }
    if (a.starts_with("-")) {
      // Options of a command end the words that name commands.
      if (level != &app) return 0;
      continue;
    }
    // A command without sub commands takes the rest as its arguments.
    if (level->get_subcommands({}).empty()) return 0;
    const CLI::App* sub = nullptr;
    for (const CLI::App* s : level->get_subcommands({}))
      if (s->get_name() == a) sub = s;
    if (!sub) return Unknown(*level, std::string(a));
    level = sub;
  }
  if (!level->get_subcommands({}).empty() && !asked) {
    // No command (or no sub command): what there is to choose from.
    std::fputs(level->get_formatter()
                   ->make_help(level, CommandName(*level), CLI::AppFormatMode::Normal)
                   .c_str(),
               stderr);
    return kExitError;
  }
  return 0;
}

}  // namespace

// --- The commands' view of CLI11 ---

namespace cli {

Option* Option::required() {
  o_->required();
  return this;
}
Option* Option::needs(Option* other) {
  o_->needs(other->o_);
  return this;
}
Option* Option::expected(int min, int max) {
  o_->expected(min, max);
  return this;
}
Option* Option::non_negative() {
  o_->check(CLI::NonNegativeNumber);
  return this;
}
std::size_t Option::count() const { return o_->count(); }

App::~App() = default;

App* App::add_subcommand(const std::string& name, const std::string& description) {
  subcommands_.push_back(std::make_unique<App>(a_->add_subcommand(name, description)));
  return subcommands_.back().get();
}
Option* App::add_option(const std::string& name, std::string& into, const std::string& help) {
  options_.push_back(std::make_unique<Option>(a_->add_option(name, into, help)));
  return options_.back().get();
}
Option* App::add_option(const std::string& name, int& into, const std::string& help) {
  options_.push_back(std::make_unique<Option>(a_->add_option(name, into, help)));
  return options_.back().get();
}
Option* App::add_option(const std::string& name, std::vector<std::string>& into,
                        const std::string& help) {
  options_.push_back(std::make_unique<Option>(a_->add_option(name, into, help)));
  return options_.back().get();
}
Option* App::add_flag(const std::string& name, bool& into, const std::string& help) {
  options_.push_back(std::make_unique<Option>(a_->add_flag(name, into, help)));
  return options_.back().get();
}
App* App::callback(std::function<void()> run) {
  a_->callback(std::move(run));
  return this;
}
App* App::footer(const std::string& text) {
  a_->footer(text);
  return this;
}
App* App::require_subcommand(int n) {
  a_->require_subcommand(n);
  return this;
}
App* App::prefix_command() {
  a_->prefix_command();
  return this;
}
App* App::fallthrough(bool on) {
  a_->fallthrough(on);
  return this;
}
std::vector<std::string> App::remaining() const { return a_->remaining(); }

}  // namespace cli

int RunCommandLine(int argc, char** argv, Context& ctx,
                   const std::function<void(cli::App&)>& addCommands) {
  CLI::App app{"Plays the phone's system and the home tab for a host device."};
  app.name("zrvdevice");
  app.add_option("--device", ctx.deviceFlag, "device folder")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // --device after the command too: the commands hand unknown options up.
  app.fallthrough();
  app.require_subcommand(1);
  cli::App commands(&app);
  addCommands(commands);
  SetUpHelp(app);
  if (int code = CheckCommandWords(app, argc, argv)) return code;
  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();  // said already
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : kExitError;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zrvdevice: %s\n", e.what());
    return kExitError;
  }
  return ctx.Finish();
}

}  // namespace zrv::device
