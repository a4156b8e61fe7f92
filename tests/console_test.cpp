// zrvdevice console: who it lets in, and its controls as the command line's.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "device/console/guard.h"
#include "tests/console_session.h"
#include "tests/host_device.h"
#include "tests/wait.h"

namespace zrv::test {
namespace {

using device::console::Guard;
using device::console::Verdict;

// Calls the guard directly with made-up header values, so no server or device takes part. The rows
// with a good cookie but a bad host or origin show that a right token alone is not enough.
TEST(ConsoleGuard, LetsInOnlyItsOwnPageWithTheToken) {
  std::string token(64, 'a');
  Guard g(token, 8123);
  // A cookie of another name comes first, so the guard has to pick its own out of a header that
  // holds several.
  std::string cookie = "x=1; zrv_console_8123=" + token;
  // Browsers do not keep cookies apart by port, so the port is part of the name: the same token
  // under 8124 must not open the console on 8123.
  std::string otherPort = "zrv_console_8124=" + token;
  // As long as the real token and under the right name, so only its content can get it refused.
  std::string wrong = "zrv_console_8123=" + std::string(64, 'b');
  // An empty origin, cookie or param stands for a request that came without it; writes marks a
  // request that changes the device, which needs an Origin and the cookie, where a read gets by
  // with the address's token.
  struct Case {
    const char* what;
    std::string host, origin, cookie, param;
    bool writes;
    Verdict verdict;
  } cases[] = {
      {"the cookie", "127.0.0.1:8123", "", cookie, "", false, Verdict::kAllow},
      {"localhost", "localhost:8123", "http://localhost:8123", cookie, "", true, Verdict::kAllow},
      {"a control of the page", "127.0.0.1:8123", "http://127.0.0.1:8123", cookie, "", true,
       Verdict::kAllow},
      {"the address's token", "127.0.0.1:8123", "", "", token, false, Verdict::kAllowSetCookie},
      {"no token", "127.0.0.1:8123", "", "", "", false, Verdict::kNoToken},
      {"a wrong token", "127.0.0.1:8123", "", wrong, token.substr(1), false, Verdict::kNoToken},
      {"another console's cookie", "127.0.0.1:8123", "", otherPort, "", false, Verdict::kNoToken},
      {"a control with the address's token only", "127.0.0.1:8123", "http://127.0.0.1:8123", "",
       token, true, Verdict::kNoToken},
      {"a rebound name", "evil.example:8123", "", cookie, "", false, Verdict::kForeignHost},
      {"another port", "127.0.0.1:8124", "", cookie, "", false, Verdict::kForeignHost},
      {"no Host", "", "", cookie, "", false, Verdict::kForeignHost},
      {"another site", "127.0.0.1:8123", "http://evil.example", cookie, "", false,
       Verdict::kForeignOrigin},
      {"another site's control", "127.0.0.1:8123", "http://evil.example", cookie, "", true,
       Verdict::kForeignOrigin},
      {"a control without Origin", "127.0.0.1:8123", "", cookie, "", true, Verdict::kForeignOrigin},
      {"an opaque origin", "127.0.0.1:8123", "null", cookie, "", false, Verdict::kForeignOrigin},
  };
  // The braces fill the guard's request by position, so the order host, origin, cookie, param,
  // writes matters: the first four are all strings, and swapping two would still compile.
  for (const Case& c : cases)
    EXPECT_EQ(g.Check({c.host, c.origin, c.cookie, c.param, c.writes}), c.verdict) << c.what;
}

TEST(ConsoleGuard, TokensAreFreshAndLong) {
  // Two calls in one process must differ, which a token fixed for the process would fail.
  std::string a = device::console::MakeToken(), b = device::console::MakeToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

class ConsoleTest : public FreshDeviceTest {
 protected:
  ConsoleTest() : FreshDeviceTest("console") {}
};

// Builds the headers of one request; an empty origin or host leaves that header out rather than
// sending it blank.
httplib::Headers With(const ConsoleSession& c, bool cookie, const std::string& origin = "",
                      const std::string& host = "") {
  httplib::Headers h;
  if (cookie) h.emplace("Cookie", c.cookie());
  if (!origin.empty()) h.emplace("Origin", origin);
  // httplib fills in the Host of the address it connects to when none is given, so only the cases
  // about a foreign name pass one.
  if (!host.empty()) h.emplace("Host", host);
  return h;
}

TEST_F(ConsoleTest, RefusesRequestsThatAreNotItsPages) {
  ConsoleSession console(dev_);
  // Without a printed address the port stays 0 and the requests below would have nowhere to go, so
  // the test stops here and shows the output.
  ASSERT_TRUE(console.started()) << console.out();
  httplib::Client client("127.0.0.1", console.port());
  client.set_read_timeout(60);
  std::string control = R"({"args":["display","off"]})";

  // A request that got no answer counts as -1, so a dropped connection fails the comparison
  // instead of passing for a refusal.
  auto status = [](const httplib::Result& r) { return r ? r->status : -1; };
  EXPECT_EQ(status(client.Get("/")), 403);
  EXPECT_EQ(status(client.Get("/?token=" + std::string(64, '0'))), 403);
  EXPECT_EQ(status(client.Post("/control", With(console, false, console.origin()), control,
                               "application/json")), 403);
  EXPECT_EQ(status(client.Get("/", With(console, true, "http://evil.example"))), 403);
  EXPECT_EQ(status(client.Post("/control", With(console, true, "http://evil.example"), control,
                               "application/json")), 403);
  EXPECT_EQ(status(client.Get("/", With(console, true, "", "evil.example:" +
                                                               std::to_string(console.port())))), 403);
  // Origin and Host agree with each other here, so a check that merely compared the two would let
  // the control through.
  EXPECT_EQ(status(client.Post("/control",
                               With(console, true, "http://evil.example:" + std::to_string(console.port()),
                                    "evil.example:" + std::to_string(console.port())),
                               control, "application/json")), 403);
  // Nothing of those reached the device.
  EXPECT_EQ(dev_.Get("HKLM\\Drivers\\Display", "DispOn"), "1");

  // The printed address lets a browser in: a cookie, and the token gone from the address.
  httplib::Result first = client.Get("/?token=" + console.token());
  ASSERT_TRUE(first);
  // The client does not follow redirects unless told to, so the 302 itself can be looked at.
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->get_header_value("Location"), "/");
  std::string set = first->get_header_value("Set-Cookie");
  EXPECT_NE(set.find(console.cookie()), std::string::npos) << set;
  // HttpOnly keeps scripts from reading the token, and SameSite=Strict keeps the browser from
  // sending it with requests that other sites start.
  EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("SameSite=Strict"), std::string::npos) << set;

