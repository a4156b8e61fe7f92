// init --wine: the prefix of a fresh Wine device, its programs, and the fresh
// handset's registry written through the agent.
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "device/commands/commands.h"
#include "device/formats/report.h"
#include "device/wine/wine_device.h"
#include "shared/posix/device_dir.h"
#include "shared/bindings/device_names.h"
#include "shared/text.h"

namespace zrv::device {

namespace {
namespace fs = std::filesystem;
namespace F = names::figure;

// Builds the Wine prefix of a new device and fills it through the agent running inside it.
// InitWinePrefix checks the programs and the folder name first, then removes the old prefix, lays
// down clock library, fonts and driver setting, boots the prefix, installs the programs and writes
// the registry. Copy and RunWine do the file and process steps and hand their error text back in
// why. The order matters: what the first Wine program must find is written before wineboot, and
// the kind file comes last. On failure it returns at once and leaves the cleaning up to
// InitDevice.
bool Copy(const std::string& from, const std::string& to, std::string* why) {
  std::error_code ec;
  fs::create_directories(fs::path(to).parent_path(), ec);
  if (!ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) *why = "cannot install " + to + ": " + ec.message();
  return !ec;
}

bool RunWine(const std::string& device, const std::vector<std::string>& args, std::string* why) {
  pid_t pid;
  if (!wine::SpawnWine(device, args, -1, -1, &pid, why)) return false;
  int status;
  // A signal can interrupt the wait before the child has ended; EINTR therefore means wait again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit code has a meaning only after a normal exit, so a child killed by a signal is counted
  // as failed before the code is looked at.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "wine " + args[0] + " failed";
    return false;
  }
  return true;
}

}  // namespace

