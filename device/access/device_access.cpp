/*
 * Puts one interface over two kinds of device: a host device, whose registry is kept in the store,
 * and a Wine device, whose registry is reached through an agent in the prefix. OpenAccess picks
 * the kind from the device folder. The host kind mostly passes calls on to the store, while the
 * Wine kind also does by hand what the store does for itself, such as queueing starts for watched
 * values. Event brackets a group of writes on both kinds and, on Wine, decides how long the
 * registrations read from the prefix may be reused. Both kinds hold the store by reference, so it
 * has to outlive them.
 */
#include "device/access/device_access.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "device/access/context.h"
#include "device/formats/values.h"
#include "device/wine/wine_device.h"
#include "shared/bindings/device_journal.h"
#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/posix/device_dir.h"
#include "shared/posix/host_paths.h"
#include "shared/posix/host_process.h"
#include "shared/posix/registry.h"
#include "shared/text.h"

namespace zrv::device {

namespace {

namespace W = names::wine;

// Names ordered by their folded form, the order both registries list keys in.
void SortByFolded(std::vector<std::u16string>* names) {
  // Folding takes place in the comparison alone, so the names handed back keep their own spelling.
  std::sort(names->begin(), names->end(), [](const std::u16string& a, const std::u16string& b) {
    return host::FoldName(a) < host::FoldName(b);
  });
}

// The registry here is rows of the store, so registry writes, queued starts and the journal share
// its transactions, and Event can be atomic.
class HostDevice : public DeviceAccess {
 public:
  // The registry is handed a function, not a reading, so it can ask for the device time again
  // after AdvanceClock has moved it. The lambda refers to the store itself, not to the
  // constructor's parameter, and stays valid as long as the store does.
  HostDevice(std::string device, host::Store& store)
      : device_(std::move(device)),
        store_(store),
        reg_(store, [&store] { return host::DeviceNowMs(store); }) {}
  host::Store& store() override { return store_; }
  LONG GetValue(HKEY hive, std::u16string_view path, std::u16string_view name,
                host::StoredValue* out) override {
    return reg_.GetValue(hive, path, name, out);
  }
  LONG SetValue(HKEY hive, std::u16string_view path, std::u16string_view name, DWORD type,
                const std::vector<BYTE>& data) override {
    return reg_.SetValue(hive, path, name, type, data);
  }
  LONG DeleteValue(HKEY hive, std::u16string_view path, std::u16string_view name) override {
    return reg_.DeleteValue(hive, path, name);
  }
  LONG ListValues(HKEY hive, std::u16string_view path,
                  std::vector<host::StoredValue>* out) override {
    return reg_.ListValues(hive, path, out);
  }
  // Every change stamps the value with the device clock.
  bool ValuesWrittenSince(HKEY hive, std::u16string_view path, host::LocalMs since,
                          std::vector<StampedValue>* out) override {
    // A path that cannot be normalized, or a key that does not exist, still answers true with an
    // empty list: the question was answered, and nothing was written there.
    out->clear();
    std::u16string folded;
    if (!host::NormalizeKeyPath(path, &folded)) return true;
    std::optional<std::int64_t> key = store_.FindKey(static_cast<DWORD>(hive), folded);
    if (!key) return true;
    for (auto& [v, written] : store_.ValuesWrittenSince(*key, since))
      out->push_back({std::move(v), written});
    return true;
  }
  LONG CreateKey(HKEY hive, std::u16string_view path) override {
    return reg_.CreateKey(hive, path);
  }
  LONG DeleteKey(HKEY hive, std::u16string_view path) override {
    return reg_.DeleteKey(hive, path);
  }
  LONG ListKeys(HKEY hive, std::u16string_view path, std::vector<std::u16string>* out) override {
    out->clear();
    std::u16string folded;
    if (!host::NormalizeKeyPath(path, &folded)) return ERROR_FILE_NOT_FOUND;
    // The empty path is the hive itself and needs no row, so it is listed even when no key row
    // stands for it. FindKey gives nothing both for an absent key and for an unreadable store;
    // Damaged() tells the two apart.
    if (!folded.empty() && !store_.FindKey(static_cast<DWORD>(hive), folded))
      return store_.Damaged() ? ERROR_BADDB : ERROR_FILE_NOT_FOUND;
    // Direct children are picked out of all the hive's keys. For "software" the prefix is
    // "software\": "software\htc" passes, while "software\htc\manila" is dropped for its further
    // backslash. The size test drops a name that is the prefix and nothing more.
    std::u16string prefix = folded.empty() ? folded : folded + u'\\';
    for (const host::KeyName& k : store_.Keys(static_cast<DWORD>(hive)))
      if (k.folded.size() > prefix.size() && k.folded.starts_with(prefix) &&
          k.folded.find(u'\\', prefix.size()) == std::u16string::npos)
        out->push_back(k.name);
    SortByFolded(out);
    // Keys() hands back names without a status, so damage met during the scan shows only here. The
    // list may then be incomplete and must not be taken as a success.
    return store_.Damaged() ? ERROR_BADDB : ERROR_SUCCESS;
  }
  // Replaces the base class's key-by-key walk: the rows below the path are read in one query and
  // the tree is rebuilt in memory. The result is in the same order, parents before children and
  // siblings by folded name, with the asked key first at depth 0.
  LONG ListTree(HKEY hive, std::u16string_view path, std::vector<TreeKey>* out) override {
    out->clear();
    std::u16string folded;
    if (!host::NormalizeKeyPath(path, &folded)) return ERROR_FILE_NOT_FOUND;
    std::optional<std::int64_t> top = store_.FindKey(static_cast<DWORD>(hive), folded);
    if (!top && !folded.empty()) return store_.Damaged() ? ERROR_BADDB : ERROR_FILE_NOT_FOUND;
    std::vector<host::Store::KeyRow> rows = store_.KeysBelow(static_cast<DWORD>(hive), folded);
    if (store_.Damaged()) return ERROR_BADDB;
    // Each row's parent by its folded path; then a walk parents first.
    std::unordered_map<std::u16string, std::size_t> index;
    index.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) index.emplace(rows[i].folded, i);
    // Stands for the asked key, which has no index in rows. No real index can equal it.
    constexpr std::size_t kTop = SIZE_MAX;
    std::unordered_map<std::size_t, std::vector<std::size_t>> children;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::size_t cut = rows[i].folded.rfind(u'\\');
      std::size_t parent = kTop;
      // A last backslash at or before the end of the asked path means a direct child. For
      // "software" (8 characters), "software\htc" has its cut at 8 and hangs from kTop;
      // "software\htc\manila" has it at 12 and looks up "software\htc". When a whole hive is
      // listed, a name without a backslash is a top key.
      if (cut != std::u16string::npos && cut > folded.size()) {
        auto it = index.find(rows[i].folded.substr(0, cut));
        if (it == index.end()) continue;  // every prefix is a key; a row without is noise
        parent = it->second;
      }
      children[parent].push_back(i);
    }
    // The last part of a folded path. Where there is no backslash, npos + 1 wraps to 0 and the
    // whole name is taken. The view points into rows, which must stay unchanged while it is in
    // use.
    auto last = [&](std::size_t i) {
      std::u16string_view f = rows[i].folded;
      return f.substr(f.rfind(u'\\') + 1);
    };
    for (auto& [parent, list] : children)
      std::sort(list.begin(), list.end(),
                [&](std::size_t a, std::size_t b) { return last(a) < last(b); });
    // Paths in the keys' own spelling. A row's entry is filled when its parent is visited, just
    // before the row is pushed, so it is ready when the row is popped.
    std::vector<std::u16string> spelled(rows.size());
    struct Visit {
      std::size_t row;
      int depth;
    };
    std::vector<Visit> stack{{kTop, 0}};
    // Keeps the caller's spelling for the top key but drops one leading backslash, so that the
    // paths built from it do not begin with one.
    std::u16string topPath(path.empty() || path[0] != u'\\' ? path : path.substr(1));
    while (!stack.empty()) {
      Visit v = stack.back();
      stack.pop_back();
      TreeKey k;
      k.depth = v.depth;
      k.path = v.row == kTop ? topPath : spelled[v.row];
      k.values = store_.ListValues(v.row == kTop ? top.value_or(0) : rows[v.row].id);
      auto it = children.find(v.row);
      k.hasKeys = it != children.end();
      // Children go on the stack in reverse, so that the first is popped first: for a and b, b is
      // pushed and then a, and a's whole subtree comes out before b.
      if (k.hasKeys)
        for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
          spelled[*c] = (k.path.empty() ? u"" : k.path + u'\\') + rows[*c].name;
          stack.push_back({*c, v.depth + 1});
        }
      // Moved out last, because the loop above still builds the children's paths from k.path.
      out->push_back(std::move(k));
    }
    return store_.Damaged() ? ERROR_BADDB : ERROR_SUCCESS;
  }
  bool SetFigure(const std::string& name, const std::string& value, std::string* why) override {
    return host::SetFigure(store_, name, value, why);
  }
  bool GetFigure(const std::string& name, std::string* value, std::string* why) override {
    host::GetFigure(store_, name, value);
    return true;
  }
  LONG MarkCard(const host::MountedFolder& card, bool mounted, std::string* why) override {
    // A removal that returns false is told by the code alone, and `why` stays as it was; only a
    // failed addition fills it in.
    if (!mounted) return store_.RemoveMountedFolder(card.name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    if (store_.AddMountedFolder(card)) return ERROR_SUCCESS;
    *why = store_.LastError();
    return ERROR_BADDB;
  }
  std::string RootPath() override { return host::RootPath(device_); }
  bool Spawn(std::string_view program, std::string_view commandLine, host::Spawned* child,
             std::string* why) override {
    return host::SpawnDeviceProgram(device_, program, commandLine, child, why);
  }
  int WaitExit(const host::Spawned& child, std::string* why) override {
    int code = host::WaitExit(child);
    // A negative code means that the wait itself failed, not that the program did.
    if (code < 0) *why = "cannot wait for the program";
    return code;
  }
  bool ProgramsRun(bool* runs, std::string* why) override {
    std::error_code ec;
    // With an error code given, canonical yields an empty path when the folder cannot be resolved.
    // The answer is then that no program runs, and the process list is not asked.
    std::string windows = std::filesystem::canonical(host::WindowsPath(device_), ec).string();
    *runs = !windows.empty() &&
            !host::ListDeviceProcesses(host::ProcessesPath(device_), windows).empty();
    return true;
  }
  std::string KindName() const override { return "host device"; }
  // A null result here is no failure: everything is in the store, and `why` is left untouched. On
  // a Wine device null means that the agent did not start.
  std::unique_ptr<RegistryWatch> WatchOutsideStore(std::string* why) override { return nullptr; }
  bool Shutdown(std::string* why) override { return true; }  // it keeps nothing running
  bool EventsAreAtomic() const override { return true; }
  bool AdvanceClock(std::int64_t ms, std::string* why) override {
    if (host::AdvanceClock(store_, ms)) return true;
    *why = store_.LastError();
    return false;
  }
  // The body's own result goes to Batch, so a false reaches the transaction. WineDevice::Event
  // instead hands Batch true whatever the body said.
  bool Event(const std::function<bool()>& body) override { return store_.Batch(body); }
  std::vector<host::Notification> Notifications() override { return store_.Notifications(); }
  std::vector<host::TimedStart> TimedStarts() override { return store_.TimedStarts(); }
  void Registered(const std::string& app, std::set<std::string>* notifications,
                  std::optional<host::LocalMs>* timer) override {
    store_.RegisteredNames(app, notifications, timer);
  }
  std::vector<host::EventStart> EventStarts() override { return store_.EventStarts(); }
  std::vector<host::JournalEntry> Journal() override { return store_.Journal(); }
  JournalCursor JournalEnd() override { return {store_.LastJournalId(), 0}; }
  std::vector<host::JournalEntry> JournalAfter(JournalCursor* at) override {
    std::vector<host::JournalEntry> out = store_.JournalEntriesAfter(at->store);
    // Moved only when something came, so an empty reading keeps the place. The last entry's id is
    // taken as the highest, which relies on the store listing entries in id order.
    if (!out.empty()) at->store = out.back().id;
    return out;
  }
  std::string LastError() override { return store_.LastError(); }

 private:
  std::string device_;
  host::Store& store_;
  host::Registry reg_;
};

