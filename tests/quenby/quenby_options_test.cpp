/*
 * Feeds argument lists to ParseCommandLine and checks three results together: the CommandLine
 * verdict, the options filled in and the problem text. Parse supplies the program name, so the
 * cases list only what a user would type. Each case starts with fresh options and an empty
 * problem, so nothing carries over from the one before.
 */
#include "driver/quenby/quenby_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quenby::CommandLine;
using quenby::ParseCommandLine;
using quenby::QuenbyOptions;

// Takes the list by value, so putting the program name in front leaves the caller's case
// unchanged. The count passed on includes that name, as argc does.
CommandLine Parse(std::vector<const char*> arguments, QuenbyOptions& options, std::string& problem) {
  arguments.insert(arguments.begin(), "quenby");
  return ParseCommandLine(static_cast<int>(arguments.size()), arguments.data(), options, problem);
}

TEST(QuenbyOptionsTest, EveryOptionIsTaken) {
  QuenbyOptions options;
  std::string problem;
  // --capture-secrets is accepted here because --capture comes with it; alone it is refused, as a
  // case further down shows.
  ASSERT_EQ(Parse({"--store", "/s", "--socket", "/r/io", "--capture", "radio.btsnoop", "--capture-secrets", "-v"},
                  options, problem),
            CommandLine::Run)
      << problem;
  EXPECT_EQ(options.storeFolder, "/s");
  EXPECT_EQ(options.socketPath, "/r/io");
  EXPECT_EQ(options.capturePath, "radio.btsnoop");
  EXPECT_TRUE(options.captureSecrets);
  EXPECT_TRUE(options.verbose);
}

TEST(QuenbyOptionsTest, HelpAndVersionWinOverTheRest) {
  struct Case {
    std::vector<const char*> arguments;
    CommandLine expected;
  };
  const Case kCases[] = {
      {{"--help"}, CommandLine::ShowHelp},
      {{"-h"}, CommandLine::ShowHelp},
      {{"--store", "/s", "--version"}, CommandLine::ShowVersion},
      {{"--verbose"}, CommandLine::Run},
  };
  for (const Case& test : kCases) {
    QuenbyOptions options;
    std::string problem;
    EXPECT_EQ(Parse(test.arguments, options, problem), test.expected) << test.arguments.front();
  }
}

// A wrong line says what is wrong with it: an option at the end without its value is a missing
// value, not an unknown argument.
TEST(QuenbyOptionsTest, AWrongLineSaysWhatIsWrong) {
  struct Case {
    std::vector<const char*> arguments;
    const char* problem;
  };
  // An empty value counts as a missing one, so --store followed by "" gives the same message as
  // --store alone.
  const Case kCases[] = {
      {{"--store"}, "--store needs a folder"},
      {{"--socket"}, "--socket needs a path"},
      {{"--store", ""}, "--store needs a folder"},
      {{"-v", "--capture"}, "--capture needs a file name"},
      {{"--capture-secrets"}, "--capture-secrets needs --capture FILE"},
      {{"--stor", "/s"}, "unknown argument --stor"},
      {{"COM5"}, "unknown argument COM5"},
  };
  for (const Case& test : kCases) {
    QuenbyOptions options;
    std::string problem;
    EXPECT_EQ(Parse(test.arguments, options, problem), CommandLine::Wrong) << test.problem;
    EXPECT_EQ(problem, test.problem);
  }
}

}  // namespace
