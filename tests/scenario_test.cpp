// Scenario steps as a scenario's author writes them: the key of bare names,
// repeated blocks, blocks in which nothing may start the tool, numbers and
// forms; and a malformed file reported whole, line by line.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/host_device.h"

namespace {

using zrv::test::RunResult;

// Each test writes a scenario to a file in the scratch directory, runs the play command on it and
// checks the exit code and the captured text. Play does the writing and running. Summary cuts the
// closing line out of the output so that it can be compared with the line Held builds. Exit code 0
// means every expectation held, 1 that at least one failed, and 2 that the file was refused before
// any step ran.
class ScenarioTest : public ::testing::Test {
 protected:
  RunResult Play(const std::string& text) {
    std::string file = dev_.scratch() + "/case.scn";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the tool reads the file. Opening it truncates, so a test may call Play repeatedly under the
    // same name.
    std::ofstream(file) << text;
    return dev_.Run({"play", file});
  }
  static std::string Held(int held, int failed) {
    // Compared letter for letter with the tool's closing line, newline included.
    return std::to_string(held) + " expectation(s) held, " + std::to_string(failed) + " failed\n";
  }
  // The last line of a played scenario.
  static std::string Summary(const RunResult& r) {
    // The search starts before the final newline, or it would find that one and return nothing.
    // For "a\nb\n", size 4, it starts at index 2, finds the newline at 1 and gives "b\n".
    std::size_t from = r.out.rfind('\n', r.out.size() - 2);
    return r.out.substr(from == std::string::npos ? 0 : from + 1);
  }

