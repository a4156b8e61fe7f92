// The console's server: the guard before every request, the embedded page,
// the device's parts as Server-Sent Events, the controls. One thread reads the
// device when it changes; the page's requests only wait on what it read.
#include "device/console/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "device/cli/cli.h"
#include "device/commands/commands.h"
#include "device/console/guard.h"
#include "device/console/page.h"
#include "device/console/view.h"
#include "device/access/device_access.h"
#include "device/service/holds.h"
#include "shared/bindings/device_names.h"

extern char** environ;

namespace zrv::device {

namespace {

using Json = nlohmann::ordered_json;
using console::Part;

// Without a change the parts are read again this often (the device clock,
// a Wine device's registry written outside the watched keys).
constexpr int kQuietRefreshMs = 10000;
// A stream with nothing to say says so this often, so that a closed page
// frees its stream.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// Streams at once: each holds one of the server's threads.
constexpr int kMaxStreams = 4;
// Here 4 + 4 = 8: with every stream slot taken, four threads are still left for page files and
// controls.
constexpr int kServerThreads = kMaxStreams + 4;

// The latest of each part, numbered as it changes.
class Hub {
 public:
  // A part whose JSON is unchanged keeps its number, so no stream sends it again. If seq_ is 3 and
  // two parts differ, they get 4 and 5, and a stream that had seen 3 sends just those two.
  void Publish(const std::vector<Part>& parts) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool any = false;
    for (const Part& p : parts) {
      Entry& e = parts_[p.name];
      if (e.json == p.json) continue;
      e.json = p.json;
      e.seq = ++seq_;
      any = true;
    }
    if (any) cv_.notify_all();
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }
  // The parts newer than *seen as events; waits up to kKeepAlive for one.
  // False once the console stops.
  bool Next(std::uint64_t* seen, std::string* out) {
    // Only the newest JSON of a part is kept, so a slow stream skips the values in between. A new
    // stream starts with *seen at 0 and gets every numbered part at once.
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kKeepAlive, [&] { return stopping_ || seq_ > *seen; });
    if (stopping_) return false;
    out->clear();
    // A blank line ends each event. The JSON has to be free of raw newlines, because one would end
    // the data field early.
    for (const auto& [name, e] : parts_)
      if (e.seq > *seen) *out += "event: " + name + "\ndata: " + e.json + "\n\n";
    // Reached when the wait ran out with nothing new. A line that starts with a colon is a comment
    // in an event stream, which the browser drops.
    if (out->empty()) *out = ": quiet\n\n";
    *seen = seq_;
    return true;
  }
  // Takes one of the kMaxStreams slots. Each true result needs exactly one Leave; after a false
  // one Leave must not be called, or the count would drift.
  bool Enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (streams_ >= kMaxStreams) return false;
    ++streams_;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    --streams_;
  }

 private:
  struct Entry {
    std::string json;
    std::uint64_t seq = 0;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Entry> parts_;
  std::uint64_t seq_ = 0;
  bool stopping_ = false;
  int streams_ = 0;
};

// Global because a signal handler gets no pointer of ours. Run makes the pipe before it installs
// the handler, then blocks on the read end; write is among the few calls allowed inside a handler.
int g_stopPipe[2] = {-1, -1};
void OnStopSignal(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = write(g_stopPipe[1], &c, 1);
}

