// The command line as zrvdevice's commands see it: the few calls they make of
// the command-line library (CLI11), so that its headers are compiled once, in
// cli.cpp, and not in every file that adds a command. The names follow
// CLI11's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace zrv::device {

class Context;

namespace cli {

class Option {
 public:
  explicit Option(CLI::Option* o) : o_(o) {}
  Option* required();
  // Given only together with `other`.
  Option* needs(Option* other);
  // How many values a list option takes.
  Option* expected(int min, int max);
  Option* non_negative();
  // How often it was given.
  std::size_t count() const;

 private:
  CLI::Option* o_;
};

class App {
 public:
  explicit App(CLI::App* a) : a_(a) {}
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  App* add_subcommand(const std::string& name, const std::string& description);
  // Positional when the name has no leading "-".
  Option* add_option(const std::string& name, std::string& into, const std::string& help = "");
  Option* add_option(const std::string& name, int& into, const std::string& help = "");
  Option* add_option(const std::string& name, std::vector<std::string>& into,
                     const std::string& help = "");
  Option* add_flag(const std::string& name, bool& into, const std::string& help = "");
  App* callback(std::function<void()> run);
  App* footer(const std::string& text);
  App* require_subcommand(int n);
  // The words after the command are handed over as they stand (remaining()).
  App* prefix_command();
  App* fallthrough(bool on);
  std::vector<std::string> remaining() const;
  // A prefix command's free text (start's command line), after zrvdevice's
  // options that stand before it (--device D, --color WHEN, --help); `--`
  // ends them. A later word that is one of zrvdevice's options is refused,
  // with a hint to use `--`. False after saying what is wrong (or printing
  // the help), ctx.exit set.
  bool free_text(Context& ctx, std::vector<std::string>* text) const;

  CLI::App* raw() const { return a_; }

 private:
  CLI::App* a_;
  std::vector<std::unique_ptr<App>> subcommands_;
  std::vector<std::unique_ptr<Option>> options_;
};

}  // namespace cli

// zrvdevice's whole command line: the program's options, the commands that
// `addCommands` adds, the help; gives the exit code.
int RunCommandLine(int argc, char** argv, Context& ctx,
                   const std::function<void(cli::App&)>& addCommands);

}  // namespace zrv::device
