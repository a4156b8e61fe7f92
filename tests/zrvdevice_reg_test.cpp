// zrvdevice's registry commands as people and scripts use them: registry
// files, listings of whole trees, JSON, the registry editor's type names.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/device_kinds.h"
#include "tests/host_device.h"

namespace {

using zrv::test::ReadFile;
using zrv::test::RunResult;
using zrv::test::kState;

// Each case on a host device and on a Wine device (through Wine's registry).
class RegTest : public zrv::test::FreshEitherDeviceTest {
 protected:
  std::string File(const std::string& name, const std::string& text) {
    std::string path = dev_.scratch() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // The whole registry as a file: what a change did or did not do.
  std::string Everything() { return Run({"reg", "export"}).out; }
};
ZRV_BOTH_DEVICES(RegTest);
class HostRegTest : public RegTest {};
ZRV_HOST_DEVICE_ONLY(HostRegTest);

// Every value of the tab's key, of every type the tools use and a few they
// do not, comes back with its type after the key is gone.
TEST_P(RegTest, ExportDeleteImportRestoresTheKey) {
  // Everything a full run of the tool publishes, then more.
  ASSERT_EQ(Run({"start", "AppRunAtTime"}).code, 0);
  const std::vector<std::vector<std::string>> values = {
      {"ZRVI.State.ErrorDescription", "sz", "#0 Surveillance Mode \"ActiveTab\" C:\\x"},
      {"ZRVI.State.Battery.mACurrent", "dword", "-120"},
      {"ZRVI.State.Cell", "sz", "262-2-3010"},
      {"Lines", "sz", "one\ntwo\tthree"},
      {"ZRV.Misc.Bytes", "binary", "00ff10a4"},
      {"Empty", "sz", ""},
  };
  for (const auto& v : values)
    ASSERT_EQ(Run({"reg", "set", kState, v[0], v[1], v[2]}).code, 0) << v[0];
  ASSERT_EQ(Run({"reg", "set", std::string(kState) + "\\Sub\\Deeper", "X", "dword", "7"}).code, 0);
  std::string before = Run({"reg", "list", "-r", kState}).out;

  std::string file = dev_.scratch() + "/f.reg";
  RunResult exported = Run({"reg", "export", kState, file});
  ASSERT_EQ(exported.code, 0) << exported.err;
  EXPECT_EQ(exported.out, "");
  ASSERT_EQ(Run({"reg", "del", kState}).code, 0);
  EXPECT_EQ(Run({"reg", "list", kState}).code, 1);

  RunResult imported = Run({"reg", "import", file});
  ASSERT_EQ(imported.code, 0) << imported.err;
  EXPECT_EQ(Run({"reg", "list", "-r", kState}).out, before);
  for (const auto& v : values)
    EXPECT_EQ(dev_.Get(kState, v[0]), v[1] == "dword" ? "4294967176" : v[2]) << v[0];

  // The registry editor's own encoding reads the same.
  ASSERT_EQ(Run({"reg", "export", "--utf16", kState, file}).code, 0);
  EXPECT_EQ(ReadFile(file).substr(0, 2), "\xFF\xFE");
  ASSERT_EQ(Run({"reg", "del", kState}).code, 0);
  ASSERT_EQ(Run({"reg", "import", file}).code, 0);
  EXPECT_EQ(Run({"reg", "list", "-r", kState}).out, before);
}

// The shipped document of a fresh handset's registry is what init makes.
// Host only: a Wine prefix's registry holds Wine's own keys beside the
// handset's (InitMakesAFreshHandset checks the handset's keys on both).
TEST_P(HostRegTest, AFreshRegistryIsTheShippedDocument) {
  RunResult r = Run({"reg", "export"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, ReadFile(ZRV_SOURCE_DIR "/docs/fresh-handset.reg"))
      << "regenerate docs/fresh-handset.reg with: zrvdevice --device D reg export";
}

TEST_P(RegTest, ImportIsAllOrNothing) {
  std::string before = Everything();
  std::string bad = File("bad.reg",
                         "Windows Registry Editor Version 5.00\n\n"
                         "[-HKEY_CURRENT_USER\\SOFTWARE\\HTC\\Manila]\n"
                         "[HKEY_LOCAL_MACHINE\\New]\n"
                         "\"Fine\"=dword:00000001\n"
                         "\"Broken\"=dword:xyz\n"
                         "\"Also\"=hex:1,\n"
                         "\"Open\"=\"no end\n");
  RunResult r = Run({"reg", "import", bad});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find(bad + ":6: bad dword"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(bad + ":8: unterminated quote"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(":7:"), std::string::npos) << "a trailing comma is allowed: " << r.err;
  EXPECT_EQ(Everything(), before);

  for (const char* missing : {"no-such.reg"}) {
    RunResult m = Run({"reg", "import", dev_.scratch() + "/" + missing});
    EXPECT_EQ(m.code, 2);
    EXPECT_NE(m.err.find("cannot read"), std::string::npos);
  }
  EXPECT_EQ(Everything(), before);

  // A whole file deletes and writes; a deleted value or key that is not there is no error.
  std::string good = File("good.reg",
                          "REGEDIT4\n\n[-HKEY_CURRENT_USER\\No\\Such]\n"
                          "[HKEY_CURRENT_USER\\SOFTWARE\\HTC\\Manila]\n"
                          "\"ZRVI.State.Timeout\"=-\n\"Nothing\"=-\n\"ZRVI.State.Start\"=dword:2\n");
  r = Run({"reg", "import", good});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.Timeout"), "");
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.Start"), "2");

  // A type the tools do not read there is written, with a warning naming the line.
  std::string odd = File("odd.reg", "REGEDIT4\n[HKEY_CURRENT_USER\\SOFTWARE\\HTC\\Manila]\n"
                                    "\"ZRVI.State.Timeout\"=\"45\"\n");
  r = Run({"reg", "import", odd});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "zrvdevice: " + odd + ":3: warning: the tools read HKCU\\SOFTWARE\\HTC\\Manila ZRVI.State.Timeout "
                         "as a number (dword), not as sz\n");
  EXPECT_EQ(dev_.Get(kState, "ZRVI.State.Timeout"), "45");
}

TEST_P(RegTest, ListShowsTheTree) {
  ASSERT_EQ(Run({"reg", "set", "HKCU\\T", "tab\there", "sz", "line\nbreak\r"}).code, 0);
  ASSERT_EQ(Run({"reg", "set", "HKCU\\T\\B\\C", "V", "dword", "1"}).code, 0);
  ASSERT_EQ(Run({"reg", "set", "HKCU\\T\\a", "V", "dword", "2"}).code, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    const char *out, *err;
  } cases[] = {
      {{"reg", "list", "HKCU\\T"}, 0, "tab\\there\tREG_SZ\tline\\nbreak\\r\na\\\nB\\\n", ""},
      {{"reg", "list", "-r", "HKCU\\t"}, 0,
       "tab\\there\tREG_SZ\tline\\nbreak\\r\na\\\nV\tREG_DWORD\t2\nB\\\nB\\C\\\nV\tREG_DWORD\t1\n", ""},
      {{"reg", "list", "HKLM\\System\\State"}, 0, "Battery\\\nConnections\\\nPhone\\\n", ""},
      {{"reg", "list", "HKCU\\Nope"}, 1, "", "zrvdevice: no such key HKCU\\Nope\n"},
      {{"reg", "get", "HKCU\\Nope", "V"}, 1, "", "zrvdevice: no such key HKCU\\Nope\n"},
      {{"reg", "get", "HKCU\\T", "Nope"}, 1, "", ""},
      {{"reg", "get", "HKCU\\T", "tab\there"}, 0, "line\nbreak\r\n", ""},
      {{"reg", "export", "HKCU\\Nope"}, 1, "", "zrvdevice: no such key HKCU\\Nope\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Every type by the registry's name, each value in its plainest form, and the
// default value by name.
TEST_P(RegTest, ListNamesEveryType) {
  std::string file = dev_.scratch() + "/types.reg";
  std::ofstream(file) << "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\L]\n"
                         "@=\"plain\"\n"
                         "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\n"
                         "\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\n"
                         "\"None\"=hex(0):ab\n"
                         "\"Q\"=hex(b):00,00,00,00,01,00,00,00\n"
                         "\"Odd\"=hex(4d):01\n";
  ASSERT_EQ(Run({"reg", "import", file}).code, 0);
  EXPECT_EQ(Run({"reg", "list", "HKCU\\L"}).out,
            "(default)\tREG_SZ\tplain\n"
            "Expand\tREG_EXPAND_SZ\t%A%\n"
            "Multi\tREG_MULTI_SZ\ta\\0bc\n"
            "None\tREG_NONE\tab\n"
            "Odd\ttype 77\t01\n"
            "Q\tREG_QWORD\t4294967296\n");
}

TEST_P(RegTest, JsonForScripts) {
  ASSERT_EQ(Run({"reg", "set", "HKCU\\T\\Sub", "Text", "sz", "a\"b"}).code, 0);
  ASSERT_EQ(Run({"reg", "set", "HKCU\\T", "Bytes", "binary", "a401"}).code, 0);
  ASSERT_EQ(Run({"reg", "set", "HKCU\\T", "Minus", "dword", "-1"}).code, 0);
  using nlohmann::json;
  EXPECT_EQ(json::parse(Run({"reg", "get", "--json", "HKCU\\T", "minus"}).out),
            json({{"name", "Minus"}, {"type", "dword"}, {"value", 4294967295u}}));
  json list = json::parse(Run({"reg", "list", "--json", "HKCU\\T"}).out);
  EXPECT_EQ(list["values"], json::parse(R"([{"name":"Bytes","type":"binary","value":"a401"},
                                            {"name":"Minus","type":"dword","value":4294967295}])"));
  EXPECT_EQ(list["keys"], json::parse(R"([{"name":"Sub"}])"));
  json tree = json::parse(Run({"reg", "list", "-r", "--json", "HKCU\\T"}).out);
  EXPECT_EQ(tree["keys"][0]["values"][0], json({{"name", "Text"}, {"type", "sz"}, {"value", "a\"b"}}));
  RunResult missing = Run({"reg", "get", "--json", "HKCU\\T", "Nope"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
}

TEST_P(RegTest, SetTakesTheRegistryEditorsWordsAndWarnsAgainstTheCatalogue) {
  struct Case {
    std::vector<std::string> args;  // after reg set
    const char* value;              // as reg get prints it
    bool warns;
  } cases[] = {
      {{kState, "ZRVI.State.Timeout", "REG_DWORD", "0x2D"}, "45", false},
      {{kState, "ZRVI.State.Timeout", "reg_dword", "0xffffffff"}, "4294967295", false},
      {{kState, "ZRVI.State.Timeout", "REG_SZ", "45"}, "45", true},
      {{kState, "zrvi.state.timeout", "binary", "2d000000"}, "2d000000", true},
      {{kState, "ZRVI.State.Cell", "sz", "1-2-3"}, "1-2-3", false},
      {{kState, "ZRVI.State.Cell", "dword", "5"}, "5", true},
      {{"HKLM\\Software\\Microsoft\\Clock\\0", "AlarmTime", "REG_BINARY", "a401"}, "a401", false},
      {{"HKLM\\System\\State\\Battery", "Main", "sz", "x"}, "x", true},
      {{"HKCU\\Own\\Key", "Anything", "sz", "x"}, "x", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"reg", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args[3]);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(dev_.Get(c.args[0], c.args[1]), c.value);
    EXPECT_EQ(r.err.find("zrvdevice: warning: the tools read ") == 0, c.warns) << r.err;
  }
  for (const char* bad : {"0x", "0x123456789", "0xfg", "x10"}) {
    RunResult r = Run({"reg", "set", kState, "ZRVI.State.Timeout", "dword", bad});
    EXPECT_EQ(r.code, 2) << bad;
  }
}

}  // namespace
