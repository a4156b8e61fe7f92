// The two device libraries of the host device, loaded by name and bound by
// ordinal: "aygshell.dll" with the device lock (121), and "ril.dll" with the
// radio (1 initialise, 105 cell tower, 3 de-initialise).
//
// The entries are plain function pointers, as the platform's are; they reach
// the one DeviceLibraries of the process through a process-wide pointer that
// the host platform sets (SetCurrent).
//
// The radio answers a cell-tower query on a thread of its own, 20 to 50 ms
// later, with a record of 32-bit words: MCC at byte offset 8, LAC at 16, CID
// at 20, from the device figure "cell" (read when the query is made); "none"
// never answers. De-initialising drops what is still pending and joins the
// thread, so it must not be called while the result handler it waits for is
// itself waiting on the calling thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shared/platform.h"

namespace zrv::host {

class DeviceLibraries {
 public:
  using Figure = std::function<std::string(std::string_view name)>;
  using Journal = std::function<void(std::string_view line)>;
  // Called on the radio's thread after each result handler, before it waits again.
  using Idle = std::function<void()>;
  DeviceLibraries(Figure figure, Journal journal, Idle idle = {});
  ~DeviceLibraries();  // ends every radio still initialised
  DeviceLibraries(const DeviceLibraries&) = delete;
  DeviceLibraries& operator=(const DeviceLibraries&) = delete;

  HMODULE LoadLibraryW(std::u16string_view name);
  FARPROC GetProcAddressW(HMODULE module, WORD ordinal);
  BOOL FreeLibrary(HMODULE module);

  // The object the entries act on (null: they fail).
  static void SetCurrent(DeviceLibraries* libraries);

  // What the entries do.
  DWORD Lock(DWORD how);
  HRESULT RilInitialize(DWORD port, RILRESULTCALLBACK result, RILNOTIFYCALLBACK notify,
                        DWORD classes, DWORD param, HRIL* out);
  HRESULT RilGetCellTowerInfo(HRIL ril);
  HRESULT RilDeinitialize(HRIL ril);

 private:
  struct Radio;
  enum Library { kShell, kRadio, kLibraries };
  Figure figure_;
  Journal journal_;
  Idle idle_;
  int loaded_[kLibraries] = {};
  std::mutex mu_;
  std::map<HRIL, std::shared_ptr<Radio>> radios_;
  HRIL nextRadio_ = 0;
  HRESULT nextCommand_ = 0;
};

}  // namespace zrv::host
