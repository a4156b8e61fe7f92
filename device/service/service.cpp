// The system service of a device of either kind: what the phone's system
// does between the tools' runs. It carries out the queued starts
// (notifications, wake-ups, the tab's own starts), fires the timed start when
// the device clock reaches it, ends a tool that hangs, journals every start and
// exit, and plays the home tab's reaction to a device lock (its lock screen).
// What differs by kind is its backend's (backend.h).
//
// Starts overlap as on the phone: the service never waits for one run before
// starting the next; the tools' own single-instance rules decide.
//
// Every start passes through a claim in the store: taken off the queue into a
// claim, made as a held child, journalled with its pid, then let run. A
// service killed at any moment leaves each start queued, claimed or
// journalled; the next one settles the claims (Reconcile).
#include "device/service/system_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "device/access/context.h"
#include "device/formats/values.h"
#include "device/service/backend.h"
#include "device/service/holds.h"
#include "device/service/journal_lines.h"
#include "shared/bindings/device_names.h"
#include "shared/names.h"
#include "shared/posix/device_dir.h"
#include "shared/posix/host_paths.h"
#include "shared/posix/platform.h"
#include "shared/posix/host_process.h"
#include "shared/text.h"

namespace zrv::device {

namespace F = names::figure;

namespace {

std::int64_t MonoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool Ended(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// Through the system call: the C library's declaration lacks C linkage.
void KillByPidfd(int pidfd) { syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u); }

// The service's checkpoints of the WAL, made on a thread of their own through
// a connection of their own: a checkpoint waits for the disk, and the loop
// must not while starts are due.
class Checkpointer {
 public:
  explicit Checkpointer(std::unique_ptr<host::Store> store)
      : store_(std::move(store)), thread_([this] { Run(); }) {}
  ~Checkpointer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Due() {
    {
      std::lock_guard lock(mutex_);
      due_ = true;
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return due_ || stop_; });
      if (stop_) return;
      due_ = false;
      lock.unlock();
      store_->CheckpointPassive();
      lock.lock();
    }
  }

  std::unique_ptr<host::Store> store_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool due_ = false, stop_ = false;
  std::thread thread_;
};

// The status waitpid would have given for what waitid tells.
int WaitStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
  return (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
}

