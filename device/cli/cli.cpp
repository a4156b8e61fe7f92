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
#include "device/formats/report.h"
#include "device/formats/suggest.h"
#include "device/formats/values.h"
#include "shared/bindings/device_names.h"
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

// The first clause of a description, for the list of commands; a clause in
// parentheses stays whole.
std::string_view Summary(std::string_view d) {
  int depth = 0;
  for (std::size_t i = 0; i + 1 < d.size(); ++i) {
    if (d[i] == '(') ++depth;
    else if (d[i] == ')' && depth > 0) --depth;
    else if (depth == 0 && d[i + 1] == ' ' && (d[i] == ':' || d[i] == ';' || d[i] == '.'))
      return d.substr(0, i);
  }
  return d;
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

// The names of `app`'s sub commands.
std::vector<std::string> SubNames(const CLI::App& app) {
  std::vector<std::string> out;
  for (const CLI::App* sub : app.get_subcommands({})) out.push_back(sub->get_name());
  return out;
}

// The registry editor's words, for those who know it.
struct Foreign {
  const char* command;
  const char* word;
  const char* ours;
};
const Foreign kForeign[] = {
    {"reg", "query", "'get' (one value) or 'list'"},
    {"reg", "add", "'set'"},
    {"reg", "delete", "'del'"},
    {"reg", "remove", "'del'"},
};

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
  std::string message = "unknown " + (path.empty() ? "" : path + " ") + "command '" + word + "'";
  std::string hint = DidYouMean(word, SubNames(app));
  for (const Foreign& f : kForeign)
    if (path == f.command && word == f.word) hint = std::string("; did you mean ") + f.ours + "?";
  PrintError(message + hint + "\n(zrvdevice help" + (path.empty() ? "" : " " + path) +
             " lists the commands)");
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
  app.set_version_flag("-v,-V,--version", VersionText(), "print the version and end");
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

// The command being parsed when CLI11 gave up: the deepest one given.
const CLI::App* Given(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands({}))
    if (sub->count() > 0) return Given(*sub);
  return &app;
}

// The command's words after "zrvdevice", or empty for zrvdevice itself.
std::string CommandPath(const CLI::App& app) {
  std::string name = CommandName(app);
  std::size_t gap = name.find(' ');
  return gap == std::string::npos ? "" : name.substr(gap + 1);
}

// Every option a command takes, its own and those it hands up.
std::vector<std::string> OptionNames(const CLI::App& app) {
  std::vector<std::string> out;
  for (const CLI::App* a = &app; a; a = a->get_parent()) {
    for (const CLI::Option* o : a->get_options()) {
      for (const std::string& l : o->get_lnames()) out.push_back("--" + l);
      for (const std::string& n : o->get_snames()) out.push_back("-" + n);
    }
  }
  return out;
}

// CLI11's complaint in zrvdevice's words: the command, what was wrong, the
// option meant.
std::string ParseErrorText(const CLI::App& app, const CLI::ParseError& e) {
  const CLI::App* at = Given(app);
  std::string path = CommandPath(*at);
  std::string where = path.empty() ? "" : path + ": ";
  std::string what = e.what();
  std::string text;
  // CLI11 names its errors after the command, so they are told by their class.
  if (dynamic_cast<const CLI::ExtrasError*>(&e) && what.find(": ") != std::string::npos) {
    std::string word = what.substr(what.find(": ") + 2);
    word = word.substr(0, word.find(' '));
    if (word.starts_with("-") && word.size() > 1) {
      word = word.substr(0, word.find('='));
      text = where + "unknown option '" + word + "'" + DidYouMean(word, OptionNames(*at));
    } else {
      text = where + "one argument too many: '" + word + "'";
    }
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) && what.ends_with(" missing")) {
    text = where + what.substr(0, what.find(':')) + " needs a value";
  } else if (dynamic_cast<const CLI::RequiredError*>(&e) && what.ends_with(" is required")) {
    text = where + what.substr(0, what.size() - 12) + " is missing";
  } else if (dynamic_cast<const CLI::ConversionError*>(&e) && what.find(" = ") != std::string::npos) {
    std::string option = what.substr(what.find(": ") + 2);
    text = where + "bad " + option.substr(0, option.find(" = ")) + " '" +
           option.substr(option.find(" = ") + 3) + "'";
  } else {
    text = where + what;
  }
  return text + "\n(zrvdevice help" + (path.empty() ? "" : " " + path) + " tells more)";
}

// The words of a prefix command (start's command line), which CLI11 never
// sees: App::free_text takes them.
std::vector<std::string> g_freeText;