// REG_SZ data as UTF-8.
std::string Text(const host::StoredValue& v) { return v.type == REG_SZ ? TextOf(v.data) : ""; }

// The device key lies in HKEY_LOCAL_MACHINE, so the path is to be used with that hive, as each
// caller here does.
std::u16string Below(std::u16string_view sub) {
  return std::u16string(W::kDeviceKey) + u"\\" + std::u16string(sub);
}

// Owns an agent apart from the one that serves the commands, so waiting here does not tie that one
// up.
class AgentWatch : public RegistryWatch {
 public:
  explicit AgentWatch(std::unique_ptr<wine::Agent> agent) : agent_(std::move(agent)) {}
  // False says no more than that no change was reported within the time; Error() gives the agent's
  // own message.
  bool Wait(int timeoutMs) override { return !agent_->Changes(timeoutMs).empty(); }
  std::string Error() override { return agent_->error(); }

 private:
  std::unique_ptr<wine::Agent> agent_;
};

// Registry calls go through Agent(), while the clock, the queued starts and zrvdevice's own
// journal lines stay in the store. inEvent_ and registrations_ link Event, SetValue and Watching:
// whoever changes registrations must drop the cached list, or later writes in the same event miss
// their watchers.
class WineDevice : public DeviceAccess {
 public:
  // `agent`: one that outlives the object; without it, the device's own,
  // started at the first call that needs it.
  WineDevice(std::string device, host::Store& store, wine::Agent* agent)
      : device_(std::move(device)), store_(store), agent_(agent) {}
  host::Store& store() override { return store_; }
  LONG GetValue(HKEY hive, std::u16string_view path, std::u16string_view name,
                host::StoredValue* out) override {
    return Agent()->Get(hive, path, name, out);
  }
  // The prefix's registry does not queue starts: a write that changes a
  // watched value queues its watchers' starts itself, as the host's store
  // does in the writing transaction, and notes what it wrote for the
  // service's comparison (wine_backend.cpp), all under the store's write lock.
  LONG SetValue(HKEY hive, std::u16string_view path, std::u16string_view name, DWORD type,
                const std::vector<BYTE>& data) override {
    LONG rc = ERROR_SUCCESS;
    // Tells a Batch that could not run the body from one whose body ran and returned false.
    // Without it a write refused by the registry would be tried a second time below.
    bool ran = false;
    auto write = [&] {
      ran = true;
      // Watchers and the old value are read before the write, since afterwards there is nothing
      // left to compare with. The old value is fetched only when somebody watches, which saves a
      // call to the agent.
      std::vector<host::Notification> watching = Watching(hive, path, name);
      host::StoredValue before;
      bool had = !watching.empty() && Agent()->Get(hive, path, name, &before) == ERROR_SUCCESS;
      rc = Agent()->Set(hive, path, name, type, data);
      // Dropped even when the write failed; the next write then reads the registrations afresh.
      if (InDeviceKey(hive, path)) registrations_.reset();
      if (rc != ERROR_SUCCESS || watching.empty()) return rc == ERROR_SUCCESS;
      // Writing the same type and bytes again queues nothing. The same four bytes changed from
      // REG_BINARY to REG_DWORD do count as a change, and so does a value that could not be read
      // before.
      if (had && before.type == type && before.data == data) return true;
      // Asked until it succeeds once, then no more for this object.
      if (!seenTable_) seenTable_ = store_.EnsureSeen();
      host::LocalMs now = host::DeviceNowMs(store_);
      // Each registration gets its own start, so two that watch one value queue two, both with the
      // same time.
      for (const host::Notification& n : watching) {
        store_.QueueStart(n.app, n.name, now);
        store_.SetSeenValue(n.name, {true, type, data});
      }
      return true;
    };
    Agent();  // started before the lock is taken, so that it is held only while this writes
    // Inside Event the store's lock is already held by its Batch, so the write runs directly
    // instead of opening another.
    if (inEvent_) write();
    else if (!store_.Batch(write) && !ran) write();  // a store that takes no write lock
    return rc;
  }
  LONG DeleteValue(HKEY hive, std::u16string_view path, std::u16string_view name) override {
    // Registrations live below the device key, so removing a value there can change who watches
    // what.
    if (InDeviceKey(hive, path)) registrations_.reset();
    return Agent()->DeleteValue(hive, path, name);
  }
  LONG ListValues(HKEY hive, std::u16string_view path,
                  std::vector<host::StoredValue>* out) override {
    return Agent()->ListValues(hive, path, out);
  }
  LONG CreateKey(HKEY hive, std::u16string_view path) override {
    return Agent()->CreateKey(hive, path);
  }
  LONG DeleteKey(HKEY hive, std::u16string_view path) override {
    // Dropped whatever the path: deleting a key above the device key could take the registrations
    // with it, and InDeviceKey recognizes only paths that begin with the device key.
    registrations_.reset();
    return Agent()->DeleteKey(hive, path);
  }
  LONG ListKeys(HKEY hive, std::u16string_view path, std::vector<std::u16string>* out) override {
    out->clear();
    LONG rc = Agent()->ListKeys(hive, path, out);
    SortByFolded(out);
    return rc;
  }
  bool GetFigure(const std::string& name, std::string* value, std::string* why) override {
    if (!wine::FigureInPrefix(name) && !name.starts_with("memory_")) {
      host::GetFigure(store_, name, value);
      return true;
    }
    if (name.starts_with("memory_")) {
      // One call fetches all three numbers. Any memory_ name other than memory_load and
      // memory_total gets the available memory.
      std::uint64_t load, total, avail;
      if (Agent()->Memory(&load, &total, &avail) != 0) {
        *why = "cannot read the memory status: " + Agent()->error();
        return false;
      }
      *value =
          std::to_string(name == "memory_load" ? load : name == "memory_total" ? total : avail);
      return true;
    }
    host::StoredValue v;
    long rc = Agent()->Get(HKEY_LOCAL_MACHINE, W::kDeviceKey, FromUtf8(name), &v);
    if (rc == ERROR_FILE_NOT_FOUND) {
      value->clear();  // the stand-ins then fail the call, as `fail` does
      return true;
    }
    if (rc != 0) {
      *why = "cannot read " + name + ": " + Agent()->error();
      return false;
    }
    *value = Text(v);
    return true;
  }
  LONG MarkCard(const host::MountedFolder& card, bool mounted, std::string* why) override {
    std::u16string cards = Below(W::kCards);
    std::u16string name = FromUtf8(card.name);
    long rc;
    if (mounted) {
      // The card's value holds "total free": 1000 bytes with 400 free gives "1000 400", and an
      // unknown free size gives "1000 0". Without a total the value is empty, but it still exists
      // and so marks the card as present.
      std::string size = card.totalBytes ? std::to_string(*card.totalBytes) + " " +
                                               std::to_string(card.freeBytes.value_or(0))
                                         : "";
      // Goes through SetValue rather than straight to the agent, so that registrations watching
      // the card's value get their starts.
      rc = SetValue(HKEY_LOCAL_MACHINE, cards, name, REG_SZ, TextData(FromUtf8(size)));
    } else {
      rc = Agent()->DeleteValue(HKEY_LOCAL_MACHINE, cards, name);
      // As on a host device, a card that was not there is told by the code alone, without a
      // message.
      if (rc == ERROR_FILE_NOT_FOUND) return rc;
    }
    if (rc != 0) *why = "error " + std::to_string(rc) + " " + Agent()->error();
    return rc;
  }
  std::string RootPath() override { return wine::RootPath(device_); }
  bool Spawn(std::string_view program, std::string_view commandLine, host::Spawned* child,
             std::string* why) override {
    // No pidfd is given; WaitExit waits on the pid.
    child->pidfd = -1;
    if (!wine::SpawnProgram(device_, program, commandLine, &child->pid, why)) return false;
    // The server's pid is noted at the start, so that WaitExit can tell whether the same server is
    // still there at the end.
    serverOf_[child->pid] = wine::ServerPid(device_);
    return true;
  }
  // A program whose wineserver was killed may never end: it is ended once the
  // server has been gone for a while, and said so.
  int WaitExit(const host::Spawned& child, std::string* why) override {
    constexpr int kPollMs = 20, kServerGoneMs = 2000;
    int goneMs = 0;
    for (int i = 0;; ++i) {
      int status;
      pid_t r = waitpid(child.pid, &status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        *why = "cannot wait for the program";
        return -1;
      }
      if (r == child.pid) {
        // A program whose server ended under it gives no code of its own.
        pid_t server = serverOf_[child.pid];
        // Forgotten at once, since the system may give the same pid to a later program.
        serverOf_.erase(child.pid);
        // A server that was restarted meanwhile has another pid and counts as lost too. So does a
        // pid that Spawn did not record, for which the lookup above gives 0.
        if (server == 0 || wine::ServerPid(device_) != server) {
          *why = "the Wine device's wineserver ended while the program ran";
          return -1;
        }
        // An ending by signal is told as a shell does: signal 9 gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      // The server is looked for on every tenth round, about each 200 ms, and each miss adds 200.
      // Ten misses in a row reach 2000, some 1.8 seconds after the first; a single sighting sets
      // the count back to 0.
      if (i % 10 == 0) goneMs = wine::ServerPid(device_) != 0 ? 0 : goneMs + 10 * kPollMs;
      if (goneMs >= kServerGoneMs) {
        // The blocking waitpid reaps the killed program, so no zombie is left. What EndLeftovers
        // has to say is dropped, because the lost server is the error to report.
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
        serverOf_.erase(child.pid);
        std::string ignored;
        wine::EndLeftovers(device_, &ignored);
        *why = "the Wine device's wineserver ended while the program ran";
        return -1;
      }
      usleep(kPollMs * 1000);
    }
  }
  // Wine's own list of the prefix's processes against the programs of \windows.
  bool ProgramsRun(bool* runs, std::string* why) override {
    std::vector<std::u16string> running;
    if (Agent()->Processes(&running) != 0) {
      *why = "cannot list the device's processes: " + Agent()->error();
      return false;
    }
    *runs = false;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(wine::WindowsPath(device_), ec)) {
      std::u16string name = host::FoldName(FromUtf8(f.path().filename().string()));
      // The agent's own program is left out: it answers this very question, so it would make every
      // device look busy.
      if (!name.ends_with(u".exe") || name == u"zrvagent.exe") continue;
      for (const std::u16string& r : running) *runs = *runs || host::FoldName(r) == name;
    }
    return true;
  }
  std::string KindName() const override { return "Wine device"; }
  // The prefix's registry, through an agent of the watch's own.
  std::unique_ptr<RegistryWatch> WatchOutsideStore(std::string* why) override {
    std::unique_ptr<wine::Agent> agent = wine::Agent::Start(device_, why);
    if (!agent) return nullptr;
    // The labels name the changes for whoever reads them; AgentWatch::Wait asks only whether there
    // were any.
    agent->Watch("tab", HKEY_CURRENT_USER, names::kStateKey);
    agent->Watch("device", HKEY_LOCAL_MACHINE, W::kDeviceKey);
    agent->Watch("system", HKEY_LOCAL_MACHINE, u"System\\State");
    agent->Watch("display", HKEY_LOCAL_MACHINE, names::kDisplayKeyHKLM);
    return std::make_unique<AgentWatch>(std::move(agent));
  }
  bool Shutdown(std::string* why) override { return wine::StopServer(device_, why); }
  // Saves only an agent this object started itself. A borrowed one is left to its owner, and where
  // none was needed there is nothing to save.
  bool Persist(std::string* why) override { return !owned_ || owned_->Save(why); }
  bool EventsAreAtomic() const override { return false; }
  bool SetFigure(const std::string& name, const std::string& value, std::string* why) override {
    if (!wine::FigureInPrefix(name)) {
      if (name.starts_with("memory_")) {
        *why = name + " cannot be set on a Wine device: Wine reports the host machine's memory";
        return false;
      }
      // The store's figures can include the clock, so the copy that the prefix's processes follow
      // is written again after each change.
      return host::SetFigure(store_, name, value, why) && wine::WriteClock(device_, store_, why);
    }
    std::vector<BYTE> data;
    DWORD type;
    // Stored as REG_SZ because GetFigure reads it back with Text(), which gives an empty string
    // for any other type.
    if (!ParseTypedValue("sz", value, &type, &data, why)) return false;
    if (SetValue(HKEY_LOCAL_MACHINE, W::kDeviceKey, FromUtf8(name), type, data) == 0) return true;
    *why = "cannot set " + name + ": " + Agent()->error();
    return false;
  }
  bool AdvanceClock(std::int64_t ms, std::string* why) override {
    // The store's clock moves first, since WriteClock takes the time from the store.
    if (!host::AdvanceClock(store_, ms)) {
      *why = store_.LastError();
      return false;
    }
    return wine::WriteClock(device_, store_, why);
  }
  // The prefix's registry has no transactions: the store's write lock, held
  // meanwhile, is what the Wine service waits on before it delivers. The agent
  // is started first, so that the lock is held only while the event writes.
  // The starts of the writes that landed are kept when the body fails: the
  // prefix keeps those writes.
  bool Event(const std::function<bool()>& body) override {
    Agent();
    // Stays false if Batch could not run the body at all.
    bool ok = false;
    // Cleared on both sides of the event: before, so that its first write reads the current
    // registrations, and after, so that none outlive the lock.
    registrations_.reset();
    inEvent_ = true;
    store_.Batch([&] {
      ok = body();
      return true;
    });
    inEvent_ = false;
    registrations_.reset();
    return ok;
  }
  std::vector<host::Notification> Notifications() override {
    std::vector<host::Notification> out;
    std::vector<std::u16string> names;
    std::u16string root = Below(W::kNotifications);
    if (Agent()->ListKeys(HKEY_LOCAL_MACHINE, root, &names) != 0) return out;
    for (const std::u16string& name : names) {
      std::vector<host::StoredValue> values;
      // A registration that cannot be read, for instance one removed since the listing, is passed
      // over and the others still count.
      if (Agent()->ListValues(HKEY_LOCAL_MACHINE, root + u"\\" + name, &values) != 0) continue;
      host::Notification n;
      n.name = ToUtf8(name);
      for (const host::StoredValue& v : values) {
        if (v.name == W::kHive) n.hive = DwordOf(v.data).value_or(0);
        else if (v.name == W::kKey) n.subKey = FromUtf8(Text(v));
        else if (v.name == W::kValue) n.value = FromUtf8(Text(v));
        else if (v.name == W::kApp) n.app = Text(v);
      }
      // Without its application it is not made yet (or was emptied): no registration.
      if (n.app.empty()) continue;
      out.push_back(std::move(n));
    }
    // In the host device's order, so that lists read alike on both kinds.
    std::sort(out.begin(), out.end(),
              [](const host::Notification& a, const host::Notification& b) { return a.name < b.name; });
    return out;
  }
  std::vector<host::TimedStart> TimedStarts() override {
    std::vector<host::TimedStart> out;
    std::vector<host::StoredValue> values;
    // The value's name is the application and its data the local time, so an application has at
    // most one timed start. If the listing fails, the list simply stays empty.
    Agent()->ListValues(HKEY_LOCAL_MACHINE, Below(W::kRunAtTime), &values);
    for (const host::StoredValue& v : values) {
      host::TimedStart t;
      t.app = ToUtf8(v.name);
      if (host::ParseLocalTime(Text(v), &t.at)) out.push_back(t);
    }
    std::sort(out.begin(), out.end(), [](const host::TimedStart& a, const host::TimedStart& b) {
      return a.at != b.at ? a.at < b.at : a.app < b.app;
    });
    return out;
  }
  std::vector<host::EventStart> EventStarts() override {
    std::vector<host::EventStart> out;
    std::vector<host::StoredValue> values;
    Agent()->ListValues(HKEY_LOCAL_MACHINE, Below(W::kRunAtEvent), &values);
    for (const host::StoredValue& v : values) {
      std::string events = Text(v);
      // One value can hold several events, separated by spaces. Empty pieces are skipped: "5  9"
      // gives 5 from 0 to 1, nothing at 2, and 9 from 3.
      for (std::size_t i = 0; i < events.size();) {
        std::size_t j = events.find(' ', i);
        if (j == std::string::npos) j = events.size();
        if (j > i) out.push_back({ToUtf8(v.name), std::atoi(events.substr(i, j - i).c_str())});
        i = j + 1;
      }
    }
    std::sort(out.begin(), out.end(), [](const host::EventStart& a, const host::EventStart& b) {
      return a.event != b.event ? a.event < b.event : a.app < b.app;
    });
    return out;
  }
  // zrvdevice's lines and the stand-ins' ("lock 2", message boxes), by time;
  // each keeps its own order.
  std::vector<host::JournalEntry> Journal() override {
    std::vector<host::StoredValue> values;
    Agent()->ListValues(HKEY_LOCAL_MACHINE, Below(W::kJournal), &values);
    std::vector<host::JournalEntry> device;
    for (const host::StoredValue& v : values) {
      if (v.name == W::kJournalCount) continue;
      host::JournalEntry e;
      // The lines' names are zero-padded numbers, "000012" giving 12. The sort below goes by
      // number, so it does not depend on the order in which the registry lists them.
      e.id = std::atoll(ToUtf8(v.name).c_str());
      if (DeviceLine(v, &e)) device.push_back(std::move(e));
    }
    std::sort(device.begin(), device.end(),
              [](const host::JournalEntry& a, const host::JournalEntry& b) { return a.id < b.id; });
    return Merged(store_.Journal(), device);
  }
  JournalCursor JournalEnd() override { return {store_.LastJournalId(), DeviceLines()}; }
  // The stand-ins number their lines from 1 and count them: only the new
  // ones are read.
  std::vector<host::JournalEntry> JournalAfter(JournalCursor* at) override {
    std::vector<host::JournalEntry> ours = store_.JournalEntriesAfter(at->store);
    if (!ours.empty()) at->store = ours.back().id;
    // Read before the lines themselves: one added while the loop runs is left for the next call,
    // not lost.
    std::int64_t count = DeviceLines();
    if (count < at->device) at->device = 0;  // a journal begun again
    std::vector<host::JournalEntry> device;
    // The cursor moves past a line that cannot be read or parsed as well, so one bad line does not
    // hold up those after it. With the cursor at 11 the next name is "000012".
    for (; at->device < count; ++at->device) {
      char id[24];
      std::snprintf(id, sizeof id, "%06lld", static_cast<long long>(at->device + 1));
      host::StoredValue v;
      host::JournalEntry e;
      e.id = at->device + 1;
      if (Agent()->Get(HKEY_LOCAL_MACHINE, Below(W::kJournal), FromUtf8(id), &v) == 0 &&
          DeviceLine(v, &e))
        device.push_back(std::move(e));
    }
    return Merged(ours, device);
  }
  std::string LastError() override { return Agent()->error(); }

