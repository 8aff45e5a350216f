// Every program of the system as a user first meets it, without a radio: its help, its
// version, and the clear refusals of a command line or a path it cannot use. None of them may
// end by an uncaught exception (an abort is exit 134).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/registry/temp_store.h"
#include "tests/system/program_process.h"

namespace {

using namespace std::chrono_literals;
using system_test::ProgramFile;
using system_test::RunToEnd;

constexpr auto kBound = 20s;

struct Program {
  const char* name;
  std::string file;
};

const std::vector<Program>& Programs() {
  static const std::vector<Program> programs = {
      {"quenby", ProgramFile(QUENBY_PROGRAM)},
      {"btcom", ProgramFile(BTCOM_PROGRAM)},
      {"quenby-store", ProgramFile(QUENBY_STORE_PROGRAM)},
      {"quenby-demo", ProgramFile(QUENBY_DEMO_PROGRAM)},
  };
  return programs;
}

std::string Quenby() { return Programs()[0].file; }
std::string Btcom() { return Programs()[1].file; }

class ProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder.Path().empty());
    for (const Program& program : Programs()) ASSERT_FALSE(program.file.empty()) << program.name;
  }
  registry_test::TempFolder folder;
};

// Help goes to standard output with exit 0, as users and scripts expect of --help and -h; the
// version is one line with the program's name.
TEST_F(ProgramsTest, EveryProgramGivesItsHelpAndItsVersion) {
  for (const Program& program : Programs()) {
    SCOPED_TRACE(program.name);
    for (const char* help : {"--help", "-h"}) {
      const auto finished = RunToEnd(folder.Path(), program.file, {help}, kBound);
      EXPECT_EQ(finished.exitCode, 0) << help << "\n" << finished.errors;
      EXPECT_NE(finished.output.find("usage: " + std::string(program.name)), std::string::npos) << finished.output;
      EXPECT_EQ(finished.errors, "") << help;
    }
    const auto version = RunToEnd(folder.Path(), program.file, {"--version"}, kBound);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, std::string(program.name) + " " + QUENBY_VERSION + "\n");
  }
}

// An option at the end without its value says that its value is missing.
TEST_F(ProgramsTest, AnOptionWithoutItsValueSaysSo) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    const char* says;
  };
  const Case kCases[] = {
      {Quenby(), {"--store"}, "--store needs a folder"},
      {Quenby(), {"--socket"}, "--socket needs a path"},
      {Btcom(), {"COM5", "--linger"}, "--linger needs"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.says);
    const auto finished = RunToEnd(folder.Path(), test.program, test.arguments, kBound);
    EXPECT_EQ(finished.exitCode, 2) << finished.errors;
    EXPECT_NE(finished.errors.find(test.says), std::string::npos) << finished.errors;
  }
}

// A store folder that does not exist is refused with its path, and not made: a mistyped folder
// must not become a new, empty store.
TEST_F(ProgramsTest, QuenbyRefusesAStoreFolderThatDoesNotExist) {
  const std::filesystem::path missing = folder.Path() / "no-such-store";
  const auto finished =
      RunToEnd(folder.Path(), Quenby(), {"--store", missing.string(), "--socket", (folder.Path() / "io").string()}, kBound);
  EXPECT_EQ(finished.exitCode, 1) << finished.errors;
  EXPECT_NE(finished.errors.find(missing.string()), std::string::npos) << finished.errors;
  EXPECT_NE(finished.errors.find("does not exist"), std::string::npos) << finished.errors;
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// A socket address holds 107 octets of path: a longer --socket is refused with the path and the
// limit before quenby does anything else.
TEST_F(ProgramsTest, QuenbyRefusesASocketPathLongerThanASocketAddressHolds) {
  const std::string longPath = (folder.Path() / std::string(120, 's')).string() + "/io";
  const std::filesystem::path store = folder.Path() / "store";
  std::filesystem::create_directories(store);
  const auto finished = RunToEnd(folder.Path(), Quenby(), {"--store", store.string(), "--socket", longPath}, kBound);
  EXPECT_EQ(finished.exitCode, 1) << finished.errors;
  EXPECT_NE(finished.errors.find(longPath), std::string::npos) << finished.errors;
  EXPECT_NE(finished.errors.find("107"), std::string::npos) << finished.errors;
}

// btcom names the socket it tried and why it could not reach quenby there.
TEST_F(ProgramsTest, BtcomSaysWhyItCannotReachQuenby) {
  const std::filesystem::path file = folder.Path() / "plain-file";
  { std::ofstream(file) << "not a socket"; }
  struct Case {
    std::string socket;
    const char* cause;
  };
  const Case kCases[] = {
      {(folder.Path() / "nobody" / "io").string(), "does not exist"},
      {file.string(), "not a socket"},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.socket);
    const auto finished = RunToEnd(folder.Path(), Btcom(), {"COM5"}, kBound, {"QUENBY_IO_SOCKET=" + test.socket});
    EXPECT_EQ(finished.exitCode, 1) << finished.errors;
    EXPECT_NE(finished.errors.find(test.socket), std::string::npos) << finished.errors;
    EXPECT_NE(finished.errors.find(test.cause), std::string::npos) << finished.errors;
  }
}

}  // namespace