// Reaps the service's own children as they end, whatever its loop is doing
// meanwhile (waiting for the write lock, making a chunk of starts): an ended
// child waits here as its exit status, not as a process.
class Reaper {
 public:
  Reaper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
             reaped_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ >= 0 && reaped_ >= 0) thread_ = std::thread([this] { Run(); });
  }
  ~Reaper() {
    if (thread_.joinable()) {
      stop_ = true;
      Poke(wake_);
      thread_.join();
    }
    for (const Watched& w : watched_) close(w.pidfd);
    if (wake_ >= 0) close(wake_);
    if (reaped_ >= 0) close(reaped_);
  }
  // Takes a child of this process under its watch; false when it cannot (the
  // caller then reaps it itself).
  bool Watch(pid_t pid, int pidfd) {
    if (!thread_.joinable() || pidfd < 0) return false;
    int own = fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    {
      std::lock_guard lock(mutex_);
      added_.push_back({pid, own});
    }
    Poke(wake_);
    return true;
  }
  // The exit status of a watched child the thread reaped, taken.
  bool Ended(pid_t pid, int* status) {
    std::lock_guard lock(mutex_);
    for (auto it = ended_.begin(); it != ended_.end(); ++it)
      if (it->first == pid) {
        *status = it->second;
        ended_.erase(it);
        return true;
      }
    return false;
  }
  // Readable once a watched child has ended (drained by Drain).
  int ReapedFd() const { return reaped_; }
  void Drain() {
    std::uint64_t n;
    if (read(reaped_, &n, sizeof n) < 0) {}  // none: nothing pending
  }

 private:
  struct Watched {
    pid_t pid;
    int pidfd;
  };
  static void Poke(int fd) {
    std::uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {}  // full: a wake-up is pending anyway
  }
  void Run() {
    std::vector<pollfd> fds;
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        watched_.insert(watched_.end(), added_.begin(), added_.end());
        added_.clear();
      }
      fds.assign(1, {wake_, POLLIN, 0});
      for (const Watched& w : watched_) fds.push_back({w.pidfd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      std::uint64_t n;
      if (read(wake_, &n, sizeof n) < 0) {}
      std::vector<std::pair<pid_t, int>> ended;
      for (std::size_t i = fds.size(); i-- > 1;) {
        if (!fds[i].revents) continue;
        // By its pidfd: once the loop has reaped the child itself, its pid
        // may already be another child's.
        siginfo_t info{};
        int r = waitid(P_PIDFD, static_cast<id_t>(watched_[i - 1].pidfd), &info, WEXITED | WNOHANG);
        if (r == 0 && info.si_pid == 0) continue;  // not ended after all
        // None: the loop has reaped it itself.
        if (r == 0) ended.push_back({watched_[i - 1].pid, WaitStatus(info)});
        close(watched_[i - 1].pidfd);
        watched_.erase(watched_.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
      if (ended.empty()) continue;
      {
        std::lock_guard lock(mutex_);
        ended_.insert(ended_.end(), ended.begin(), ended.end());
      }
      Poke(reaped_);
    }
  }

  int wake_, reaped_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Watched> added_;                  // under mutex_
  std::vector<std::pair<pid_t, int>> ended_;    // under mutex_: pid, wait status
  std::vector<Watched> watched_;                // the thread's own
  std::thread thread_;
};

class Service : public SystemService {
 public:
  static std::unique_ptr<Service> Open(const std::string& device, ServiceOptions options,
                                       std::string* error);
  ~Service() override;

  void Run(const std::atomic<bool>& stop) override;
  bool WaitIdle(std::int64_t timeoutMs) override;
  host::Store& store() override { return *store_; }

 private:
  // A process the service watches: a start of its own (its child, with its
  // claim), or another device process (a cell tool a run started, a start of
  // an earlier service), which it can end but not wait for.
  struct Child {
    pid_t pid;
    int pidfd;
    std::string app, commandLine;
    host::LocalMs startedDevice;
    std::int64_t startedMono;
    bool killed = false;
    std::int64_t claim = 0;
    bool ours = true;
    bool watched = false;  // ours, reaped by reaper_
  };

  Service() = default;
  // `look`: what a full pass found (none: the store has not changed);
  // `periodic`: the pass of every so often.
  void Pass(std::optional<ServiceBackend::Look> look, bool reported, bool periodic);
  bool StartQueued(const std::vector<host::QueuedStart>& queue);
  // A start to make: a queued one (claimed as it is journalled), or one
  // claimed already.
  struct Pending {
    std::string app, commandLine;
    std::int64_t claim = 0;
    host::QueuedStart queued;  // while claim is 0
  };
  // Makes the starts held, claims and journals them in one commit, then lets
  // them run.
  void StartPrograms(const std::vector<Pending>& pending);
  // Settles the claims a service before this one left behind.
  void Reconcile();
  // Takes every device process it does not watch yet under its watch.
  void WatchOthers();
  // Where a held start that never ran leaves its mark.
  std::string Marks() const;
  // Reaps the children that ended; their ends wait in ends_ for the next
  // commit (JournalEnds, or the claims of the starts made next).
  void Reap();
  void JournalEnds();
  // Journals and tells the ends; false (nothing journalled) when the commit
  // failed. Within a caller's transaction when `inBatch`.
  bool JournalEndsIn(bool inBatch);
  void Emit(const ServiceEvent& e);
  // How long the loop may sleep, and the sleep itself: until the store is
  // written, a child ends, WaitIdle kicks or `ms` have passed.
  std::int64_t SleepMs() const;
  // The device clock as of the last look at the store (any change to it is a
  // commit, which brings a look before the next pass).
  host::LocalMs DeviceNow() const { return host::HostLocalNowMs() + clockOffsetMs_; }
  // The time up to which timed starts are due.
  host::LocalMs DueBy() const {
    host::LocalMs now = DeviceNow();
    return options_.dueBy ? std::min(now, options_.dueBy()) : now;
  }
  // True when the store's files were written meanwhile.
  bool Sleep(std::int64_t ms);
  void Kick();

  std::string device_;
  ServiceOptions options_;
  std::unique_ptr<Checkpointer> checkpointer_;  // outlives store_, whose commits call it
  std::unique_ptr<host::Store> store_;
  std::unique_ptr<ServiceBackend> backend_;
  int lockFd_ = -1;
  int watchFd_ = -1;  // inotify on the device folder
  bool othersBegan_ = false;  // the backend saw a program of the device begin
  std::atomic<int> kickFd_{-1};  // an eventfd: WaitIdle wakes the loop
  std::atomic<int> waiters_{0};
  std::vector<Child> children_;
  struct End {
    std::int64_t claim;
    ServiceEvent e;
  };
  std::vector<End> ends_;  // reaped, not journalled yet
  Reaper reaper_;
  std::int64_t dataVersion_ = -1;
  bool again_ = false;  // its own write may have queued a start: the next pass looks
  std::vector<host::TimedStart> timers_;
  std::int64_t clockOffsetMs_ = 0;
  // Its ends are stamped by the clock offset of its last look: any commit
  // (a clock set among them) brings a look before they are reaped.
  bool clockCurrent_ = false;
  std::int64_t lastFullMono_ = 0;

  // Idle reporting to WaitIdle.
  std::mutex idleMutex_;
  std::condition_variable idleCv_;
  std::uint64_t passes_ = 0;
  bool ready_ = false;  // its first look at the device is done, and said in the lock file
  std::uint64_t quietSince_ = UINT64_MAX;  // first pass of the current quiet stretch
};

std::unique_ptr<Service> Service::Open(const std::string& device, ServiceOptions options,
                                       std::string* error) {
  if (!host::DeviceExists(device)) {
    *error = host::NoDeviceMessage(device);
    return nullptr;
  }
  std::string db = host::DatabasePath(device);
  std::unique_ptr<Service> s(new Service());
  s->device_ = device;
  s->options_ = std::move(options);
  s->store_ = host::Store::Open(db, error, host::Store::Check::kWhole);
  if (!s->store_) {
    *error = StoreMessage(device, *error);
    return nullptr;
  }
  if (s->store_->ReadOnly()) {
    *error = "device " + device + ": " + s->store_->LastError();
    return nullptr;
  }
  // Without a second connection the service checkpoints in its commits, as
  // any process does.
  std::string ignored;
  if (auto other = host::Store::Open(db, &ignored)) {
    s->checkpointer_ = std::make_unique<Checkpointer>(std::move(other));
    s->store_->CheckpointApart([c = s->checkpointer_.get()] { c->Due(); });
  }
  // One service per device: two would race for the same timed start.
  std::string lockPath = device + "/" + std::string(F::kServiceLockFile);
  s->lockFd_ = open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (s->lockFd_ < 0) {
    *error = lockPath + ": " + std::strerror(errno);
    return nullptr;
  }
  // Lines up to here came before the service; those after, even those
  // written the moment the lock shows it running, are its to act on.
  std::int64_t journalFrom = s->store_->LastJournalId();
  if (!TakeServiceLock(s->lockFd_)) {
    *error = "a system service already runs for the device " + device;
    return nullptr;
  }
  MarkServiceReady(s->lockFd_, false);
  if (!s->store_->EnsureClaims()) {
    *error = "device " + device + ": " + s->store_->LastError();
    return nullptr;
  }
  s->backend_ = OpenServiceBackend(device, *s->store_, journalFrom, error);
  if (!s->backend_) return nullptr;
  s->Reconcile();
  return s;
}

Service::~Service() {
  backend_.reset();
  if (watchFd_ >= 0) close(watchFd_);
  if (kickFd_.load() >= 0) close(kickFd_.load());
  for (Child& c : children_)
    if (c.pidfd >= 0) close(c.pidfd);
  if (lockFd_ >= 0) close(lockFd_);
}

void Service::Emit(const ServiceEvent& e) {
  if (options_.onEvent) options_.onEvent(e, *store_);
}

std::string Service::Marks() const {
  return device_ + "/" + std::string(F::kUnstartedFolder);
}

void Service::StartPrograms(const std::vector<Pending>& pending) {
  struct Made {
    const Pending* p;
    host::HeldChild held;
    std::int64_t claim;
    bool journalled = false;
  };
  std::vector<Made> made;
  host::LocalMs at = DeviceNow();
  for (const Pending& p : pending) {
    // Those that ended while the chunk is made are reaped as they end.
    if (&p != &pending.front()) Reap();
    std::string why;
    host::HeldChild held;
    if (backend_->SpawnHeld(p.app, p.commandLine, Marks(), &held, &why)) {
      made.push_back({&p, held, p.claim});
      continue;
    }
    if (why.empty()) why = "cannot start";
    std::int64_t claim = p.claim;
    if (claim == 0 && !store_->ClaimQueuedStart(p.queued, &claim)) continue;
    JournalEnds();  // those that came first stay first
    store_->EndClaim(claim, at, StartFailedLine(p.app, p.commandLine, why));
    Emit({ServiceEvent::Kind::kStartFailed, at, p.app, p.commandLine, 0, 0, why});
  }
  if (made.empty()) return;
  // The starts are claimed and journalled before they run, in one commit for
  // all of them (a storm's queue is worked through as fast as it comes): a
  // service killed before it leaves them queued, after it journalled, and
  // the next one settles those.
  // The ends reaped meanwhile go in the same commit, before the starts.
  const bool ends = !ends_.empty();
  auto journal = [&] {
    if (ends) JournalEndsIn(true);
    for (Made& m : made) {
      std::string line = StartLine(m.p->app, m.p->commandLine);
      pid_t pid = m.held.spawned.pid;
      m.journalled = m.claim != 0 ? store_->ClaimStarted(m.claim, pid, at, line)
                                  : store_->ClaimQueuedStarted(m.p->queued, pid, at, line, &m.claim);
    }
    return true;
  };
  if (made.size() == 1 && !ends ? !journal() : !store_->Batch(journal)) {
    for (Made& m : made) m.journalled = false;
  } else if (ends) {
    for (const End& x : ends_) Emit(x.e);
    ends_.clear();
  }
  for (Made& m : made) {
    if (!m.journalled) {
      // It never runs: a queued start stays queued (or was another's), a
      // claimed one goes back to the queue.
      close(m.held.go);
      host::WaitExit(m.held.spawned);
      if (m.held.spawned.pidfd >= 0) close(m.held.spawned.pidfd);
      unlink(host::UnstartedMark(Marks(), m.held.spawned.pid).c_str());
      if (m.p->claim != 0) {
        store_->RequeueClaim(m.p->claim);
        again_ = true;
      }
      continue;
    }
    // Told before it runs, so that what a watcher takes as the state before
    // the start is that, however slow the machine.
    Emit({ServiceEvent::Kind::kStart, at, m.p->app, m.p->commandLine, 0, 0, ""});
    host::Release(&m.held);
    bool watched = reaper_.Watch(m.held.spawned.pid, m.held.spawned.pidfd);
    children_.push_back({m.held.spawned.pid, m.held.spawned.pidfd, m.p->app, m.p->commandLine, at,
                         MonoMs(), false, m.claim, true, watched});
  }
}

void Service::Reconcile() {
  std::string unstarted = Marks();
  mkdir(unstarted.c_str(), 0755);
  for (const host::Store::Claim& c : store_->Claims()) {
    if (c.pid == 0) {
      // Taken off the queue, never made: it goes back and runs now.
      store_->RequeueClaim(c.id);
      continue;
    }
    if (c.pid < 0) {
      // A `start` command's: its own while it waits; a killed one's program
      // is watched as another's (WatchOthers), its end unknown.
      pid_t maker = static_cast<pid_t>(-c.pid);
      if (kill(maker, 0) == 0 && host::ExecutableOf(maker) == host::ExecutableOf(getpid()))
        continue;
      store_->EndClaim(c.id, host::DeviceNowMs(*store_),
                       EndedLine(c.app, c.commandLine, "its start ended before it did"));
      continue;
    }
    pid_t pid = static_cast<pid_t>(c.pid);
    int fd = host::PidfdOpen(pid);
    bool running = false;
    if (fd >= 0) {
      // A start still waiting for its go ends at once, leaving its mark.
      for (int i = 0; i < 100 && !Ended(fd); ++i) {
        if (backend_->RunsProgram(pid)) {
          running = true;
          break;
        }
        usleep(10000);
      }
    }
    host::LocalMs now = host::DeviceNowMs(*store_);
    if (running) {
      children_.push_back({pid, fd, c.app, c.commandLine, now, MonoMs(), false, c.id, false});
      continue;
    }
    if (fd >= 0) close(fd);
    // Named by its pid; by its claim where an older service made it.
    std::string older = unstarted + "/" + std::to_string(c.id);
    if (access(host::UnstartedMark(unstarted, pid).c_str(), F_OK) == 0 ||
        access(older.c_str(), F_OK) == 0)
      store_->RetryClaim(c.id, now, LostLine(c.app, c.commandLine,
                                             "the service ended before it ran; queued again"));
    else
      store_->EndClaim(c.id, now, EndedLine(c.app, c.commandLine, "no service saw it end"));
  }
  // Marks of settled claims: none may speak for a later start (pids come
  // round again).
  if (DIR* dir = opendir(unstarted.c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') unlinkat(dirfd(dir), e->d_name, 0);
    closedir(dir);
  }
}

void Service::WatchOthers() {
  for (const DeviceProcess& p : backend_->Processes()) {
    bool known = false;
    for (const Child& c : children_) known = known || c.pid == p.pid;
    if (known) continue;
    int fd = host::PidfdOpen(p.pid);
    if (fd < 0) continue;
    children_.push_back({p.pid, fd, p.app, p.commandLine, host::DeviceNowMs(*store_), MonoMs(),
                         false, 0, false});
  }
}

void Service::Reap() {
  std::int64_t mono = MonoMs();
  std::vector<End>& ended = ends_;
  std::optional<host::LocalMs> now;
  // Which have ended, in one call for all their pidfds: a storm's loop reaps
  // between its starts, with a hundred children running.
  std::vector<pollfd> fds;
  for (const Child& c : children_) fds.push_back({c.pidfd, POLLIN, 0});
  bool polled = !fds.empty() && poll(fds.data(), fds.size(), 0) >= 0;
  for (std::size_t i = 0; i < children_.size();) {
    Child& c = children_[i];
    bool ready = !polled || c.pidfd < 0 || fds[i].revents != 0;
    int status = -1;
    bool gone;
    pid_t r = 0;
    if (c.watched) {
      // Whichever comes first, the thread or the loop (which the thread
      // may wait behind when the machine is busy).
      gone = reaper_.Ended(c.pid, &status) ||
             (ready && waitpid(c.pid, &status, WNOHANG) == c.pid);
      if (gone) r = c.pid;
    } else if (c.ours) {
      r = waitpid(c.pid, &status, WNOHANG);
      gone = r != 0;
    } else {
      gone = c.pidfd < 0 || (polled ? fds[i].revents != 0 : Ended(c.pidfd));
    }
    std::int64_t ran = mono - c.startedMono;
    if (!gone) {
      if (!c.killed && ran >= options_.hangTimeoutMs) {
        if (c.pidfd >= 0) KillByPidfd(c.pidfd);
        else if (c.ours) kill(c.pid, SIGKILL);
        c.killed = true;
        host::JournalNow(*store_, TimeoutLine(c.app, c.commandLine, ran));
        Emit({ServiceEvent::Kind::kTimeout, host::DeviceNowMs(*store_), c.app, c.commandLine, 0,
              ran, ""});
      }
      ++i;
      continue;
    }
    int code = -1;
    if (r == c.pid) {
      if (WIFEXITED(status)) code = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) code = 128 + WTERMSIG(status);
    }
    if (!now) now = clockCurrent_ ? DeviceNow() : host::DeviceNowMs(*store_);
    std::string line = c.ours ? ExitLine(c.app, c.commandLine, code, ran)
                              : EndedLine(c.app, c.commandLine, std::to_string(ran) + " ms");
    ServiceEvent e{ServiceEvent::Kind::kExit, *now, c.app, c.commandLine, code, ran, line};
    // Another's process is journalled when it was a start or the service ended it.
    e.journalled = c.ours || c.claim != 0 || c.killed;
    ended.push_back({c.claim, std::move(e)});
    if (c.pidfd >= 0) close(c.pidfd);
    children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

bool Service::JournalEndsIn(bool inBatch) {
  bool all = true;
  for (const End& x : ends_) {
    if (x.claim != 0) all = store_->EndClaim(x.claim, x.e.at, x.e.text) && all;
    else if (x.e.journalled) all = store_->AppendJournal(x.e.at, x.e.text) && all;
  }
  return inBatch || all;
}

void Service::JournalEnds() {
  if (ends_.empty()) return;
  // The ends of a storm's runs in one commit, each on its own if that fails.
  if (ends_.size() == 1 || !store_->Batch([&] { return JournalEndsIn(false); }))
    JournalEndsIn(false);
  for (const End& x : ends_) Emit(x.e);
  ends_.clear();
}

bool Service::StartQueued(const std::vector<host::QueuedStart>& queue) {
  // A long queue (a storm of watched writes) goes in chunks, each claimed and
  // journalled in one commit; the children that ended meanwhile are reaped
  // between chunks, not after the whole queue.
  constexpr std::size_t kChunk = 16;
  bool started = false;
  for (std::size_t from = 0; from < queue.size(); from += kChunk) {
    if (from > 0) Reap();
    std::vector<Pending> pending;
    for (std::size_t i = from; i < std::min(queue.size(), from + kChunk); ++i)
      pending.push_back({queue[i].app, queue[i].commandLine, 0, queue[i]});
    StartPrograms(pending);
    started = true;
  }
  return started;
}

void Service::Pass(std::optional<ServiceBackend::Look> look, bool reported, bool periodic) {
  bool started = false;
  const bool full = look.has_value();
  if (full || periodic) lastFullMono_ = MonoMs();
  // A backend that tells when a program begins has had it looked at
  // already; the periodic pass is the safety net.
  if (periodic || (full && backend_->ProcessesBeganFd() < 0)) WatchOthers();
  if (full) {
    timers_ = std::move(look->timedStarts);
    started = StartQueued(look->queued);
    // The tab's model: a device lock brings up its lock screen.
    std::string lockWord = std::string(F::kJournalLock) + " ";
    for (const std::string& text : look->journal) {
      if (!text.starts_with(lockWord)) continue;
      constexpr DWORD kLockScreen = 2;
      backend_->access().SetValue(HKEY_CURRENT_USER, names::kStateKey, names::kHomeTabIsActive,
                                  REG_DWORD, DwordBytes(kLockScreen));
      again_ = true;  // its watchers' starts
      Emit({ServiceEvent::Kind::kLockScreen, host::DeviceNowMs(*store_), "", "", 0, 0, text});
    }
  }
  host::LocalMs now = DueBy();
  bool fired = false, queued = false;
  for (const host::TimedStart& t : timers_) {
    if (t.at > now) continue;
    fired = true;
    // One-shot: taken before it starts, and only the start it was set for.
    std::int64_t claim;
    if (!backend_->TakeTimedStart(t, &claim)) continue;
    if (claim != 0) StartPrograms({{t.app, ToUtf8(names::kAppRunAtTime), claim, {}}});
    else queued = true;
    started = true;
  }
  if (queued) StartQueued(store_->QueuedStarts());
  if (fired) timers_ = backend_->access().TimedStarts();
  if (!full) return;

  // Only WaitIdle asks whether the device is quiet: while no one waits, a
  // pass counts as busy and costs no look.
  bool quiet = waiters_.load() > 0 && !started && !reported && children_.empty() && ends_.empty();
  if (quiet) {
    for (const host::TimedStart& t : timers_)
      if (t.at <= now) quiet = false;
  }
  if (quiet) quiet = store_->QueuedStarts().empty() && backend_->Processes().empty();
  {
    std::lock_guard lock(idleMutex_);
    ++passes_;
    if (!quiet) quietSince_ = UINT64_MAX;
    else if (quietSince_ == UINT64_MAX) quietSince_ = passes_;
  }
  idleCv_.notify_all();
}

bool Service::WaitIdle(std::int64_t timeoutMs) {
  // While someone waits, the service passes every few milliseconds instead of
  // sleeping until something happens.
  ++waiters_;
  Kick();
  std::unique_lock lock(idleMutex_);
  std::uint64_t begun = passes_;
  // A pass already under way may have missed a write made just before the
  // call; only a quiet pass begun after it counts.
  bool idle = idleCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return passes_ >= begun + 2 && quietSince_ != UINT64_MAX; });
  --waiters_;
  return idle;
}

void Service::Kick() {
  int fd = kickFd_.load();
  std::uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {}  // full: a wake-up is pending anyway
}

std::int64_t Service::SleepMs() const {
  // Without a watch on the store's files, or while someone waits for the
  // device to go quiet, the service polls.
  if (again_) return 0;
  if (watchFd_ < 0 || waiters_.load() > 0) return options_.pollMs;
  // Otherwise a write to the store wakes it, and so does a child's end; it
  // sleeps until the next timed start is due or a child's time is up, and at
  // most as long as the backend lets it.
  std::int64_t ms = backend_->MaxSleepMs();
  host::LocalMs now = host::HostLocalNowMs() + clockOffsetMs_;
  host::LocalMs due = DueBy();
  for (const host::TimedStart& t : timers_)
    if (!options_.dueBy || t.at <= due) ms = std::min(ms, t.at - now);
  std::int64_t mono = MonoMs();
  for (const Child& c : children_)
    if (!c.killed) ms = std::min(ms, c.startedMono + options_.hangTimeoutMs - mono);
  return std::max<std::int64_t>(ms, 0);
}

bool Service::Sleep(std::int64_t ms) {
  std::vector<pollfd> fds;
  if (watchFd_ >= 0) fds.push_back({watchFd_, POLLIN, 0});
  if (kickFd_.load() >= 0) fds.push_back({kickFd_.load(), POLLIN, 0});
  int began = backend_->ProcessesBeganFd();
  if (began >= 0) fds.push_back({began, POLLIN, 0});
  if (int reports = backend_->ReportsFd(); reports >= 0) fds.push_back({reports, POLLIN, 0});
  fds.push_back({reaper_.ReapedFd(), POLLIN, 0});
  for (const Child& c : children_)
    if (c.pidfd >= 0 && !c.watched) fds.push_back({c.pidfd, POLLIN, 0});
  auto ours = [&](pid_t pid) {
    for (const Child& c : children_)
      if (c.pid == pid) return true;
    return false;
  };
  // The entries of its own starts are read before it sleeps: they would wake
  // it once a start for nothing.
  if (began >= 0 && backend_->OthersBegan(ours)) othersBegan_ = true;
  if (othersBegan_) ms = 0;
  poll(fds.data(), fds.size(), static_cast<int>(std::min<std::int64_t>(ms, INT_MAX)));
  reaper_.Drain();
  // Drained before the store is looked at: a write after this leaves a new event.
  char buf[4096];
  bool written = false;
  if (watchFd_ >= 0)
    while (read(watchFd_, buf, sizeof buf) > 0) written = true;
  std::uint64_t kicks;
  if (kickFd_.load() >= 0 && read(kickFd_.load(), &kicks, sizeof kicks) < 0) {}
  if (began >= 0 && backend_->OthersBegan(ours)) othersBegan_ = true;
  return written;
}

void Service::Run(const std::atomic<bool>& stop) {
  constexpr std::int64_t kFullEveryMs = 200;
  // A waiter is settled by two quiet full passes: while one waits they come
  // every few polls, or each settled step of a scenario would take 400 ms.
  constexpr std::int64_t kWaitedFullEveryMs = 10;
  if (kickFd_.load() < 0) kickFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Every commit of any process writes the database's WAL (or, outside WAL
  // mode, the database file) in the device folder: a watch on that folder
  // sees each one.
  if (watchFd_ < 0) {
    watchFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watchFd_ >= 0 &&
        inotify_add_watch(watchFd_, device_.c_str(),
                          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_DELETE) < 0) {
      close(watchFd_);
      watchFd_ = -1;
    }
  }
  while (!stop.load()) {
    bool written = Sleep(SleepMs());
    if (othersBegan_) {
      othersBegan_ = false;
      WatchOthers();
    }
    bool periodic =
        MonoMs() - lastFullMono_ >= (waiters_.load() > 0 ? kWaitedFullEveryMs : kFullEveryMs);
    // What the store does not see is queued in it first, so that this pass
    // starts it.
    bool reported = backend_->QueueOutsideChanges(waiters_.load() > 0 || periodic);
    // Others' commits only: the service's own writes that may queue a start
    // ask for the next look themselves (again_).
    std::int64_t version = store_->DataVersion();
    // A commit writes the WAL before it makes the write visible: woken that
    // early, the service waits for the writer to finish and looks again.
    // Most such wake-ups are its own commits': no writer holds the lock then.
    if (written && version == dataVersion_) {
      if (store_->SomeoneWrites()) store_->AwaitWriters();
      version = store_->DataVersion();
    }
    bool changed = version != dataVersion_;
    // With nothing committed since, a look at a device all in the store
    // would find what the last one found: the periodic pass then only
    // looks at the processes (and, by the host clock, at the timed starts).
    bool full = reported || changed || again_ ||
                (periodic && (waiters_.load() > 0 || !backend_->StoreHoldsAll()));
    dataVersion_ = version;
    again_ = false;
    std::optional<ServiceBackend::Look> look;
    if (full) {
      look = backend_->LookAtDevice();
      clockOffsetMs_ = look->clockOffsetMs;
      clockCurrent_ = true;
    }
    // After the look, whose clock stamps the ends; before the starts it
    // calls for, whose commit takes them.
    Reap();
    Pass(std::move(look), reported, periodic);
    JournalEnds();
    if (!ready_) MarkServiceReady(lockFd_, ready_ = true);
  }
  // Let the device's processes finish (a tool's cell tool too), ending those
  // past the time-out; each end is journalled before the service ends.
  clockCurrent_ = false;  // no more looks
  for (;;) {
    WatchOthers();
    if (children_.empty()) break;
    Sleep(std::min<std::int64_t>(SleepMs(), 50));
    Reap();
    JournalEnds();
  }
}

}  // namespace

