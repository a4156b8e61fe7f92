// The device as the home tab, the phone's drivers and the system see it: its
// registry, its figures and what the tools registered with the system. A host
// device keeps all of it in its store; a Wine device in its prefix (through
// the agent), with the store keeping zrvdevice's own records (the device
// clock, the start queue, the journal of starts).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/posix/spawn.h"
#include "shared/posix/store.h"

namespace zrv::device {

// Writes to a device's registry made where its store does not see them.
class RegistryWatch {
 public:
  virtual ~RegistryWatch() = default;
  // True when a watched key was written within `timeoutMs`.
  virtual bool Wait(int timeoutMs) = 0;
  // Why it can watch no more; empty while it can.
  virtual std::string Error() = 0;
};

class DeviceAccess {
 public:
  virtual ~DeviceAccess() = default;
  // zrvdevice's own records of the device.
  virtual host::Store& store() = 0;

  virtual LONG GetValue(HKEY hive, std::u16string_view path, std::u16string_view name,
                        host::StoredValue* out) = 0;
  // Creates missing keys.
  virtual LONG SetValue(HKEY hive, std::u16string_view path, std::u16string_view name, DWORD type,
                        const std::vector<BYTE>& data) = 0;
  virtual LONG DeleteValue(HKEY hive, std::u16string_view path, std::u16string_view name) = 0;
  virtual LONG ListValues(HKEY hive, std::u16string_view path,
                          std::vector<host::StoredValue>* out) = 0;
  // A value with the device time of its last change (0 where the device
  // does not stamp its writes).
  struct StampedValue {
    host::StoredValue value;
    host::LocalMs written = 0;
  };
  // For a reader that keeps what it saw of a key: its values, leaving out
  // those last changed before `since` (device time), with their stamps. True
  // where the device stamps its writes; false when *out holds every value,
  // unstamped, or none (the key is missing).
  virtual bool ValuesWrittenSince(HKEY hive, std::u16string_view path, host::LocalMs since,
                                  std::vector<StampedValue>* out) {
    (void)since;
    out->clear();
    std::vector<host::StoredValue> values;
    if (ListValues(hive, path, &values) == 0)
      for (host::StoredValue& v : values) out->push_back({std::move(v), 0});
    return false;
  }
  // With the keys above it.
  virtual LONG CreateKey(HKEY hive, std::u16string_view path) = 0;
  // With every key below it.
  virtual LONG DeleteKey(HKEY hive, std::u16string_view path) = 0;
  // The direct sub keys' names as stored, ordered by their folded names;
  // ERROR_FILE_NOT_FOUND for a missing key.
  virtual LONG ListKeys(HKEY hive, std::u16string_view path, std::vector<std::u16string>* out) = 0;
  struct TreeKey {
    std::u16string path;  // below the hive, as stored ("" for the hive)
    int depth = 0;        // 0 for the key asked for
    bool hasKeys = false;
    std::vector<host::StoredValue> values;
    LONG error = 0;  // a key below that could not be read: its values and keys left out
  };
  // The key and every key below it, parents first, sub keys in the order of
  // ListKeys. A key below that cannot be read and whose device reports no
  // error of its own (Wine keeps keys no program may open) is given with its
  // error; any other failure ends the walk with it. The default walks key by
  // key; a device that holds its keys in one table reads them at once.
  virtual LONG ListTree(HKEY hive, std::u16string_view path, std::vector<TreeKey>* out);