 private:
  // "YYYY-MM-DD HH:MM:SS text", as the stand-ins write it.
  static bool DeviceLine(const host::StoredValue& v, host::JournalEntry* e) {
    std::string line = Text(v);
    std::optional<DeviceJournalLine> split = SplitDeviceJournalText(line);
    // The time is read to the second and the milliseconds are added after it: 12:00:05 with 250 ms
    // becomes 12:00:05.250.
    if (!split || !host::ParseLocalTime(split->seconds, &e->at)) return false;
    e->at += split->ms;
    e->wholeSecond = split->wholeSecond;
    e->text = split->text;
    return true;
  }
  std::int64_t DeviceLines() {
    host::StoredValue count;
    if (Agent()->Get(HKEY_LOCAL_MACHINE, Below(W::kJournal), W::kJournalCount, &count) != 0)
      return 0;
    return DwordOf(count.data).value_or(0);
  }
  static std::vector<host::JournalEntry> Merged(const std::vector<host::JournalEntry>& ours,
                                                const std::vector<host::JournalEntry>& device) {
    std::vector<host::JournalEntry> merged;
    // std::merge keeps the order within each list, and at equal times the store's line comes
    // first.
    std::merge(ours.begin(), ours.end(), device.begin(), device.end(), std::back_inserter(merged),
               [](const host::JournalEntry& a, const host::JournalEntry& b) { return a.at < b.at; });
    return merged;
  }