std::unique_ptr<SystemService> OpenSystemService(const std::string& device,
                                                 ServiceOptions options, std::string* error) {
  return Service::Open(device, std::move(options), error);
}

// --- zrvdevice run ---

namespace {
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop.store(true); }
}  // namespace

const std::atomic<bool>& StopOnSignals() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return true;
  }();
  (void)installed;
  return g_stop;
}

bool ParseDuration(std::string_view text, std::int64_t* ms) {
  constexpr std::int64_t kMax = 100LL * 366 * 24 * 3600 * 1000;  // a century
  if (text.empty()) return false;
  std::int64_t total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::int64_t n = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      n = n * 10 + (text[i++] - '0');
      if (++digits > 12) return false;
    }
    if (digits == 0) return false;
    std::int64_t unit;
    std::string_view rest = text.substr(i);
    if (rest.empty()) {
      if (total != 0) return false;  // "1h30" is unclear
      unit = 1000;
    } else if (rest.starts_with("ms")) {
      unit = 1, i += 2;
    } else if (rest[0] == 'h') {
      unit = 3600000, ++i;
    } else if (rest[0] == 'm') {
      unit = 60000, ++i;
    } else if (rest[0] == 's') {
      unit = 1000, ++i;
    } else {
      return false;
    }
    total += n * unit;
    if (total > kMax) return false;
  }
  *ms = total;
  return true;
}

std::string ClockText(host::LocalMs t) {
  // The time of day needs no calendar: every day has 86,400 seconds of local
  // time. Before 1601 the calendar gives none (FormatLocalTime's zeros).
  constexpr host::LocalMs kDay = 86400000, kFrom1601 = 11644473600000;
  if (t < -kFrom1601) return "00:00:00";
  host::LocalMs s = ((t % kDay + kDay) % kDay) / 1000;
  char out[9] = {char('0' + s / 36000), char('0' + s / 3600 % 10), ':',
                 char('0' + s % 3600 / 600), char('0' + s % 600 / 60), ':',
                 char('0' + s % 60 / 10), char('0' + s % 10), 0};
  return out;
}

}  // namespace zrv::device
