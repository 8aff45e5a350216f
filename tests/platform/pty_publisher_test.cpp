// The links of published ports never outlive their process: a process killed with SIGKILL has
// its links removed by its cleaner, a clean stop removes them and ends the cleaner, and the
// links a killed run left are removed when the next publisher starts - and nothing else is.
#include "platform/nt/pty_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/nt/io_manager.h"
#include "platform/nt/object_name_space.h"
#include "tests/platform/child_process.h"
#include "tests/platform/test_wait.h"

namespace {

namespace fs = std::filesystem;
using testprocess::ChildProcess;

std::string LinkTarget(const fs::path& link) {
  std::error_code error;
  return fs::read_symlink(link, error).string();
}

bool Gone(const fs::path& path) { return !fs::exists(fs::symlink_status(path)); }

// The exit status of our child `pid` once it has ended within the bound.
std::optional<int> Reap(pid_t pid) {
  int status = 0;
  pid_t ended = 0;
  if (!testwait::PollUntil([&] { return (ended = ::waitpid(pid, &status, WNOHANG)) != 0; })) return std::nullopt;
  if (ended != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class PtyPublisherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A cleaner whose publisher was killed becomes ours to reap, so that its end can be seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  }
  void SetUp() override {
    char pattern[] = "/tmp/quenby-pty-publisher-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base = pattern;
    folder = base / "run";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  // A process publishing `ports` in the folder, and its cleaner's process id.
  std::unique_ptr<ChildProcess> PublishingProcess(const std::vector<std::string>& ports, pid_t& cleaner) {
    std::vector<std::string> arguments{folder.string()};
    arguments.insert(arguments.end(), ports.begin(), ports.end());
    auto process = std::make_unique<ChildProcess>(PTY_PUBLISHER_PROGRAM, arguments, base);
    EXPECT_TRUE(process->WaitForOutput("\n", testwait::kBound)) << process->Errors();
    cleaner = static_cast<pid_t>(std::atoi(process->Output().substr(std::strlen("published ")).c_str()));
    EXPECT_GT(cleaner, 0) << process->Output();
    return process;
  }

  fs::path base;
  fs::path folder;
};

struct KilledCase {
  const char* name;
  bool remadeFirst;  // a program opened the pty, whose port failed to open: the link was remade
};

class PtyLinksOfAKilledProcessTest : public PtyPublisherTest, public ::testing::WithParamInterface<KilledCase> {};

TEST_P(PtyLinksOfAKilledProcessTest, AreRemovedAndTheFreedNumberIsReachedThroughNoLink) {
  pid_t cleaner = -1;
  const auto publisher = PublishingProcess({"COM5", "COM6"}, cleaner);
  ASSERT_FALSE(HasFailure());
  const fs::path link = folder / "COM5";
  std::string slave = LinkTarget(link);
  ASSERT_TRUE(slave.starts_with("/dev/pts/")) << slave;
  if (GetParam().remadeFirst) {
    const int program = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(program, 0) << std::strerror(errno);
    ASSERT_TRUE(testwait::PollUntil([&] { return LinkTarget(link) != slave && !LinkTarget(link).empty(); }));
    ::close(program);
    slave = LinkTarget(link);
  }

  publisher->Signal(SIGKILL);
  ASSERT_EQ(publisher->WaitForExit(testwait::kBound), 128 + SIGKILL);
  EXPECT_TRUE(testwait::PollUntil([&] { return Gone(link) && Gone(folder / "COM6"); })) << LinkTarget(link);
  EXPECT_EQ(Reap(cleaner), 0) << "the cleaner did not end by itself";

  // The kernel hands the freed number to the next pty anyone opens (the lowest free one first;
  // other programs on the machine may take it before us). Whoever gets it, no link leads there.
  std::vector<int> opened;
  bool taken = false;
  for (int attempt = 0; attempt < 64 && !taken; ++attempt) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0) << std::strerror(errno);
    opened.push_back(master);
    taken = std::string(::ptsname(master)) == slave;
  }
  if (taken) {
    EXPECT_LT(::open(link.c_str(), O_RDWR | O_NOCTTY), 0);
    EXPECT_EQ(errno, ENOENT);
  }
  for (const int master : opened) ::close(master);
  EXPECT_TRUE(fs::is_empty(folder));
}

INSTANTIATE_TEST_SUITE_P(Links, PtyLinksOfAKilledProcessTest,
                         ::testing::Values(KilledCase{"AsPublished", false}, KilledCase{"RemadeAfterAHangUp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PtyPublisherTest, ACleanStopRemovesTheLinksAndEndsTheCleaner) {
  pid_t cleaner = -1;
  const auto publisher = PublishingProcess({"COM5"}, cleaner);
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(Gone(folder / "COM5"));
  publisher->Signal(SIGTERM);
  ASSERT_EQ(publisher->WaitForExit(testwait::kBound), 0) << publisher->Errors();
  EXPECT_TRUE(Gone(folder / "COM5"));
  // Reaped by the publisher before it ended: the process no longer exists.
  EXPECT_NE(::kill(cleaner, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(PtyPublisherTest, StaleLinksOfAnEarlierRunGoAtStartAndNothingElseDoes) {
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  struct Entry {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  const Entry entries[] = {
      {"COM5", [](const fs::path& at) { fs::create_symlink("/dev/pts/4000", at); }, true},
      {"COM6.new", [](const fs::path& at) { fs::create_symlink("/dev/pts/4001", at); }, true},
      {"COM7",
       [](const fs::path& at) {
         fs::create_symlink("/dev/pts/4002", at);
         ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0) << std::strerror(errno);
       },
       false},
      {"COM8", [&](const fs::path& at) { fs::create_symlink(base / "elsewhere", at); }, false},
      {"COM9", [](const fs::path& at) { fs::create_symlink("/dev/pts/ptmx", at); }, false},
      {"COM10", [](const fs::path& at) { std::ofstream(at) << "kept"; }, false},
      {"COM11", [](const fs::path& at) { fs::create_directory(at); }, false},
  };
  for (const Entry& entry : entries) entry.make(folder / entry.name);

  std::vector<std::string> reports;
  nt::ObjectNameSpace names;
  nt::IoManager io(names);
  nt::PtyPublisher publisher(io, folder, [&](const std::string& message) { reports.push_back(message); });
  for (const Entry& entry : entries) {
    EXPECT_EQ(Gone(folder / entry.name), entry.removed) << entry.name;
  }
  std::sort(reports.begin(), reports.end());
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "removed " + (folder / "COM5").string() + ", a link to /dev/pts/4000 left by an earlier run",
                         "removed " + (folder / "COM6.new").string() + ", a link to /dev/pts/4001 left by an earlier run",
                     }));
}

}  // namespace