// Before parsing: an unknown command word is named, with the nearest command,
// and an unknown option of zrvdevice with the nearest option. *cut: where a
// prefix command's words begin (argc when none). 0, or the exit code after
// saying what is wrong.
int CheckCommandWords(const CLI::App& app, int argc, char** argv, int* cut) {
  *cut = argc;
  const CLI::App* level = &app;
  bool asked = false;  // --help, --version
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") return 0;
    asked = asked || a == "-h" || a == "--help" || a == "--version" || a == "-v" || a == "-V";
    if (a == "--device" || a == "--color") {
      if (i + 1 == argc) {
        PrintError(std::string(a) + (a == "--device" ? " needs a folder" : " needs auto, always or never"));
        return kExitError;
      }
      ++i;
      continue;
    }
    if (a.starts_with("-")) {
      // Options of a command end the words that name commands.
      if (level != &app) return 0;
      std::string name(a.substr(0, a.find('=')));
      std::vector<std::string> known = OptionNames(app);
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        PrintError("unknown option '" + name + "'" + DidYouMean(name, known) +
                   "\n(zrvdevice help tells more)");
        return kExitError;
      }
      continue;
    }
    // A command without sub commands takes the rest as its arguments.
    if (level->get_subcommands({}).empty()) return 0;
    const CLI::App* sub = nullptr;
    for (const CLI::App* s : level->get_subcommands({}))
      if (s->get_name() == a) sub = s;
    if (!sub) return Unknown(*level, std::string(a));
    level = sub;
    if (sub->get_prefix_command()) {
      *cut = i + 1;
      return 0;
    }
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
  o_->check(CLI::Validator(
      [](std::string& v) -> std::string {
        std::uint64_t n;
        return ParseUnsigned(v, 1000000000, &n) ? "" : "'" + v + "' is not a number of 0 or more";
      },
      "N"));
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

bool App::free_text(Context& ctx, std::vector<std::string>* text) const {
  const std::vector<std::string>& words = g_freeText;
  std::string name = CommandPath(*a_);
  std::string usage = "zrvdevice " + name + " [OPTIONS] [--] COMMANDLINE";
  auto ours = [](std::string_view w) {
    for (std::string_view o : {"--device", "--color", "--help", "-h", "--version", "-v", "-V"})
      if (w == o || (o.starts_with("--") && w.starts_with(std::string(o) + "="))) return true;
    return false;
  };
  bool options = true;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // zrvdevice's options are taken before the command line only.
    bool lead = options && text->empty();
    if (options && w == "--") {
      options = false;
    } else if (lead && (w == "-h" || w == "--help")) {
      std::fputs(a_->get_formatter()
                     ->make_help(a_, CommandName(*a_), CLI::AppFormatMode::Normal)
                     .c_str(),
                 stdout);
      ctx.exit = 0;
      return false;
    } else if (lead && (w == "--device" || w == "--color") && i + 1 == words.size()) {
      ctx.Fail(name + ": " + w + " needs a value");
      return false;
    } else if (lead && (w == "--device" || w.starts_with("--device="))) {
      ctx.deviceFlag = w == "--device" ? words[++i] : w.substr(9);
    } else if (lead && (w == "--color" || w.starts_with("--color="))) {
      std::string v = w == "--color" ? words[++i] : w.substr(8);
      ColourMode mode;
      if (!ParseColourMode(v, &mode)) {
        ctx.Fail(name + ": --color '" + v + "' is not auto, always or never");
        return false;
      }
      SetColourMode(mode);
    } else if (lead && w.starts_with("-")) {
      ctx.Fail(name + ": unknown option '" + w + "'" +
               DidYouMean(w.substr(0, w.find('=')), {"--device", "--color", "--help"}) +
               "; a command line that begins with '-' goes after --: " + usage);
      return false;
    } else if (options && ours(w)) {
      // Acting on another device than the one named would be the worst outcome.
      ctx.Fail(name + ": '" + w + "' stands in the command line; zrvdevice's options go before it, and a word like it after --: " + usage);
      return false;
    } else {
      text->push_back(w);
    }
  }
  return true;
}

}  // namespace cli

int RunCommandLine(int argc, char** argv, Context& ctx,
                   const std::function<void(cli::App&)>& addCommands) {
  CLI::App app{"Plays the phone's system and the home tab for a host device."};
  app.name("zrvdevice");
  app.add_option("--device", ctx.deviceFlag, "device folder")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  static std::string colour;
  app.add_option("--color", colour, "colour on a terminal: auto (the default; none with "
                                    "NO_COLOR), always or never")
      ->each([](const std::string& v) {
        ColourMode mode;
        if (!ParseColourMode(v, &mode))
          throw CLI::ValidationError("'" + v + "' is not auto, always or never");
        SetColourMode(mode);
      });
  // --device after the command too: the commands hand unknown options up.
  app.fallthrough();
  app.require_subcommand(1);
  cli::App commands(&app);
  addCommands(commands);
  SetUpHelp(app);
  // The colour first: the words are checked before CLI11 parses them.
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    std::string_view a = argv[i];
    ColourMode mode;
    if (a == "--color" && i + 1 < argc && ParseColourMode(argv[i + 1], &mode)) SetColourMode(mode);
    if (a.starts_with("--color=") && ParseColourMode(a.substr(8), &mode)) SetColourMode(mode);
  }
  int cut = argc;
  if (int code = CheckCommandWords(app, argc, argv, &cut)) return code;
  g_freeText.assign(argv + cut, argv + argc);
  try {
    app.parse(cut, argv);
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();  // said already
  } catch (const CLI::ParseError& e) {
    // Help and version as CLI11 prints them; every error in zrvdevice's form.
    if (e.get_exit_code() == 0) return app.exit(e);
    PrintError(ParseErrorText(app, e));
    return kExitError;
  } catch (const std::exception& e) {
    PrintError(e.what());
    return kExitError;
  }
  return ctx.Finish();
}

}  // namespace zrv::device