  wine::Agent* Agent() {
    if (!agent_) {
      std::string why;
      owned_ = wine::Agent::Start(device_, &why);
      if (!owned_) owned_ = wine::Agent::Failed("cannot reach the Wine device: " + why);
      agent_ = owned_.get();
    }
    return agent_;
  }

  // The registrations that watch the value; read once per event (a write to
  // the stand-ins' key may change them).
  std::vector<host::Notification> Watching(HKEY hive, std::u16string_view path,
                                           std::u16string_view name) {
    std::vector<host::Notification> out;
    std::u16string folded, watched;
    if (!host::NormalizeKeyPath(path, &folded)) return out;
    // The list is reused only inside an event, where the store's lock is held. Outside one it is
    // read for each write, since other programs may have registered meanwhile.
    if (!registrations_ || !inEvent_) registrations_ = Notifications();
    std::u16string value = host::FoldName(name);
    for (const host::Notification& n : *registrations_)
      if (n.hive == static_cast<DWORD>(hive) && host::NormalizeKeyPath(n.subKey, &watched) &&
          watched == folded && host::FoldName(n.value) == value)
        out.push_back(n);
    return out;
  }
  // A plain prefix match, so a sibling key whose name begins like the device key counts too. Its
  // callers use it only to drop the cached registrations, so that costs one more reading.
  static bool InDeviceKey(HKEY hive, std::u16string_view path) {
    std::u16string folded, device;
    return hive == HKEY_LOCAL_MACHINE && host::NormalizeKeyPath(path, &folded) &&
           host::NormalizeKeyPath(W::kDeviceKey, &device) && folded.starts_with(device);
  }

