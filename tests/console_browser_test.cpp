// zrvdevice console in a real browser: Debian's headless Chromium, driven by
// its DevTools protocol over --remote-debugging-pipe (JSON messages, each
// ended by a NUL, in on fd 3 and out on fd 4).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/console_session.h"
#include "tests/device_kinds.h"
#include "tests/host_device.h"
#include "tests/wait.h"

namespace zrv::test {
namespace {

using Json = nlohmann::json;
constexpr const char* kChromium = "/usr/bin/chromium";
// Generous: the suite runs with every core busy.
constexpr auto kLimit = std::chrono::seconds(90);

std::string Base64Decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

class Browser {
 public:
  // False with *why when the browser cannot be started here.
  bool Start(const std::string& profile, std::string* why) {
    int toChrome[2], fromChrome[2];
    if (pipe(toChrome) != 0 || pipe(fromChrome) != 0) {
      *why = "no pipes";
      return false;
    }
    // Chromium keeps its crash reports' settings under the user's config
    // folder whatever its profile: the profile stands in for it.
    std::string config = "XDG_CONFIG_HOME=" + profile;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "XDG_CONFIG_HOME=", 16) != 0) env.push_back(*e);
    env.push_back(config.data());
    env.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChrome[0], 3);
      dup2(fromChrome[1], 4);
      for (int fd = 5; fd < 1024; ++fd) close(fd);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::string dir = "--user-data-dir=" + profile;
      std::vector<const char*> argv = {kChromium, "--headless", "--disable-gpu", "--no-first-run",
                                       "--disable-background-networking",
                                       "--disable-component-update", "--disable-sync",
                                       "--remote-debugging-pipe", dir.c_str()};
      // The sandbox needs an unprivileged user.
      if (geteuid() == 0) argv.push_back("--no-sandbox");
      argv.push_back("about:blank");
      argv.push_back(nullptr);
      execve(kChromium, const_cast<char**>(argv.data()), env.data());
      _exit(127);
    }
    close(toChrome[0]);
    close(fromChrome[1]);
    out_ = toChrome[1];
    in_ = fromChrome[0];
    Json targets = Call("Target.getTargets", Json::object(), false);
    if (!targets.contains("targetInfos")) {
      *why = "Chromium started but does not answer on its DevTools pipe";
      return false;
    }
    Json target = Call("Target.createTarget", {{"url", "about:blank"}}, false);
    Json attached = Call("Target.attachToTarget",
                         {{"targetId", target.value("targetId", "")}, {"flatten", true}}, false);
    session_ = attached.value("sessionId", "");
    if (session_.empty()) {
      *why = "Chromium made no page";
      return false;
    }
    Call("Emulation.setDeviceMetricsOverride",
         {{"width", 1280}, {"height", 1700}, {"deviceScaleFactor", 1}, {"mobile", false}});
    return true;
  }

  ~Browser() {
    if (pid_ <= 0) return;
    Call("Browser.close", Json::object(), false);
    close(out_);
    for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(in_);
  }

  // A command's result (its "error" when it failed; null when the browser is gone).
  Json Call(const std::string& method, const Json& params = Json::object(), bool inPage = true) {
    int id = ++lastId_;
    Json message = {{"id", id}, {"method", method}, {"params", params}};
    if (inPage) message["sessionId"] = session_;
    std::string text = message.dump();
    text.push_back('\0');
    if (write(out_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nullptr;
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t end;
      while ((end = buffer_.find('\0')) != std::string::npos) {
        Json reply = Json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (reply.is_object() && reply.value("id", 0) == id)
          return reply.contains("result") ? reply["result"] : reply["error"];
      }
      pollfd p{in_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(in_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return nullptr;
  }

  // The value of a JavaScript expression in the page.
  Json Eval(const std::string& expression) {
    Json r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    if (!r.is_object() || !r.contains("result")) return nullptr;
    return r["result"].value("value", Json());
  }
  std::string Text(const std::string& selector) {
    Json v = Eval("(document.querySelector(" + Json(selector).dump() + ") || {}).textContent");
    return v.is_string() ? v.get<std::string>() : "";
  }
  bool Until(const std::function<bool()>& holds) {
    return Eventually(holds, kLimit, std::chrono::milliseconds(50));
  }
  bool Screenshot(const std::string& path) {
    Json shot = Call("Page.captureScreenshot", {{"format", "png"}});
    if (!shot.is_object() || !shot.contains("data")) return false;
    std::ofstream(path, std::ios::binary) << Base64Decode(shot["data"].get<std::string>());
    return true;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  int lastId_ = 0;
  std::string buffer_, session_;
};

class ConsoleBrowserTest : public FreshEitherDeviceTest {};

std::string Value(Browser& b, const std::string& name) {
  return b.Text("[data-name=\"" + name + "\"] .text");
}

TEST_P(ConsoleBrowserTest, ThePhonesButtonsAndWhatTheTabShows) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "no browser: " << kChromium << " is missing";
  // The tab has started the tool once: it watches the display, the battery, ...
  ASSERT_EQ(Run({"start"}).code, 0);
  ConsoleSession console(dev_, {"--run"});
  ASSERT_TRUE(console.started()) << console.out();

  ScratchDir profile("chromium");
  Browser b;
  std::string why;
  if (!b.Start(profile.path(), &why)) GTEST_SKIP() << "Chromium cannot run here: " << why;
  b.Call("Page.navigate", {{"url", console.address()}});
  ASSERT_TRUE(b.Until([&] {
    return b.Text("#link") == "live" && b.Text("#service").starts_with("service running") &&
           Value(b, "ZRVI.State.Disp.On") == "1";
  })) << b.Text("#link") << " / " << b.Text("#service") << " / " << b.Text("#values");
  // The token left the address bar for a cookie the page cannot read.
  EXPECT_EQ(b.Eval("location.search"), "");
  EXPECT_EQ(b.Eval("document.cookie"), "");

  if (wine()) {
    // A Wine device's service takes the values it first sees as they stand, so
    // a change made before its first look starts nothing: calls in and out
    // until one starts the tool.
    bool in = false;
    ASSERT_TRUE(Eventually(
        [&] {
          for (const std::string& line : dev_.Journal())
            if (line.find("zrvwatchPhoneCallnotify") != std::string::npos) return true;
          Run({"call", (in = !in) ? "in" : "end"});
          return false;
        },
        kLimit, std::chrono::seconds(2)));
    ASSERT_EQ(Run({"wait", "--timeout", "90s"}).code, 0);
  }

  // Display off: the display panel changes, and the tool's start is in the timeline.
  EXPECT_EQ(b.Text("#timeline").find("zrvwatchDispnotify"), std::string::npos);
  b.Eval("document.querySelector('button[data-args=\"display off\"]').click()");
  // The message comes with the command's answer, which may come after the
  // live view has shown the start.
  EXPECT_TRUE(b.Until([&] {
    return Value(b, "ZRVI.State.Disp.On") == "0" &&
           b.Text("#timeline").find("zrvwatchDispnotify") != std::string::npos &&
           !b.Text("#message").empty();
  })) << b.Text("#message") << " / " << Value(b, "ZRVI.State.Disp.On") << " / " << b.Text("#journal");
  EXPECT_EQ(b.Text("#message"), "DispOn 0, backlight 4");
  EXPECT_EQ(b.Text("[data-figure=\"backlight\"] .value"), "4");

  // The battery figure: set in the page, published after the next start.
  auto setFigure = [&](const std::string& figure, const std::string& value) {
    std::string form = "document.querySelector('[data-figure=\"" + figure + "\"] form')";
    b.Eval(form + ".querySelector('input').value = " + Json(value).dump() + "; " + form +
           ".requestSubmit()");
  };
  setFigure("battery_percent", "37");
  ASSERT_TRUE(b.Until([&] { return b.Text("[data-figure=\"battery_percent\"] .value") == "37"; }))
      << b.Text("#message");
  EXPECT_EQ(Value(b, "ZRVI.State.Battery.LifePercent"), "80");
  // With logging on, the next start's log shows too.
  EXPECT_EQ(b.Eval("document.getElementById('log-section').hidden"), true);
  ASSERT_EQ(Run({"reg", "set", kState, "ZRVI.State.Logging", "dword", "1"}).code, 0);
  b.Eval("document.querySelector('button[data-args=\"display on\"]').click()");
  EXPECT_TRUE(b.Until([&] { return Value(b, "ZRVI.State.Battery.LifePercent") == "37"; }))
      << b.Text("#journal");
  EXPECT_TRUE(b.Until([&] {
    return b.Eval("document.getElementById('log-section').hidden") == false &&
           b.Text("#log").find("zrvwatchLOG") != std::string::npos;
  })) << b.Text("#log");

  // A bad value: the command line's error, shown in the page; nothing changed.
  std::string error = Run({"set", "battery_percent", "137%"}).err;
  ASSERT_FALSE(error.empty());
  error.pop_back();
  setFigure("battery_percent", "137%");
  EXPECT_TRUE(b.Until([&] { return b.Text("#message") == error; })) << b.Text("#message");
  EXPECT_EQ(b.Eval("document.getElementById('message').className"), "error");
  EXPECT_EQ(Run({"get", "battery_percent"}).out, "37\n");
  EXPECT_EQ(b.Text("[data-figure=\"battery_percent\"] .value"), "37");

  // The picture of the console that docs/console.md shows.
  std::string shot = std::string(ZRV_BIN_DIR) + "/../console-" + KindName(kind()) + ".png";
  EXPECT_TRUE(b.Screenshot(shot));
  if (!wine() && std::getenv("ZRV_UPDATE_DOCS"))
    std::filesystem::copy_file(shot, std::string(ZRV_SOURCE_DIR) + "/docs/console.png",
                               std::filesystem::copy_options::overwrite_existing);
}

ZRV_BOTH_DEVICES(ConsoleBrowserTest);

}  // namespace
}  // namespace zrv::test
