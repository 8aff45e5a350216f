// The default place of quenby's socket, /tmp/quenby-<uid>/io, taken first by another user: quenby
// refuses to start there and says whose the folder is, and a program refuses to connect there
// and says so too, even with a live impostor listening in it. Each test runs with a /tmp of its
// own (a private mount namespace), so nothing is squatted outside it.
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/nt/io_endpoint_protocol.h"
#include "tests/platform/impostor_server.h"
#include "tests/registry/temp_store.h"
#include "tests/support/btvirt_emulator.h"
#include "tests/system/program_process.h"

namespace {

using namespace std::chrono_literals;
using system_test::ProgramFile;
using system_test::RunToEnd;

constexpr auto kBound = 20s;

// Opened before the private /tmp covers the build, should it lie beneath /tmp.
const std::string kQuenby = ProgramFile(QUENBY_PROGRAM);
const std::string kBtcom = ProgramFile(BTCOM_PROGRAM);

const std::string kFolder = "/tmp/quenby-" + std::to_string(::getuid());

class SquattedSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { privateTmp_ = BtvirtEmulator::PreparePrivateTmp(); }

  void SetUp() override {
    if (!privateTmp_.empty()) GTEST_SKIP() << "no private /tmp: " << privateTmp_;
    ASSERT_FALSE(kQuenby.empty()) << "cannot open " << QUENBY_PROGRAM;
    ASSERT_FALSE(kBtcom.empty()) << "cannot open " << BTCOM_PROGRAM;
    ASSERT_FALSE(folder.Path().empty());
    // The default place is the one in question.
    ::unsetenv("QUENBY_IO_SOCKET");
    ::unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(kFolder);
    // Another user comes first.
    ASSERT_EQ(RunToEnd(folder.Path(), "/usr/bin/setpriv",
                       {"--reuid=65534", "--regid=65534", "--clear-groups", "mkdir", kFolder}, kBound)
                  .exitCode,
              0);
  }
  void TearDown() override { std::filesystem::remove_all(kFolder); }

  registry_test::TempFolder folder;

 private:
  static std::string privateTmp_;
};

std::string SquattedSocketTest::privateTmp_;

TEST_F(SquattedSocketTest, QuenbyRefusesToStartInAnotherUsersFolderAndSaysWhose) {
  const std::filesystem::path store = folder.Path() / "store";
  std::filesystem::create_directories(store);
  const auto finished = RunToEnd(folder.Path(), kQuenby, {"--store", store.string()}, kBound);
  EXPECT_EQ(finished.exitCode, 1) << finished.errors;
  EXPECT_NE(finished.errors.find("the I/O endpoint cannot be served: the folder " + kFolder +
                                 " belongs to user 65534 (nobody), not to us; remove it or set QUENBY_IO_SOCKET"),
            std::string::npos)
      << finished.errors;
}

TEST_F(SquattedSocketTest, AProgramRefusesAnotherUsersFolderEvenWithAServerInIt) {
  // A socket of the stranger's, in the stranger's folder.
  endpoint_test::ImpostorServer impostor(kFolder + "/io", endpoint_test::ImpostorServer::BoundBy::OtherUser);
  ASSERT_TRUE(impostor.Listening());
  const auto finished = RunToEnd(folder.Path(), kBtcom, {"COM5"}, kBound);
  EXPECT_EQ(finished.exitCode, 1) << finished.errors;
  EXPECT_NE(finished.errors.find("the folder " + kFolder + " of quenby's socket belongs to user 65534 (nobody)"),
            std::string::npos)
      << finished.errors;
}

}  // namespace
