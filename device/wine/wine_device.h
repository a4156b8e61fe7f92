// A Wine device: a device folder D whose phone is a Wine prefix (D/prefix,
// WINEARCH=win32). Its registry, figures and records are the prefix's own,
// reached through zrvagent.exe inside it; D/device.db keeps only what
// zrvdevice itself keeps for any device (the device clock, its own journal
// lines, the start queue of the tab's starts).
//
// The prefix's processes see the device clock through zrvclock.so, preloaded
// into them and into the prefix's wineserver, which reads its offsets from
// D/clock on every call. zrvdevice starts that wineserver itself, records it
// in D/wineserver.pid, and ends it with `wineserver -k` under the prefix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/posix/spawn.h"
#include "shared/posix/store.h"

namespace zrv::device::wine {

// The stand-ins' key in the prefix (names::wine::kDeviceKey) keeps the
// figures as REG_SZ values of the key itself, the storage cards under Cards.
// Whether a figure is kept in the device key (the others: the clock and the
// tick count are the device clock's, memory is the host machine's).
bool FigureInPrefix(std::string_view figure);

// D/kind: "wine" for a Wine device; a host device has none.
std::string KindPath(const std::string& device);
bool IsWineDevice(const std::string& device);

std::string PrefixPath(const std::string& device);   // D/prefix
std::string RootPath(const std::string& device);     // D/prefix/drive_c/device: the device's "\"
std::string WindowsPath(const std::string& device);  // its \windows
// The device path of the root in Wine's own terms.
inline constexpr std::string_view kWindowsRoot = "C:\\device";

// The environment of every program of the device: the host's, with the
// prefix, its architecture, no debug output, no display, no Mono or Gecko,
// and the device clock preloaded. `bin` is the folder of the installed
// clock library (D/lib).
std::vector<std::string> Environment(const std::string& device);

// D/fonts/, the device's font root: fontconfig takes its configuration's
// paths below it, so it reads D/fonts/fonts.conf alone as each process with a
// window starts, not the configurations it ships. The configuration names the
// host's font folders and caches (linked below the root) without the host
// desktop's rendering rules. Written before the prefix's first program.
// D/fonts.conf is the same configuration of devices made before, read without
// a root; a device with neither reads the host's configuration.
std::string FontConfigPath(const std::string& device);
std::string FontRootPath(const std::string& device);
bool WriteFontConfig(const std::string& device, std::string* error);

// The device clock as the prefix's processes read it: the device time of day
// and time since boot, as offsets from the host's clocks now. Called after
// every change of the store's clock state.
bool WriteClock(const std::string& device, host::Store& store, std::string* error);

// The wineserver of the device: started unless one runs, with the clock
// preloaded, staying `idleSeconds` after its last program ends.
bool EnsureServer(const std::string& device, std::string* error);
// Starts the desktop keeper unless one runs (EnsureServer starts it with the
// server, once the prefix holds it).
void KeepDesktop(const std::string& device);
// Ends the prefix's programs and its server, and every Wine process of the
// prefix that outlived a killed server: true when none is left.
bool StopServer(const std::string& device, std::string* error);
// The same once the device's server is gone (killed); nothing while one runs.
bool EndLeftovers(const std::string& device, std::string* error);
// The pid of the device's running wineserver, or 0.
pid_t ServerPid(const std::string& device);

// Starts a program of the device's \windows folder under Wine (the prefix's
// server started first), its standard input, output and error as given (-1:
// none). The pid is of the Wine loader, which becomes the Windows process.
bool SpawnWine(const std::string& device, const std::vector<std::string>& args, int stdinFd,
               int stdoutFd, pid_t* pid, std::string* error, int stderrFd = -1);

// Starts `program` of the device's \windows folder with the command line as
// the phone's system gives it (Wine joins the words with single blanks).
bool SpawnProgram(const std::string& device, std::string_view program,
                  std::string_view commandLine, pid_t* pid, std::string* error);

// The same in two steps (see host::SpawnHeld): the child waits for Release
// before Wine runs the program, and leaves its mark in the folder `marks` if
// it never may.
bool SpawnProgramHeld(const std::string& device, std::string_view program,
                      std::string_view commandLine, const std::string& marks,
                      host::HeldChild* out, std::string* error);

// Whether the prefix holds what every Wine device has (its registry files,
// the agent); false with *error saying what is damaged.
bool CheckPrefix(const std::string& device, std::string* error);

// A session with the device's agent: one Wine process for all requests.
// Start checks the prefix first.
class Agent {
 public:
  static std::unique_ptr<Agent> Start(const std::string& device, std::string* error);
  // One that never started: every request fails with `why`.
  static std::unique_ptr<Agent> Failed(const std::string& why);
  ~Agent();  // closes its input and waits for it
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The registry through the Win32 calls, with their result codes (0, 2 for a
  // missing key or value, ...).
  long Get(HKEY hive, std::u16string_view path, std::u16string_view name, host::StoredValue* out);
  long Set(HKEY hive, std::u16string_view path, std::u16string_view name, DWORD type,
           const std::vector<BYTE>& data);
  long DeleteValue(HKEY hive, std::u16string_view path, std::u16string_view name);
  long CreateKey(HKEY hive, std::u16string_view path);  // with the keys above it
  long DeleteKey(HKEY hive, std::u16string_view path);
  long ListValues(HKEY hive, std::u16string_view path, std::vector<host::StoredValue>* out);
  long ListKeys(HKEY hive, std::u16string_view path, std::vector<std::u16string>* out);

  // Reports as "changed ID" (see Changes) every write below hive\path.
  long Watch(std::string_view id, HKEY hive, std::u16string_view path);
  // The file names of the prefix's processes (zrvwatch.exe, services.exe, ...).
  long Processes(std::vector<std::u16string>* names);
  // What Wine reports of memory: percent in use, total and available bytes.
  long Memory(std::uint64_t* load, std::uint64_t* total, std::uint64_t* avail);
  // The ids of the watched keys written since the last call, waiting up to
  // `timeoutMs` for the first.
  std::vector<std::string> Changes(int timeoutMs);
  // Readable when the agent has written what Changes would read; HasReports:
  // reports read already (beside a request's answer), which it does not show.
  int ReportsFd() const { return error_.empty() ? out_ : -1; }
  bool HasReports() const { return !changes_.empty() || buffer_.find('\n') != std::string::npos; }

  // Writes the hives this agent changed to the prefix's registry files, so
  // that they outlive a server that is killed (Wine's own save comes some
  // 30 s later). A command's writes are done once this returns true.
  bool Save(std::string* error);

  // Why the last request failed when the agent itself failed (it ended).
  const std::string& error() const { return error_; }

 private:
  Agent() = default;
  bool Launch(std::string* error);
  void NoteEnded();  // says how it ended
  void Reap();       // ends the session: its input closed, the process waited for
  bool Request(const std::string& line, std::vector<std::string>* lines);
  bool Exchange(const std::string& line, std::vector<std::string>* lines);
  bool ReadLine(int timeoutMs, std::string* line);
  long Changed(HKEY hive, long code);  // notes a hive written

  std::string device_;
  bool userUnsaved_ = false, machineUnsaved_ = false;
  bool answered_ = false, ended_ = false, relaunched_ = false;

  pid_t pid_ = -1;
  pid_t server_ = 0;  // the device's wineserver as the agent started
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffer_, error_;
  std::deque<std::string> changes_;
};

}  // namespace zrv::device::wine
