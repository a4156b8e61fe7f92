// card add | remove: a folder of the root marked as mounted storage.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "device/cli/cli.h"
#include "device/formats/report.h"
#include "device/commands/commands.h"
#include "device/access/device_access.h"
#include "shared/posix/device_dir.h"

namespace zrv::device {

namespace {
struct CardArgs {
  std::string name, total, free;
};

bool ValidName(std::string_view name) {
  std::u16string text;
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find_first_of("\\/") == std::string_view::npos && ArgText(name, &text);
}

int Add(Context& ctx, const CardArgs& a, bool sized) {
  if (!ValidName(a.name)) return ctx.Fail("bad card name '" + a.name + "': one folder name");
  host::MountedFolder f{a.name, std::nullopt, std::nullopt};
  if (sized) {
    constexpr std::uint64_t kMax = 0x7FFFFFFFFFFFFFFFull;
    std::uint64_t total, free;
    if (!ParseUnsigned(a.total, kMax, &total) || !ParseUnsigned(a.free, kMax, &free))
      return ctx.Fail("bad size: TOTAL_BYTES and FREE_BYTES are unsigned decimals");
    if (free > total) return ctx.Fail("bad size: more free bytes than total bytes");
    f.totalBytes = total;
    f.freeBytes = free;
  }
  DeviceAccess* device = ctx.OpenDevice();
  if (!device) return ctx.exit;
  std::string folder = device->RootPath() + "/" + a.name;
  struct stat st;
  if (lstat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return ctx.Fail(folder + " exists and is not a folder");
  } else if (mkdir(folder.c_str(), 0755) != 0) {
    return ctx.Fail("cannot make " + folder + ": " + std::strerror(errno));
  }
  std::string why;
  if (device->MarkCard(f, true, &why) != ERROR_SUCCESS)
    return ctx.Fail("cannot mark the card: " + why);
  return 0;
}

int Remove(Context& ctx, const CardArgs& a) {
  if (!ValidName(a.name)) return ctx.Fail("bad card name '" + a.name + "': one folder name");
  DeviceAccess* device = ctx.OpenDevice();
  if (!device) return ctx.exit;
  std::string why;
  LONG rc = device->MarkCard({a.name, std::nullopt, std::nullopt}, false, &why);
  if (rc == ERROR_FILE_NOT_FOUND) {
    PrintError("no card '" + a.name + "'");
    return ctx.exit = kExitMissing;
  }
  if (rc != ERROR_SUCCESS) return ctx.Fail("cannot mark the card: " + why);
  return 0;
}
}  // namespace

void AddCardCommands(cli::App& app, Context& ctx) {
  cli::App* card = app.add_subcommand("card", "mounted storage folders of the root");
  card->require_subcommand(1);
  auto args = std::make_shared<CardArgs>();
  cli::App* add = card->add_subcommand(
      "add", "mount a storage folder: NAME [TOTAL_BYTES FREE_BYTES] (a simulated size)");
  add->add_option("NAME", args->name, "folder name in the root")->required();
  cli::Option* total = add->add_option("TOTAL_BYTES", args->total, "simulated size");
  cli::Option* free = add->add_option("FREE_BYTES", args->free, "simulated free space");
  total->needs(free);
  free->needs(total);
  add->callback([&ctx, args, total] { Add(ctx, *args, total->count() > 0); });
  cli::App* remove = card->add_subcommand("remove", "unmount: NAME stays as a plain folder");
  remove->add_option("NAME", args->name, "folder name in the root")->required();
  remove->callback([&ctx, args] { Remove(ctx, *args); });
}

}  // namespace zrv::device