  // The client keeps no cookies between requests, so the one just set is passed by hand.
  httplib::Result page = client.Get("/", With(console, true));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("/console.js"), std::string::npos);
  // Only the page's own files: no path reaches the file system.
  for (const char* path : {"/index.html/../../device.db", "/%2e%2e/device.db", "/device.db",
                           "/console.js/", "/../../etc/passwd"})
    EXPECT_EQ(status(client.Get(path, With(console, true))), 404) << path;

  // The same body that was refused above now goes through, so those refusals came from the headers
  // and not from the control itself.
  httplib::Result done = client.Post("/control", With(console, true, console.origin()), control,
                                     "application/json");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(nlohmann::json::parse(done->body)["text"], "DispOn 0, backlight 4");
  // Read back from the device's registry, not taken from the console's answer.
  EXPECT_EQ(dev_.Get("HKLM\\Drivers\\Display", "DispOn"), "0");
}

TEST_F(ConsoleTest, ControlsCheckTheirArgumentsAsTheCommandLineDoes) {
  ConsoleSession console(dev_);
  ASSERT_TRUE(console.started()) << console.out();
  httplib::Client client("127.0.0.1", console.port());
  client.set_read_timeout(60);
  // A row that gives only its arguments keeps code 2; the last row overrides it with 1.
  struct Case {
    std::vector<std::string> args;
    int code = 2;  // of the command line
  } cases[] = {
      {{"set", "battery_percent", "300"}},
      {{"set", "battery_percent", "-1"}},
      {{"set", "backlight", "5"}},
      {{"set", "no_such_figure", "1"}},
      {{"set", "clock", "2026-13-01 00:00:00"}},
      {{"display", "dim"}},
      {{"data", "many"}},
      {{"advance", "soon"}},
      {{"power", "solar"}},
      {{"card", "add", "a/b"}},
      {{"card", "add", "Big", "100", "200"}},
      {{"card", "remove", "No Such Card"}, 1},  // a missing thing
  };
  // The registry and every figure but the running clock.
  auto state = [this] {
    std::string s = dev_.Run({"reg", "export"}).out;
    // The tab in each prefix limits the match to the whole name, so a figure whose name merely
    // begins with clock or tick would still be compared.
    for (const std::string& line : dev_.Lines({"get"}))
      if (!line.starts_with("clock\t") && !line.starts_with("tick\t")) s += line + "\n";
    return s;
  };
  // Taken once the console is up, so whatever its start may change is not blamed on a control.
  std::string before = state();
  for (const Case& c : cases) {
    std::string label = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    // The nested braces make an object with one array, such as
    // {"args":["set","battery_percent","300"]}.
    nlohmann::json body = {{"args", c.args}};
    httplib::Result r = client.Post("/control", With(console, true, console.origin()), body.dump(),
                                    "application/json");
    ASSERT_TRUE(r) << label;
    nlohmann::json answer = nlohmann::json::parse(r->body);
    EXPECT_EQ(answer["ok"], false) << label;
    // The command line's own words for it.
    RunResult cli = dev_.Run(c.args);
    EXPECT_EQ(cli.code, c.code) << label;
    // The whole of stderr is compared, prefix and newline included, so an extra line from the
    // command line fails too.
    EXPECT_EQ("zrvdevice: " + answer["text"].get<std::string>() + "\n", cli.err) << label;
  }
  // One comparison covers both ways each row was tried, through the console and through the
  // command line.
  EXPECT_EQ(state(), before)
      << "a refused control changed the device";

  // A card whose name looks like an option is still a card's name.
  for (const char* name : {"--device", "SD Card"}) {
    nlohmann::json body = {{"args", {"card", "add", name, "1000", "400"}}};
    httplib::Result r = client.Post("/control", With(console, true, console.origin()), body.dump(),
                                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(nlohmann::json::parse(r->body)["ok"], true) << name << ": " << r->body;
    // The -- ends the options, so --device is read as a name here; the removal succeeding also
    // shows that the card was added under exactly that name.
    EXPECT_EQ(dev_.Run({"card", "remove", "--", name}).code, 0) << name;
  }

  // The console ends on SIGINT and says so.
  RunResult end = console.End();
  // End has already waited for the process and cleared its pid, so the destructor's second call
  // sends no signal.
  EXPECT_EQ(end.code, 0);
  EXPECT_NE(end.out.find("console ended"), std::string::npos) << end.out;
}

}  // namespace
}  // namespace zrv::test