// A program in the background, its signals as a fresh process has them, its
// standard error `stderrFd` (-1: ours); -1 with *why.
pid_t Spawn(std::string program, const std::vector<std::string>& args, std::string* why,
            int stderrFd = -1) {
  // argv needs writable char pointers, so it points into self and copy. Both must stay alive and
  // unchanged until posix_spawnp returns.
  std::vector<char*> argv;
  std::string self = program;
  argv.push_back(self.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The duplicate does not carry close-on-exec, so a descriptor opened with O_CLOEXEC reaches the
  // program as its standard error and under no other number.
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  // An ignored signal stays ignored across exec, and Run ignores SIGPIPE; without this the child
  // would inherit that.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, which is why rc goes to
  // strerror below.
  int rc = posix_spawnp(&pid, self.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    *why = "cannot start " + program + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// zrvdevice itself on the device, for the controls whose command reports
// through the command line only (card add, card remove): its exit code, and
// the first line it wrote on stderr, without its "zrvdevice: ".
int RunSelf(const std::vector<std::string>& args, std::string* error) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) {
    *error = "cannot start zrvdevice: no pipe";
    return kExitError;
  }
  std::string why;
  // /proc/self/exe, looked up in the child before its exec, is still this program's own binary, so
  // the command runs the same build whatever PATH holds.
  pid_t pid = Spawn("/proc/self/exe", args, &why, err[1]);
  // Our copy of the write end must go before the loop: while it is open, read would never report
  // the end of the child's output.
  close(err[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; pid > 0 && (n = read(err[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // Past the limit the output is still read but dropped, so a child that writes a lot does not
    // block on a full pipe and keep waitpid from returning.
    if (text.size() < 65536) text.append(buf, static_cast<std::size_t>(n));
  }
  close(err[0]);
  if (pid < 0) {
    *error = why;
    return kExitError;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // With no newline find gives npos and the whole text stays. "zrvdevice: no such card\nmore"
  // becomes "no such card"; 11 is the length of the prefix.
  text = text.substr(0, text.find('\n'));
  if (text.starts_with("zrvdevice: ")) text.erase(0, 11);
  *error = text;
  // A child ended by a signal has no exit code and counts as kExitError.
  return WIFEXITED(status) ? WEXITSTATUS(status) : kExitError;
}

// Shared by the watcher thread, the registry thread, the server's threads and the one in Run. The
// watcher alone calls Refresh; the others only Kick it. Run joins the threads it started before it
// returns, so they never outlive the object.
class Console {
 public:
  Console(Context& ctx, DeviceAccess& device) : ctx_(ctx), device_(device), view_(ctx, device) {}
  int Run(int port, bool open, bool runService);

 private:
  void Refresh() {
    std::vector<Part> parts;
    {
      // The lock covers the reading only. It is released before Publish, so a control can have the
      // device while the streams are being told.
      std::lock_guard<std::mutex> lock(deviceMutex_);
      parts = view_.Read();
    }
    hub_.Publish(parts);
  }
  // The eventfd adds up what is written, so several kicks before the watcher's next pass cost one
  // refresh.
  void Kick() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(kickFd_, &one, sizeof one);
  }
  void Watch();
  void WatchOutsideStore();
  bool StartService(std::string* text);
  void Routes(httplib::Server& svr);

  Context& ctx_;
  DeviceAccess& device_;
  console::DeviceView view_;
  std::mutex deviceMutex_;  // the device's connections serve one request at a time
  Hub hub_;
  int kickFd_ = -1;
  std::atomic<bool> stop_{false};
  // Guards service_ and the whole of StartService; it is separate from deviceMutex_, so starting a
  // service does not wait for a read of the device.
  std::mutex serviceMutex_;
  pid_t service_ = -1;  // a service this console started
};

void Console::Watch() {
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Every commit of the store writes its WAL file in the device folder.
  if (in >= 0)
    inotify_add_watch(in, ctx_.Device().c_str(),
                      IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_TO);
  // A service takes the device by opening its lock file, and leaves it by
  // closing it; neither writes the store.
  std::string lock = ctx_.Device() + "/" + std::string(names::figure::kServiceLockFile);
  bool lockWatched = false;
  pollfd fds[2] = {{kickFd_, POLLIN, 0}, {in, POLLIN, 0}};
  while (!stop_.load()) {
    // The lock file may not exist yet, so the watch is tried again on each pass until it holds.
    // The file's creation shows up in the folder's watch and brings about the pass that adds it.
    if (in >= 0 && !lockWatched)
      lockWatched = inotify_add_watch(in, lock.c_str(), IN_OPEN | IN_CLOSE) >= 0;
    // What was reported so far is read below; what comes meanwhile wakes the
    // next pass.
    char buf[4096];
    // The events' contents are not looked at: any of them means the same, read everything again.
    // Both descriptors are non-blocking, so the two loops end once nothing is left.
    while (in >= 0 && read(in, buf, sizeof buf) > 0) {
    }
    std::uint64_t n;
    while (read(kickFd_, &n, sizeof n) > 0) {
    }
    Refresh();
    // Run sets stop_ before it kicks. If the loop above swallowed that kick, this check sees
    // stop_; if the kick comes later, poll returns at once.
    if (stop_.load()) break;
    // Where inotify could not be set up only the kick descriptor is polled, and changes made
    // elsewhere show after the timeout of 10 s.
    poll(fds, in >= 0 ? 2 : 1, kQuietRefreshMs);
    // Changes come in bursts (a run writes many values): one read for each
    // short stretch of them.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (in >= 0) close(in);
}

// Writes to the registry that the store does not see (a Wine device's
// prefix) wake the page too.
void Console::WatchOutsideStore() {
  std::string why;
  std::unique_ptr<RegistryWatch> watch = device_.WatchOutsideStore(&why);
  if (!watch) {
    // No watch and no reason given is not reported: the thread just ends, and the page lives on
    // the store's events and the timed refresh.
    if (!why.empty())
      std::fprintf(stderr, "zrvdevice: console: the registry is read only on a change of the store: %s\n",
                   why.c_str());
    return;
  }
  while (!stop_.load()) {
    // A kick does not reach this loop. stop_ is looked at only between waits, so the join in Run
    // lasts until the current Wait returns.
    if (watch->Wait(2000)) Kick();
    if (!watch->Error().empty()) return;
  }
}

bool Console::StartService(std::string* text) {
  // Held from the checks to the spawn, so two pages that ask at the same moment cannot both start
  // a service.
  std::lock_guard<std::mutex> lock(serviceMutex_);
  for (const Holder& h : DeviceHolders(ctx_.Device())) {
    if (h.kind != Holder::Kind::kService) continue;
    *text = "a system service already runs for the device: " + DescribeHolder(h);
    return false;
  }
  // Covers the time between the spawn and the child's appearance among the holders. waitpid gives
  // 0 while the child runs; if it has ended, the same call reaps it.
  if (service_ > 0 && waitpid(service_, nullptr, WNOHANG) == 0) {
    *text = "the service this console started still starts";
    return false;
  }
  std::string why;
  pid_t pid = Spawn("/proc/self/exe", {"--device", ctx_.Device(), "run"}, &why);
  if (pid < 0) {
    *text = why;
    return false;
  }
  service_ = pid;
  *text = "started a system service for the device (pid " + std::to_string(pid) +
          "); it ends with the console";
  std::printf("zrvdevice: console: %s\n", text->c_str());
  std::fflush(stdout);
  return true;
}

void Console::Routes(httplib::Server& svr) {
  svr.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    // The slot is given back by the releaser at the end of this handler, which httplib calls when
    // the stream is over. The refusal returns before that releaser is set, so it does not call
    // Leave.
    if (!hub_.Enter()) {
      res.status = 503;
      res.set_content("too many pages are open on this console\n", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    // Shared because httplib calls the provider again and again after this handler has returned;
    // each stream has its own count.
    auto seen = std::make_shared<std::uint64_t>(0);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, seen](std::size_t, httplib::DataSink& sink) {
          std::string events;
          // False ends the stream: from Next when the console stops, from the write below when the
          // page has gone.
          if (!hub_.Next(seen.get(), &events)) return false;
          return sink.write(events.data(), events.size());
        },
        [this](bool) { hub_.Leave(); });
  });
  svr.Post("/control", [this](const httplib::Request& req, httplib::Response& res) {
    Json answer;
    std::vector<std::string> args;
    // Parsing without exceptions: bad JSON gives a discarded value, which is no object, and so
    // ends in the 400 answer like a body without "args".
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_object() && body["args"].is_array()) {
      for (const Json& a : body["args"])
        if (a.is_string()) args.push_back(a.get<std::string>());
        else args.clear();
    }
    if (args.empty()) {
      res.status = 400;
      answer = {{"ok", false}, {"text", "a control is {\"args\": [words]}"}};
    } else if (args == std::vector<std::string>{"service", "start"}) {
      std::string text;
      bool ok = StartService(&text);
      answer = {{"ok", ok}, {"text", text}};
    } else if (args[0] == "card" && args.size() >= 3 && (args[1] == "add" || args[1] == "remove")) {
      // The words after "--" are the card's, whatever they look like.
      std::vector<std::string> command{"--device", ctx_.Device(), "card", args[1], "--"};
      // For example ["card", "add", "a", "b"] runs as --device <folder> card add -- a b.
      command.insert(command.end(), args.begin() + 2, args.end());
      std::string error;
      // Runs without deviceMutex_, so the watcher can go on reading the device while the child
      // works; this request waits until the child ends.
      int code = RunSelf(command, &error);
      std::string done;
      for (const std::string& a : args) done += (done.empty() ? "" : " ") + a;
      answer = {{"ok", code == 0}, {"text", code == 0 ? done : error}};
    } else {
      console::ControlResult r;
      {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        r = console::ApplyControl(ctx_, device_, args);
      }
      answer = {{"ok", r.ok}, {"text", r.text}};
    }
    // Done after refused controls too. The answer carries only the outcome; new values reach the
    // page through /events.
    Kick();
    res.set_header("Cache-Control", "no-store");
    // The text may hold whatever bytes a child wrote on stderr. With the replace handler invalid
    // UTF-8 is substituted, where dump would otherwise throw.
    res.set_content(answer.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
  });
  // Matches every path, so it has to be registered after /events: httplib takes the first pattern
  // that fits.
  svr.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    const console::PageFile* f = console::FindPageFile(req.path);
    if (!f) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(f->body), std::string(f->type));
  });
}

int Console::Run(int port, bool open, bool runService) {
  std::string token = console::MakeToken();
  if (token.empty()) return ctx_.Fail("console: cannot read /dev/urandom for the console's secret");
  kickFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (kickFd_ < 0 || pipe2(g_stopPipe, O_CLOEXEC) != 0)
    return ctx_.Fail("console: cannot make its wake-up descriptors");

  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  svr.set_tcp_nodelay(true);
  svr.set_payload_max_length(64 * 1024);
  // An idle kept-alive connection occupies a server thread, so it is let go after 2 s.
  svr.set_keep_alive_timeout(2);
  // Bound before the guard is made, because the guard compares the Host header with the real port,
  // which for 0 is known only now. Either kind of failure leaves port at or below 0.
  if (port == 0) port = svr.bind_to_any_port("127.0.0.1");
  else if (!svr.bind_to_port("127.0.0.1", port)) port = -1;
  if (port <= 0) return ctx_.Fail("console: cannot listen on 127.0.0.1 (is the port taken?)");
  console::Guard guard(token, port);

  // Sent with every response. The first address carries the token in its query, and no-referrer
  // keeps it out of the Referer header.
  svr.set_default_headers({
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
       "img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
       "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
  });
  // Runs before any route; Unhandled lets the request go on to it, Handled ends it here. A first
  // visit to /?token=... gets the cookie and a redirect to /, and that second request passes by
  // its cookie.
  svr.set_pre_routing_handler([&guard](const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    std::string origin = req.get_header_value("Origin");
    std::string cookie = req.get_header_value("Cookie");
    std::string offered = req.get_param_value("token");
    // Any method other than GET and HEAD counts as writing, for which the guard demands an Origin
    // of its own and does not accept the token from the address.
    bool writes = req.method != "GET" && req.method != "HEAD";
    console::Verdict v = guard.Check({host, origin, cookie, offered, writes});
    if (v == console::Verdict::kAllow) return httplib::Server::HandlerResponse::Unhandled;
    if (v == console::Verdict::kAllowSetCookie) {
      // The token leaves the address bar (and the history) at once.
      res.set_header("Set-Cookie", guard.SetCookie());
      res.set_redirect("/");
      return httplib::Server::HandlerResponse::Handled;
    }
    res.status = 403;
    res.set_content(std::string(console::RefusalText(v)), "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  Routes(svr);

  // Lives until Run returns, so the device counts as held for as long as the console runs.
  std::unique_ptr<Hold> hold;
  std::string why;
  // Seen by `init --force`, which then leaves the device alone.
  if (!(hold = Hold::Watch(ctx_.Device(), &why))) return ctx_.Fail(why);

  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A write to a page that has closed then fails with an error instead of ending the whole
  // process.
  signal(SIGPIPE, SIG_IGN);

  std::thread watcher([this] { Watch(); });
  std::thread registryWatcher([this] { WatchOutsideStore(); });
  std::thread server([&svr] { svr.listen_after_bind(); });

  std::string address = "http://127.0.0.1:" + std::to_string(port) + "/?token=" + token;
  std::printf("zrvdevice: console of %s at\n%s\n", ctx_.Device().c_str(), address.c_str());
  std::printf("(the address holds the console's secret: share it with no one; Ctrl-C ends the console)\n");
  std::fflush(stdout);
  if (runService) {
    std::string text;
    // Not fatal: if a service already runs or none can be started, the console goes on without one
    // of its own.
    if (!StartService(&text)) std::printf("zrvdevice: console: %s\n", text.c_str());
    std::fflush(stdout);
  }
  pid_t opener = -1;
  if (open) {
    opener = Spawn("xdg-open", {address}, &why);
    if (opener < 0) std::printf("zrvdevice: console: %s; open the address above\n", why.c_str());
    std::fflush(stdout);
  }

  char c;
  // Run sleeps here. The signal itself may interrupt the read, hence the retry, which then finds
  // the byte the handler wrote.
  while (read(g_stopPipe[0], &c, 1) < 0 && errno == EINTR) {
  }
  // The order matters. stop_ goes before the kick so the woken watcher sees it, and hub_.Stop
  // before the joins, or streams waiting in Next could hold their server threads for up to 15 s.
  stop_.store(true);
  Kick();
  hub_.Stop();
  svr.stop();
  server.join();
  watcher.join();
  registryWatcher.join();
  // The server is joined by now, so no request can start another service after this point.
  std::lock_guard<std::mutex> lock(serviceMutex_);
  if (service_ > 0) {
    kill(service_, SIGTERM);
    // Waits without a limit: the console does not end before its service has.
    waitpid(service_, nullptr, 0);
  }
  // Only collects an opener that has already ended; one still running is not waited for.
  if (opener > 0) waitpid(opener, nullptr, WNOHANG);
  std::printf("zrvdevice: console ended\n");
  return 0;
}

}  // namespace

void AddConsoleCommands(cli::App& app, Context& ctx) {
  struct Args {
    int port = 0;
    bool open = false, run = false;
  };
  // Shared with the callback, which runs after this function has returned; the options write into
  // the same object while the command line is parsed.
  auto args = std::make_shared<Args>();
  cli::App* sub = app.add_subcommand(
      "console", "a web page for the device on 127.0.0.1: the published values live, the "
                 "figures, the service, the journal and the timeline, the phone's controls; "
                 "until Ctrl-C");
  sub->add_option("--port", args->port, "the port to listen on (any free one)")->non_negative();
  sub->add_flag("--open", args->open, "open the page in the desktop's browser");
  sub->add_flag("--run", args->run, "start a system service for the device unless one runs");
  sub->callback([&ctx, args] {
    // Negative numbers are refused by the option itself, so only the upper bound is checked here.
    if (args->port > 65535) {
      ctx.Fail("--port takes 0 to 65535");
      return;
    }
    // The device is opened only once the store is; if either is null no console is made.
    host::Store* store = ctx.OpenStore();
    DeviceAccess* device = store ? ctx.OpenDevice() : nullptr;
    if (!device) return;
    Console console(ctx, *device);
    // Blocks until the console ends; its result, 0 or what Fail returned, becomes the command's
    // exit code.
    ctx.exit = console.Run(args->port, args->open, args->run);
  });
}

}  // namespace zrv::device