  std::string device_;
  host::Store& store_;
  std::unique_ptr<wine::Agent> owned_;
  wine::Agent* agent_ = nullptr;
  bool inEvent_ = false;
  bool seenTable_ = false;
  // Unset means "read them again", which differs from an empty list: nobody is registered.
  std::optional<std::vector<host::Notification>> registrations_;
  std::map<pid_t, pid_t> serverOf_;  // a running program's wineserver
};

}  // namespace

void DeviceAccess::Registered(const std::string& app, std::set<std::string>* notifications,
                              std::optional<host::LocalMs>* timer) {
  // The names of all applications' registrations go in; only the timer is narrowed to `app`.
  notifications->clear();
  timer->reset();
  for (const host::Notification& n : Notifications()) notifications->insert(n.name);
  for (const host::TimedStart& t : TimedStarts())
    if (t.app == app) *timer = t.at;
}

// The general walk, with two calls per key, for a kind that cannot read its tree in one go.
LONG DeviceAccess::ListTree(HKEY hive, std::u16string_view path, std::vector<TreeKey>* out) {
  out->clear();
  struct Visit {
    std::u16string path;
    int depth;
  };
  std::vector<Visit> stack{{std::u16string(path), 0}};
  while (!stack.empty()) {
    Visit v = std::move(stack.back());
    stack.pop_back();
    TreeKey k;
    k.path = v.path;
    k.depth = v.depth;
    std::vector<std::u16string> keys;
    LONG rc = ListValues(hive, v.path, &k.values);
    if (rc == ERROR_SUCCESS) rc = ListKeys(hive, v.path, &keys);
    if (rc != ERROR_SUCCESS) {
      // An error at the top key, or one that left a message in LastError, ends the walk. Any other
      // error belongs to that one key: it is listed with its code, and the walk goes on with the
      // rest.
      if (v.depth == 0 || !LastError().empty()) return rc;
      // The values may have been read before ListKeys failed; they are dropped, so that a
      // half-read key does not pass for a whole one.
      k.values.clear();
      k.error = rc;
      out->push_back(std::move(k));
      continue;
    }
    k.hasKeys = !keys.empty();
    for (auto c = keys.rbegin(); c != keys.rend(); ++c)
      stack.push_back({v.path.empty() ? *c : v.path + u'\\' + *c, v.depth + 1});
    out->push_back(std::move(k));
  }
  return ERROR_SUCCESS;
}

