// card add | remove: a folder of the root marked as mounted storage.
#include <memory>

#include "device/access/device_access.h"
#include "device/cli/cli.h"
#include "device/commands/commands.h"
#include "device/formats/report.h"
#include "device/scenario/scenario.h"

namespace zrv::device {

namespace {
// Turns the words of `card add` and `card remove` into one word list and hands it to ApplyCard,
// the code that also does the work. Both callbacks go through Card, which calls ApplyCard twice:
// first with no device, then with the opened one. The outcome reaches the caller only through
// ctx.exit.
struct CardArgs {
  std::string name, total, free;
};

void Card(Context& ctx, std::vector<std::string> args) {
  std::string done, why;
  // Checked before the device is opened: bad words never touch it.
  if (ApplyCard(nullptr, args, &done, &why) != ERROR_SUCCESS) {
    ctx.Fail(why);
    return;
  }
  DeviceAccess* device = ctx.OpenDevice();
  if (!device) return;
  LONG rc = ApplyCard(device, args, &done, &why);
  // A missing folder gives exit 1, while other failures go through Fail and give 2.
  if (rc == ERROR_FILE_NOT_FOUND) {
    PrintError(why);
    ctx.exit = kExitMissing;
  } else if (rc != ERROR_SUCCESS) {
    ctx.Fail(why);
  }
}
}  // namespace

void AddCardCommands(cli::App& app, Context& ctx) {
  cli::App* card = app.add_subcommand("card", "mounted storage folders of the root");
  card->require_subcommand(1);
  // Shared by both callbacks, because the options write into these strings during parsing, after
  // this function has returned.
  auto args = std::make_shared<CardArgs>();
  cli::App* add = card->add_subcommand(
      "add", "mount a storage folder: NAME [TOTAL_BYTES FREE_BYTES] (a simulated size)");
  add->add_option("NAME", args->name, "folder name in the root")->required();
  cli::Option* total = add->add_option("TOTAL_BYTES", args->total, "simulated size");
  cli::Option* free = add->add_option("FREE_BYTES", args->free, "simulated free space");
  // Each size needs the other, so testing `total` alone below covers both: `add SD 1000 400`
  // becomes card, add, SD, 1000, 400.
  total->needs(free);
  free->needs(total);
  add->callback([&ctx, args, total] {
    std::vector<std::string> words = {"card", "add", args->name};
    if (total->count() > 0) words.insert(words.end(), {args->total, args->free});
    Card(ctx, words);
  });
  cli::App* remove = card->add_subcommand("remove", "unmount: NAME stays as a plain folder");
  remove->add_option("NAME", args->name, "folder name in the root")->required();
  remove->callback([&ctx, args] { Card(ctx, {"card", "remove", args->name}); });
}

}  // namespace zrv::device