  zrv::test::ScratchDevice dev_{"scenario"};
};

TEST_F(ScenarioTest, StepsPlayAsWritten) {
  struct Case {
    const char* name;
    const char* text;
    // Counted after unrolling: one expectation inside repeat 3 and repeat 2 counts six times, and
    // one inside repeat 0 not at all. A whole expect-no-start block counts as one.
    int held, failed;
  } cases[] = {
      {"a key for bare names, and names with their own key",
       "key HKCU\\SOFTWARE\\HTC\\Manila\n"
       "reg set Own dword 7\n"
       "expect Own 7\n"
       "expect ZRVI.State.Timeout 45\n"
       "expect-missing Nothing\n"
       "reg del Own\n"
       "expect-missing Own\n"
       "expect HKLM\\Drivers\\Display DispOn 1\n"
       "key HKLM\\System\\State\\Phone\n"
       "expect PSensorStatus 0\n",
       6, 0},
      {"numbers: negative as two's complement, hex, decimal",
       "key HKCU\\K\n"
       "reg set N dword -120\n"
       "expect N -120\n"
       "expect N 4294967176\n"
       "expect N 0xffffff88\n"
       "expect N -121\n",
       3, 1},
      {"repeat unrolls its block, nested too",
       "key HKCU\\K\n"
       "reg set N dword 0\n"
       "repeat 3\n"
       "  repeat 2\n"
       "    expect-form N number\n"
       "  end\n"
       "end\n"
       "repeat 0\n"
       "  expect N 99\n"
       "end\n",
       6, 0},
      {"forms of values the host decides",
       "key HKCU\\K\n"
       "reg set N dword 61500\n"
       "reg set Late dword 236000\n"
       "reg set T sz 05:07\n"
       "reg set Long sz 123:59\n"
       "reg set Short sz 5:07\n"
       "reg set B binary a401\n"
       "expect-form N number\n"
       "expect-form N stamp\n"
       "expect-form Late stamp\n"
       "expect-form T text\n"
       "expect-form T hours-minutes\n"
       "expect-form Long hours-minutes\n"
       "expect-form Short hours-minutes\n"
       "expect-form B binary\n"
       "expect-form T number\n"
       "expect-form Missing text\n",
       6, 4},
      {"nothing starts the tool in a quiet block; a launch does",
       "tab notimers\n"
       "expect-no-start\n"
       "  advance 2h\n"
       "  wait\n"
       "end\n"
       "expect-no-start\n"
       "  launch\n"
       "end\n"
       "expect-no-start AppRunAtTime\n"
       "  launch\n"
       "end\n"
       "expect-no-start \"\"\n"
       "  launch\n"
       "end\n",
       2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Play(c.text);
    // A single failure is enough for exit code 1, however many expectations held.
    EXPECT_EQ(r.code, c.failed ? 1 : 0) << r.out << r.err;
    EXPECT_EQ(Summary(r), Held(c.held, c.failed)) << r.out << r.err;
  }
}

// A failed expectation stands out in colour where asked (a terminal, or
// --color=always), and plays as plain text in a pipe.
TEST_F(ScenarioTest, FailuresStandOutInColour) {
  std::string file = dev_.scratch() + "/colour.scn";
  std::ofstream(file) << "expect HKCU\\SOFTWARE\\HTC\\Manila ZRVI.State.Timeout 45\n"
                         "expect HKCU\\SOFTWARE\\HTC\\Manila ZRVI.State.Timeout 46\n";
  RunResult r = dev_.Run({"--color=always", "play", file});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("\033[32mok\033[0m     expect"), std::string::npos) << r.out;
  // Only the word is coloured, so the reset comes before the space and the step's own text.
  EXPECT_NE(r.out.find("\033[1;31mFAILED\033[0m expect"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("held, \033[1;31m1 failed\033[0m\n"), std::string::npos) << r.out;
  r = dev_.Run({"play", file});
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  // Held builds plain text, so this comparison fits the uncoloured run only.
  EXPECT_EQ(Summary(r), Held(1, 1));
}

TEST_F(ScenarioTest, AMalformedFileIsReportedWholeAndNotPlayed) {
  std::string text =
      "expect Bare 1\n"                       // 1: no key yet
      "key HKXX\\Nope\n"                      // 2
      "key HKCU\\A B\n"                       // 3
      "key HKCU\\SOFTWARE\\HTC\\Manila\n"
      "repeat many\n"                         // 5
      "  expect-form ZRVI.State.Start shape\n"  // 6: once, not once a repeat
      "end\n"
      "repeat 10001\n"                        // 8
      "end\n"
      "expect-no-start a b\n"                 // 10
      "end\n"
      "end\n"                                 // 12
      "tab lock\n"
      "repeat 2\n"                            // 14: never closed
      "dispaly off\n"                         // 15
      "set batery_current 5\n";               // 16
  RunResult r = Play(text);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "") << "nothing is played";
  // Must name the same file as Play, since every message begins with this path.
  std::string file = dev_.scratch() + "/case.scn";
  std::string at = "zrvdevice: " + file;
  // The whole of stderr is compared, so a missing, extra or reordered message fails. The unclosed
  // repeat is reported at its opening line, 14, ahead of the errors on 15 and 16.
  EXPECT_EQ(r.err, at + ":1: Bare: a bare value name needs a key line before it\n" +
                       at + ":2: bad key 'HKXX\\Nope': it begins with HKCU\\ or HKLM\\\n" +
                       at + ":3: key takes one key: key HKCU\\SOFTWARE\\HTC\\Manila\n" +
                       at + ":5: repeat takes a count, 0 to 10000\n" +
                       at + ":6: unknown form 'shape' (number, text, binary, stamp, hours-minutes)\n" +
                       at + ":8: repeat takes a count, 0 to 10000\n" +
                       at + ":10: expect-no-start takes at most a command line\n" +
                       at + ":12: end without repeat or expect-no-start\n" +
                       at + ":14: repeat without end\n" +
                       at + ":15: unknown step 'dispaly'; did you mean 'display'?\n" +
                       at + ":16: unknown figure 'batery_current'; did you mean 'battery_current'?\n");

  // Repeats whose product no scenario needs are refused, not unrolled.
  r = Play("repeat 10000\nrepeat 10000\ntab lock\nend\nend\n");
  EXPECT_EQ(r.code, 2);
  // Each count is within 0 to 10000, but together they make 10000 x 10000 = 100000000 steps. The
  // outer repeat's line is the one named.
  EXPECT_NE(r.err.find(":1: more than 100000 steps once repeated"), std::string::npos) << r.err;
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "repeat 1\n";
  r = Play(deep + "tab lock\n");
  EXPECT_EQ(r.code, 2);
  // The 33rd of the 40 repeats is the first beyond the limit. It is the sole message: neither the
  // deeper repeats nor the missing ends add their own.
  EXPECT_EQ(r.err, at + ":33: blocks nested more than 32 deep\n");
}

}  // namespace