std::unique_ptr<DeviceAccess> HostAccess(host::Store& store, const std::string& device) {
  return std::make_unique<HostDevice>(device, store);
}

std::unique_ptr<DeviceAccess> OpenAccess(const std::string& device, host::Store& store,
                                         std::string* why) {
  // Nothing is started here: a prefix that cannot be reached shows at the first call that needs
  // the agent, not as a null result.
  if (!wine::IsWineDevice(device)) return HostAccess(store, device);
  return std::make_unique<WineDevice>(device, store, nullptr);
}

// The agent is borrowed: it must outlive the result, and Persist does not save it.
std::unique_ptr<DeviceAccess> WineAccess(const std::string& device, host::Store& store,
                                         wine::Agent& agent) {
  return std::make_unique<WineDevice>(device, store, &agent);
}

bool EndDevice(const std::string& device, std::string* why) {
  return wine::StopServer(device, why);  // a host device keeps nothing running
}

std::optional<host::LocalMs> SelfTimer(DeviceAccess& device) {
  std::string self = ToUtf8(names::kSelfPath);
  // The first match is taken, which on a Wine device is the earliest, since that list is sorted by
  // time.
  for (const host::TimedStart& t : device.TimedStarts())
    if (t.app == self) return t.at;
  return std::nullopt;
}

}  // namespace zrv::device
