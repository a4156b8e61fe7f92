// notifications, timers, journal: what the device holds for the tools.
#include <cstdio>

#include <CLI/CLI.hpp>

#include "device/commands.h"
#include "shared/text.h"

namespace zrv::device {

namespace {
// One entry a line: line breaks inside an entry are shown as "\n".
std::string OneLine(std::string_view text) {
  std::string out;
  // Going byte by byte cannot split a character: in UTF-8 the bytes of line breaks never occur
  // inside a longer sequence.
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}
}  // namespace

// Only registers the subcommands; the store is opened inside a callback, once its command has been
// chosen. The callbacks hold ctx by reference, so it must outlive the parsing.
void AddListCommands(CLI::App& app, Context& ctx) {
  app.add_subcommand("notifications", "registrations, one a line: NAME<TAB>HIVE\\KEY<TAB>VALUE<TAB>APP")
      ->callback([&ctx] {
        host::Store* store = ctx.OpenStore();
        if (!store) return;
        for (const host::Notification& n : store->Notifications()) {
          std::u16string_view key = n.subKey;
          // One leading backslash is dropped because the join below adds its own; a key that is
          // then empty is shown as the hive alone.
          if (!key.empty() && key[0] == u'\\') key.remove_prefix(1);
          std::string where(HiveName(n.hive));
          if (!key.empty()) where += "\\" + ToUtf8(key);
          // Each field is escaped by itself before the tabs are put between them, so a line break
          // in one cannot split the record.
          std::printf("%s\t%s\t%s\t%s\n", OneLine(n.name).c_str(), OneLine(where).c_str(),
                      OneLine(ToUtf8(n.value)).c_str(), OneLine(n.app).c_str());
        }
      });

  app.add_subcommand("timers", "the timed starts (at YYYY-MM-DD HH:MM:SS APP) and the event "
                               "starts (event N APP), one a line")
      ->callback([&ctx] {
        host::Store* store = ctx.OpenStore();
        if (!store) return;
        // The timed starts are printed first and the event starts after them, each group in the
        // order the store returns it.
        for (const host::TimedStart& t : store->TimedStarts())
          std::printf("at %s %s\n", host::FormatLocalTime(t.at).c_str(), OneLine(t.app).c_str());
        for (const host::EventStart& e : store->EventStarts())
          std::printf("event %d %s\n", static_cast<int>(e.event), OneLine(e.app).c_str());
      });

  app.add_subcommand("journal", "what the device saw, one event a line (device time first), "
                                "oldest first")
      ->callback([&ctx] {
        host::Store* store = ctx.OpenStore();
        if (!store) return;
        for (const host::JournalEntry& j : store->Journal())
          std::printf("%s %s\n", host::FormatLocalTime(j.at).c_str(), OneLine(j.text).c_str());
      });
}

}  // namespace zrv::device
