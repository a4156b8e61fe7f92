// zrvdevice log: the state tool's diagnostic logs on the device. With
// ZRVI.State.Logging 1 each start writes \CARD\zrvwatchLOG\log.HHMMSS.mmm.txt
// on the storage card it published (ZRVI.State.SDCardName).
#include "device/cli/cli.h"
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "device/commands/commands.h"
#include "device/access/device_access.h"
#include "device/service/holds.h"
#include "device/service/service.h"
#include "shared/names.h"
#include "shared/posix/device_dir.h"
#include "shared/text.h"

namespace zrv::device {

namespace fs = std::filesystem;

std::vector<LogFile> FindLogs(const std::string& root) {
  std::string folder = ToUtf8(names::kLogFolder);  // "\zrvwatchLOG\"
  std::string logs = folder.substr(1, folder.size() - 2);
  std::string prefix = ToUtf8(names::kLogPrefix), suffix = ToUtf8(names::kLogSuffix);
  std::vector<LogFile> out;
  std::error_code ec;
  for (const fs::directory_entry& card : fs::directory_iterator(root, ec)) {
    fs::path dir = card.path() / logs;
    if (!fs::is_directory(dir, ec)) continue;
    for (const fs::directory_entry& f : fs::directory_iterator(dir, ec)) {
      std::string name = f.path().filename().string();
      if (!f.is_regular_file(ec) || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
      out.push_back({f.path().string(),
                     "\\" + card.path().filename().string() + folder + name,
                     f.last_write_time(ec)});
    }
  }
  std::sort(out.begin(), out.end(), [](const LogFile& a, const LogFile& b) {
    return a.written != b.written ? a.written < b.written : a.device < b.device;
  });
  return out;
}

namespace {

// Prints what the file holds from `from` on; gives its size. A Windows C run
// time writes the tool's line breaks in text mode as CR LF; they are shown as
// the lines they are, as the host build's.
std::uintmax_t PrintFrom(const LogFile& f, std::uintmax_t from, bool header) {
  std::ifstream in(f.host, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) text += raw[i];
  if (header) std::printf("==> %s <==\n", f.device.c_str());
  std::fputs(text.c_str(), stdout);
  if (!text.empty() && text.back() != '\n') std::fputs("\n", stdout);
  std::fflush(stdout);
  return from + raw.size();
}

int Log(Context& ctx, bool follow) {
  DeviceAccess* phone = ctx.OpenDevice();
  if (!phone) return ctx.exit;
  std::string device = ctx.Device(), root = phone->RootPath();
  std::map<std::string, std::uintmax_t> printed;  // host path: bytes shown
  std::string last;  // the file whose lines came last
  auto show = [&] {
    for (const LogFile& f : FindLogs(root)) {
      std::error_code ec;
      std::uintmax_t size = fs::file_size(f.host, ec);
      auto it = printed.find(f.host);
      std::uintmax_t from = it == printed.end() ? 0 : it->second;
      if (ec || (it != printed.end() && size <= from)) continue;
      printed[f.host] = PrintFrom(f, from, last != f.host);
      last = f.host;
    }
  };
  show();
  if (!follow) return 0;
  // Followed, it watches the device: init --force leaves it alone meanwhile.
  std::string why;
  std::unique_ptr<Hold> hold = Hold::Watch(device, &why);
  if (!hold) return ctx.Fail(why);
  const std::atomic<bool>& stop = StopOnSignals();
  while (!stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    show();
  }
  return 0;
}

}  // namespace

void AddLogCommands(cli::App& app, Context& ctx) {
  auto follow = std::make_shared<bool>(false);
  cli::App* log = app.add_subcommand(
      "log", "the state tool's diagnostic logs on the device, oldest first, each under the name "
             "of its file: with ZRVI.State.Logging 1 every start writes "
             "\\CARD\\zrvwatchLOG\\log.HHMMSS.mmm.txt on the storage card it published");
  log->add_flag("-f,--follow", *follow, "then print new logs and lines as they come, until interrupted");
  log->callback([&ctx, follow] { Log(ctx, *follow); });
}

}  // namespace zrv::device