  // A figure already checked; false with *why.
  virtual bool SetFigure(const std::string& name, const std::string& value, std::string* why) = 0;
  // A known figure's value (empty when the device has none); false with *why.
  virtual bool GetFigure(const std::string& name, std::string* value, std::string* why) = 0;
  // Marks the folder `card.name` of the root as a mounted card (with its
  // simulated size) or unmounted: ERROR_FILE_NOT_FOUND when no such card is
  // mounted, another error with *why.
  virtual LONG MarkCard(const host::MountedFolder& card, bool mounted, std::string* why) = 0;
  // The host folder that is the device's "\".
  virtual std::string RootPath() = 0;
  // Starts \windows\PROGRAM with the command line as the system gives it.
  virtual bool Spawn(std::string_view program, std::string_view commandLine, host::Spawned* child,
                     std::string* why) = 0;
  // The exit code of a program Spawn started (128 + N for signal N), or -1
  // with *why when it cannot be had.
  virtual int WaitExit(const host::Spawned& child, std::string* why) = 0;
  // Whether a program of the device's \windows runs; false with *why when the
  // device cannot tell.
  virtual bool ProgramsRun(bool* runs, std::string* why) = 0;
  // "host device" or "Wine device", for people.
  virtual std::string KindName() const = 0;
  // A watch on the writes to the keys the views show (the tab's, the
  // drivers', the figures) that the store's own changes do not reveal;
  // nullptr when the store sees them all, or with *why when it cannot watch.
  virtual std::unique_ptr<RegistryWatch> WatchOutsideStore(std::string* why) = 0;
  // Ends whatever the device keeps running between commands.
  virtual bool Shutdown(std::string* why) = 0;
  // Makes what this access wrote outlive a crash of the device's programs; a
  // command calls it before it reports its writes done (the host device's
  // writes are durable when they return).
  virtual bool Persist(std::string* why) { (void)why; return true; }
  // Whether an Event whose body fails leaves nothing of it (a host device's
  // transaction), or keeps what its body wrote before it failed.
  virtual bool EventsAreAtomic() const = 0;

  // The device clock and the tick count on by `ms`.
  virtual bool AdvanceClock(std::int64_t ms, std::string* why) = 0;
  // Runs `body`, the writes of one driver event, so that no start sees half
  // of them: all land or (body gives false) none does on a host device; a
  // Wine device holds the service's deliveries until body has ended.
  virtual bool Event(const std::function<bool()>& body) = 0;

  virtual std::vector<host::Notification> Notifications() = 0;
  virtual std::vector<host::TimedStart> TimedStarts() = 0;
  // The notifications' names and when `app`'s timed start is due, for a
  // reader that compares them look by look (the default reads them whole).
  virtual void Registered(const std::string& app, std::set<std::string>* notifications,
                          std::optional<host::LocalMs>* timer);
  virtual std::vector<host::EventStart> EventStarts() = 0;
  // What the device saw, oldest first: zrvdevice's lines and the device's own.
  virtual std::vector<host::JournalEntry> Journal() = 0;
  // Where a reader of the journal stands: the last of zrvdevice's lines it
  // read (the store's id) and of the device's own (their count on a Wine
  // device). Positions, not indexes: the journal drops its oldest lines.
  struct JournalCursor {
    std::int64_t store = 0, device = 0;
  };
  // Past every line the journal holds now.
  virtual JournalCursor JournalEnd() = 0;
  // The lines after `at`, in the order of Journal(); `at` moves past them.
  virtual std::vector<host::JournalEntry> JournalAfter(JournalCursor* at) = 0;

  // Why the last call failed, when the device itself failed.
  virtual std::string LastError() = 0;
};

// The host device of `store`, in the folder `device` (without one, only its
// registry and records).
std::unique_ptr<DeviceAccess> HostAccess(host::Store& store, const std::string& device = "");
// The device folder's device of either kind; nullptr with *why.
std::unique_ptr<DeviceAccess> OpenAccess(const std::string& device, host::Store& store,
                                         std::string* why);

namespace wine {
class Agent;
}
// A Wine device through an agent that outlives the object.
std::unique_ptr<DeviceAccess> WineAccess(const std::string& device, host::Store& store,
                                         wine::Agent& agent);

// Ends whatever the device folder's device keeps running, whether or not its
// store still opens (a temporary device at its end).
bool EndDevice(const std::string& device, std::string* why);

// The registered timed start of the state tool, if any.
std::optional<host::LocalMs> SelfTimer(DeviceAccess& device);

}  // namespace zrv::device