// Expects the device folder to exist. storePath is the newly built database, which InitDevice has
// not yet moved into place, so the clock is written from the new store and not from the one being
// replaced. Returns 0, or what ctx.Fail gives.
int InitWinePrefix(Context& ctx, const std::string& device, const std::string& bin,
                   const std::string& storePath) {
  std::string why;
  std::error_code ec;
  // The device's own programs, and the Windows build beside the host build.
  const std::string win32 = fs::path(bin).parent_path().string() + "/win32";
  const std::string agentExe = win32 + "/zrvagent.exe";
  // The agent is required because the registry is written through it; the programs added below are
  // optional and are skipped when absent.
  if (!fs::is_regular_file(agentExe, ec)) return ctx.Fail("cannot find " + agentExe);
  std::vector<std::array<std::string, 2>> programs{{agentExe, "zrvagent.exe"}};
  // The tools and the stand-ins, as far as the Windows build has made them.
  for (std::string_view file :
       {F::kWatchFile, F::kCellFile, std::string_view("coredll.dll"),
        std::string_view("aygshell.dll"), std::string_view("ril.dll")})
    if (fs::is_regular_file(win32 + "/" + std::string(file), ec))
      programs.push_back({win32 + "/" + std::string(file), std::string(file)});
  // Made absolute first, so that a blank or colon in a parent folder is found too: "dev" inside
  // "/home/my files" is refused.
  std::string absolute = fs::absolute(device, ec).string();
  if (absolute.find_first_of(" :") != std::string::npos)
    return ctx.Fail("a Wine device's folder may not contain blanks or ':' (" + absolute + ")");

  // The old prefix's server has to be down before its files are deleted under it. On a first init
  // there is no prefix, and remove_all does not count that as an error.
  if (!wine::StopServer(device, &why)) return ctx.Fail(why);
  fs::remove_all(wine::PrefixPath(device), ec);
  if (ec) return ctx.Fail("cannot remove the old prefix: " + ec.message());
  for (const char* arch : {"x86_64-linux-gnu", "i386-linux-gnu"})
    if (!Copy(bin + "/wine/lib/" + arch + "/zrvclock.so",
              device + "/lib/" + arch + "/zrvclock.so", &why))
      return ctx.Fail(why);
  {
    // The block closes the store as soon as the clock is written, well before InitDevice renames
    // the database file.
    std::unique_ptr<host::Store> store = host::Store::Open(storePath, &why);
    if (!store || !wine::WriteClock(device, *store, &why)) return ctx.Fail(why);
  }

  // The graphics driver and the fonts are chosen before the first program starts.
  if (!wine::WriteFontConfig(device, &why)) return ctx.Fail(why);
  fs::create_directories(wine::PrefixPath(device), ec);
  {
    // Written before wineboot so that it already runs with the "null" graphics driver, which needs
    // no display. The #arch line makes the prefix a 32-bit one.
    std::ofstream reg(wine::PrefixPath(device) + "/user.reg");
    reg << "WINE REGISTRY Version 2\n#arch=win32\n\n[Software\\\\Wine\\\\Drivers]\n"
           "\"Graphics\"=\"null\"\n";
    if (!reg) return ctx.Fail("cannot write the prefix's user.reg");
  }
  PrintProgress("making the Wine prefix (wineboot, some seconds)");
  if (!RunWine(device, {"wineboot", "-i"}, &why)) return ctx.Fail("cannot make the prefix: " + why);
  std::string windows = wine::WindowsPath(device);
  fs::create_directories(wine::RootPath(device) + "/" + std::string(F::kStorageCard), ec);
  if (ec) return ctx.Fail("cannot make the device's folders: " + ec.message());
  PrintProgress("installing the tools, the stand-ins and the agent");
  // Done after wineboot, which creates the Windows folder; Copy overwrites files of the same name
  // already there.
  for (const auto& p : programs)
    if (!Copy(p[0], windows + "/" + p[1], &why)) return ctx.Fail(why);

  wine::KeepDesktop(device);
  PrintProgress("writing a fresh handset's registry through the agent");
  std::unique_ptr<wine::Agent> agent = wine::Agent::Start(device, &why);
  if (!agent) return ctx.Fail("cannot start the Wine device's agent: " + why);
  // PopulateRegistry stops at the first write that returns false, so the agent's result of 0 has
  // to be turned into true here.
  bool ok = PopulateRegistry([&](HKEY hive, std::u16string_view key, std::u16string_view name,
                                 DWORD type, const std::vector<BYTE>& data) {
    return agent->Set(hive, key, name, type, data) == 0;
  });
  for (const host::FigureInfo& f : host::Figures()) {
    // After a failure the remaining figures are passed over, which keeps ok false for the check
    // below. Figures that do not live in the prefix are skipped as well.
    if (!ok || !wine::FigureInPrefix(f.name)) continue;
    std::vector<BYTE> text;
    std::string why2;
    DWORD type;
    ok = ParseTypedValue("sz", f.defaultValue, &type, &text, &why2) &&
         agent->Set(HKEY_LOCAL_MACHINE, names::wine::kDeviceKey, FromUtf8(f.name), type, text) ==
             0;
  }
  if (ok) {
    // Two zero bytes are the terminator of a UTF-16 string, so the card is registered with an
    // empty REG_SZ value.
    std::vector<BYTE> empty{0, 0};
    std::u16string cards =
        std::u16string(names::wine::kDeviceKey) + u"\\" + std::u16string(names::wine::kCards);
    ok = agent->Set(HKEY_LOCAL_MACHINE, cards, FromUtf8(F::kStorageCard), REG_SZ, empty) == 0;
  }
  // The agent has no error text when the failure came from ParseTypedValue, for instance; the
  // message then ends without a cause.
  if (!ok)
    return ctx.Fail("cannot write the fresh registry" +
                    (agent->error().empty() ? std::string() : ": " + agent->error()));
  // Saved while the agent is still running; only after that is it released.
  if (!agent->Save(&why)) return ctx.Fail(why);
  agent.reset();
  // InitDevice removes any earlier kind file before calling this, so the file exists again only
  // once every step above has succeeded.
  std::ofstream kind(wine::KindPath(device), std::ios::trunc);
  kind << "wine\n";
  if (!kind) return ctx.Fail("cannot write " + wine::KindPath(device));
  return 0;
}

}  // namespace zrv::device
