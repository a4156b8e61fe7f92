// Starting a program of a host device as the phone's system does: the
// program's file under D/root/windows, ZRV_DEVICE set to the device folder, and
// the command line handed over as one argument (none for an empty command line).
// No shell is involved.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace zrv::host {

struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;  // -1 when the host kernel has none; the caller closes it
};

// `program` is a file name in D/root/windows ("zrvwatch.exe"); `device` is the
// device folder (made absolute here). False with *error set when the program
// cannot be started.
bool SpawnDeviceProgram(const std::string& device, std::string_view program,
                        std::string_view commandLine, Spawned* out, std::string* error);

// The same for a program given by its host path (already mapped from a device path).
bool SpawnProgram(const std::string& device, const std::string& hostPath,
                  std::string_view commandLine, Spawned* out, std::string* error);

// The same in two steps, for a caller that must record the child before it
// runs: the child is made and waits; Release lets it run the program. Should
// the caller end before Release, the child never runs the program: it makes
// the file UnstartedMark(marks, its pid) in the folder `marks` (a host path)
// and ends with code 127.
struct HeldChild {
  Spawned spawned;
  int go = -1;  // the pipe the child waits on
};
bool SpawnHeld(const std::string& device, const std::string& hostPath,
               std::string_view commandLine, const std::string& marks, HeldChild* out,
               std::string* error);
std::string UnstartedMark(const std::string& marks, pid_t pid);
// The same for a command made whole: args[0] a host path, `env` the child's
// whole environment, its standard input and output on /dev/null.
bool SpawnHeldCommand(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& marks, HeldChild* out, std::string* error);
void Release(HeldChild* child);

// Waits for the child to end and reaps it: its exit code, or 128 + the signal
// that ended it; -1 when it cannot be waited for.
int WaitExit(const Spawned& child);

}  // namespace zrv::host
