// start [COMMANDLINE]: one start of the state tool as the system makes it.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "device/cli/cli.h"
#include "device/commands/commands.h"
#include "device/service/journal_lines.h"
#include "device/access/device_access.h"
#include "shared/bindings/device_names.h"
#include "shared/posix/device_dir.h"
#include "shared/posix/spawn.h"

namespace zrv::device {

namespace {
struct StartArgs {
  std::vector<std::string> words;
};

// Journals the start, runs the tool, waits for it and journals its end, in that order. From the
// claim onwards, the failure paths after it also go through end, so a start is not left open in
// the journal.
int Start(Context& ctx, const StartArgs& a) {
  std::string line;
  for (const std::string& w : a.words) {
    // The words "-a" and "b c" become -a b c: the boundaries between the words are lost. Empty
    // words at the front add no space.
    if (!line.empty()) line += ' ';
    line += w;
  }
  std::u16string check;
  // The converted text is not used; the call only checks that the line is valid UTF-8.
  if (!ArgText(line, &check)) return ctx.Fail("bad command line: not UTF-8");
  host::Store* store = ctx.OpenStore();
  if (!store) return ctx.exit;
  if (store->ReadOnly()) return ctx.Fail(store->LastError());
  DeviceAccess* device = ctx.OpenDevice();
  if (!device) return ctx.exit;
  std::string program = std::string(names::figure::kWatchFile);
  std::string devicePath = "\\" + std::string(names::figure::kWindowsFolder) + "\\" + program;
  // Claimed while it runs: a start killed before its end is journalled as
  // such by the next service (`ended`), not left without one. A start the
  // journal does not hold would run unseen: none runs.
  std::int64_t claim = 0;
  host::LocalMs at = host::DeviceNowMs(*store);
  // If no claim can be made, a plain journal entry takes its place and claim stays 0. Only when
  // that fails too is the start refused.
  if (!store->EnsureClaims() ||
      !store->ClaimOwnStart(devicePath, line, at, StartLine(devicePath, line), &claim)) {
    claim = 0;
    if (!host::JournalNow(*store, StartLine(devicePath, line)))
      return ctx.Fail("cannot journal the start of " + devicePath + ", so it did not run: " +
                      store->LastError());
  }
  auto end = [&](const std::string& text) {
    // Ending the claim also passes on the closing text. Without a claim, or if ending it fails,
    // the text is journalled directly.
    if (claim != 0 && store->EndClaim(claim, host::DeviceNowMs(*store), text)) return true;
    return host::JournalNow(*store, text);
  };
  // The run is timed with a steady clock, so changes to the system clock do not distort it.
  auto began = std::chrono::steady_clock::now();
  host::Spawned child;
  std::string error;
  if (!device->Spawn(program, line, &child, &error)) {
    end(StartFailedLine(devicePath, line, error));
    return ctx.Fail("cannot start " + devicePath + ": " + error);
  }
  int code = device->WaitExit(child, &error);
  if (child.pidfd >= 0) ::close(child.pidfd);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - began)
                .count();
  // The end is journalled before the code is examined, so a failed wait (a negative code) closes
  // the start as well.
  bool journalled = end(ExitLine(devicePath, line, code, ms));
  if (code < 0) return ctx.Fail(devicePath + ": " + error);
  if (!journalled)
    return ctx.Fail(devicePath + " ended with " + std::to_string(code) +
                    ", but its end could not be journalled: " + store->LastError());
  return ctx.exit = code;
}
}  // namespace

void AddStartCommands(cli::App& app, Context& ctx) {
  // Shared with the callback, which runs after this function has returned.
  auto args = std::make_shared<StartArgs>();
  cli::App* start = app.add_subcommand(
      "start", "start \\windows\\zrvwatch.exe as the system does, wait, exit with its code: "
               "[OPTIONS] [--] COMMANDLINE, its words joined by single spaces form one command "
               "line; zrvdevice's options go before it, a word of it that looks like one of "
               "them after --");
  start->prefix_command();
  start->fallthrough(false);  // its words are taken by free_text, --device too
  start->callback([&ctx, args, start] {
    if (start->free_text(ctx, &args->words)) Start(ctx, *args);
  });
}

}  // namespace zrv::device
