/*
 * Feeds argument lists to ParseCommandLine and checks the outcome it returns, the WaitRequest it
 * fills and the exact text it prints. Each test goes through Parse, which builds an argv, runs the
 * parser with both standard streams captured and hands everything back in one Parsed. The large
 * table covers command lines that end in a run or in the usage text; the smaller tests pin the
 * usage text, the missing value lines and the limit on the path's length.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One row of the table. The path, subtree and timeout are compared only where the outcome is
// RunWait; in the HelpShown rows they are just filled in.
struct ParseCase {
  std::vector<std::string> args;  // after the program's name
  ParseOutcome outcome;
  std::string path;
  bool subtree;
  std::uint32_t timeout;
};

struct Parsed {
  ParseOutcome outcome;
  WaitRequest request;
  std::string out;
  std::string err;
};

// The argv entries point into args, so they hold only while args lives, which covers the call. No
// null pointer follows the last entry, so the parser has to stop at argc.
Parsed Parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"tolvane"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  Parsed parsed;
  // Garbage in the request shows whether parsing sets every default.
  std::memset(&parsed.request, 0x5A, sizeof parsed.request);
  // GoogleTest allows one capture per stream at a time, so both must be ended below before Parse
  // runs again; an early return in between would break the next call.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  parsed.outcome = ParseCommandLine(static_cast<int>(argv.size()), argv.data(),
                                    &parsed.request);
  parsed.err = testing::internal::GetCapturedStderr();
  parsed.out = testing::internal::GetCapturedStdout();
  return parsed;
}

std::string Describe(const std::vector<std::string>& args) {
  std::string text = "args:";
  for (const std::string& arg : args) text += " [" + arg + "]";
  return text;
}

constexpr std::uint32_t kNone = kNoTimeout;
constexpr ParseOutcome kRun = ParseOutcome::RunWait;

// The timeout is held to the signed 32-bit range and then stored unsigned: 4294967295 stops at
// 2147483647, while -2 becomes 0xFFFFFFFE and -1 becomes 0xFFFFFFFF, the same value as kNoTimeout.
// An option that takes a value uses up the next word, so in "-t -d dir" the timeout reads "-d" as
// 0 and "dir" is left as an ignored word.
const ParseCase kCases[] = {
    {{}, kRun, "", false, kNone},
    {{"-d", "src"}, kRun, "src", false, kNone},
    {{"-s"}, kRun, "", true, kNone},
    {{"-t", "5000"}, kRun, "", false, 5000},
    {{"-d", "C:\\work dir", "-s", "-t", "250"},
     kRun,
     "C:\\work dir",
     true,
     250},
    {{"-t", "250", "-s", "-d", "x"}, kRun, "x", true, 250},
    // Values are taken whatever they look like.
    {{"-d", "-s"}, kRun, "-s", false, kNone},
    {{"-d", "-t", "-t", "7"}, kRun, "-t", false, 7},
    {{"-t", "-s"}, kRun, "", false, 0},
    {{"-t", "-d", "dir"}, kRun, "", false, 0},
    // A later -d or -t wins; an empty -d means the current directory again.
    {{"-d", "a", "-d", "b"}, kRun, "b", false, kNone},
    {{"-d", "a", "-d", ""}, kRun, "", false, kNone},
    {{"-t", "10", "-t", "20"}, kRun, "", false, 20},
    {{"-s", "-s"}, kRun, "", true, kNone},
    // Words that are not options exactly are ignored.
    {{"src"}, kRun, "", false, kNone},
    {{"-D", "x", "-S", "-T", "5"}, kRun, "", false, kNone},
    {{"--d", "x", "-ss", "-t5", "d", "-help", "--HELP", "--help="},
     kRun,
     "",
     false,
     kNone},
    {{"", "-"}, kRun, "", false, kNone},
    // An option word with anything after it is not that option.
    {{"-dx", "src"}, kRun, "", false, kNone},
    {{"-d ", "src"}, kRun, "", false, kNone},
    {{"-tx", "5"}, kRun, "", false, kNone},
    {{"-t0", "5"}, kRun, "", false, kNone},
    {{"-sx"}, kRun, "", false, kNone},
    {{"--helpx"}, kRun, "", false, kNone},
    // Numbers convert as atol does, saturating at 32 bits.
    {{"-t", "0"}, kRun, "", false, 0},
    {{"-t", "abc"}, kRun, "", false, 0},
    {{"-t", ""}, kRun, "", false, 0},
    {{"-t", " \t\n\v\f\r42"}, kRun, "", false, 42},
    {{"-t", "  12abc"}, kRun, "", false, 12},
    {{"-t", "+15"}, kRun, "", false, 15},
    {{"-t", "-1"}, kRun, "", false, 0xFFFFFFFF},
    {{"-t", "-2"}, kRun, "", false, 0xFFFFFFFE},
    {{"-t", "- 5"}, kRun, "", false, 0},
    {{"-t", "+-5"}, kRun, "", false, 0},
    {{"-t", "0x10"}, kRun, "", false, 0},
    {{"-t", "007"}, kRun, "", false, 7},
    {{"-t", "2147483647"}, kRun, "", false, 2147483647},
    {{"-t", "2147483648"}, kRun, "", false, 2147483647},
    {{"-t", "4294967295"}, kRun, "", false, 2147483647},
    {{"-t", "99999999999"}, kRun, "", false, 2147483647},
    {{"-t", "-2147483648"}, kRun, "", false, 0x80000000},
    {{"-t", "-99999999999"}, kRun, "", false, 0x80000000},
    {{"-t", std::string(400, '9')}, kRun, "", false, 2147483647},
    // "--help" wins over what came before and ends the reading.
    {{"--help"}, ParseOutcome::HelpShown, "", false, kNone},
    {{"-d", "x", "-s", "-t", "9", "--help"},
     ParseOutcome::HelpShown,
     "",
     false,
     kNone},
    {{"--help", "-d"}, ParseOutcome::HelpShown, "", false, kNone},
    {{"-d", "--help"}, kRun, "--help", false, kNone},
    {{"-t", "--help"}, kRun, "", false, 0},
};

TEST(ParseCommandLine, CaseTable) {
  for (const ParseCase& c : kCases) {
    const Parsed parsed = Parse(c.args);
    // Adds the row's arguments to each failure message of this pass; without it a failure would
    // not tell which row it came from.
    SCOPED_TRACE(Describe(c.args));
    EXPECT_EQ(parsed.outcome, c.outcome);
    // After HelpShown the request is not looked at, and standard output holds the usage text, so
    // neither is compared.
    if (c.outcome == kRun) {
      EXPECT_EQ(std::string(parsed.request.path), c.path);
      EXPECT_EQ(parsed.request.watchSubtree, c.subtree);
      EXPECT_EQ(parsed.request.timeout, c.timeout);
      EXPECT_EQ(parsed.out, "");
    }
    // Holds for HelpShown too: the usage text goes to standard output, not standard error.
    EXPECT_EQ(parsed.err, "");
  }
}

TEST(ParseCommandLine, UsageText) {
  // The comparison is exact, so a change to the usage text, even of a space or line end, has to be
  // made here as well.
  const Parsed parsed = Parse({"--help"});
  EXPECT_EQ(parsed.out,
            "Usage: tolvane [-d path] [-s] [-t milliseconds]\n"
            "If -d is not given, tolvane will wait for changes in the current "
            "directorty\n"
            "If -s is given, subdirectories will also be monitored\n"
            "If -t is given, a timeout of the given milliseconds is used\n");
}

// A value is missing only when -d or -t is the last word, since any word after it would be taken
// as the value. Valid options before it do not save the run.
TEST(ParseCommandLine, MissingValueIsOneLine) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } const cases[] = {
      {{"-d"}, "Missing value for '-d'\n"},
      {{"-t"}, "Missing value for '-t'\n"},
      {{"-d", "x", "-s", "-t"}, "Missing value for '-t'\n"},
      {{"-t", "5", "-d"}, "Missing value for '-d'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe(c.args));
    const Parsed parsed = Parse(c.args);
    EXPECT_EQ(parsed.outcome, ParseOutcome::ParseFailed);
    EXPECT_EQ(parsed.err, c.err);
    EXPECT_EQ(parsed.out, "");
  }
}

// Checks both sides of the limit: kPathMaxLength characters pass and one more is refused. The
// letters are ASCII, so bytes and UTF-16 units give the same count.
TEST(ParseCommandLine, PathLongerThanLimitIsRefused) {
  const std::string fits(kPathMaxLength, 'a');
  const std::string overlong(kPathMaxLength + 1, 'b');
  const std::string failure = "Failed to monitor '" + overlong + "'\n";

  Parsed parsed = Parse({"-d", fits});
  EXPECT_EQ(parsed.outcome, kRun);
  EXPECT_EQ(std::string(parsed.request.path), fits);

  parsed = Parse({"-d", overlong});
  EXPECT_EQ(parsed.outcome, ParseOutcome::ParseFailed);
  EXPECT_EQ(parsed.err, failure);

  // A later -d replaces the value that did not fit; a later --help wins.
  parsed = Parse({"-d", overlong, "-d", "x"});
  EXPECT_EQ(parsed.outcome, kRun);
  EXPECT_EQ(std::string(parsed.request.path), "x");
  // Empty error text shows that an overlong value is not reported as soon as it is read, but only
  // if it is still the path in force at the end.
  EXPECT_EQ(parsed.err, "");
  EXPECT_EQ(Parse({"-d", overlong, "--help"}).outcome, ParseOutcome::HelpShown);
  // The last -d decides, so an earlier path that fits is no fallback.
  EXPECT_EQ(Parse({"-d", "x", "-d", overlong}).err, failure);
}

}  // namespace
