// The pty behind a published port is its owner's alone from the moment it exists. Many systems
// mount the ptys so that a new slave is 0620 and of group tty; this machine's mount may not, so
// the test makes such a mount of its own: a child process in a private mount namespace mounts a
// fresh instance of the pty file system with that mode and group, and makes its ptys there.
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "platform/nt/pty_port_link.h"

namespace {

constexpr gid_t kTtyGroup = 5;
constexpr uid_t kOtherUser = 65534;
constexpr int kCannotStage = 77;

// What a child found, as "label: text" lines.
struct Findings {
  int exitCode = -1;
  std::map<std::string, std::string> lines;
  std::string text;
};

// A private mount namespace with ptys that are born 0620 and of group tty.
std::string MountPtysAsManySystemsDo() {
  const auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making / private");
  if (::mount("devpts", "/dev/pts", "devpts", 0, "newinstance,gid=5,mode=620,ptmxmode=666") != 0) {
    return failed("mounting a pty file system");
  }
  if (::mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0) return failed("binding its ptmx");
  return {};
}

// Whether user 65534 in group tty can open `slave` for writing: "opened", or the error.
std::string OtherUserOfGroupTtyOpens(const std::string& slave) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(1, &kTtyGroup) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      ::_exit(255);
    }
    ::_exit(::open(slave.c_str(), O_WRONLY | O_NOCTTY) >= 0 ? 0 : errno);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "no answer";
  if (WEXITSTATUS(status) == 0) return "opened";
  return WEXITSTATUS(status) == 255 ? "could not become the other user" : std::strerror(WEXITSTATUS(status));
}

// Runs `body` in a child with the ptys mounted so; its findings come back through a pipe.
Findings InPtysBornForGroupTty(const std::function<void(std::ostream& findings)>& body) {
  Findings findings;
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return findings;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeEnds[0]);
    std::ostringstream out;
    const std::string refused = MountPtysAsManySystemsDo();
    if (refused.empty()) body(out);
    const std::string text = refused.empty() ? out.str() : refused;
    [[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], text.data(), text.size());
    ::_exit(refused.empty() ? 0 : kCannotStage);
  }
  ::close(pipeEnds[1]);
  char buffer[1024];
  ssize_t got = 0;
  while ((got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) findings.text.append(buffer, static_cast<std::size_t>(got));
  ::close(pipeEnds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) findings.exitCode = WEXITSTATUS(status);
  std::istringstream lines(findings.text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) findings.lines[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return findings;
}

std::string ModeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return text;
}

// Before it is unlocked, nobody can open the slave; by then it is already 0600, so no one of
// group tty can open it afterwards either. Once published (unlocked, raw) it is still 0600.
TEST(PtyPortLinkTest, ASlaveIsTheOwnersAloneBeforeAnyoneCanOpenIt) {
  const Findings findings = InPtysBornForGroupTty([](std::ostream& out) {
    nt::PtyMaster locked;
    if (const std::error_code error = nt::NewLockedPty(locked)) {
      out << "made: " << error.message() << "\n";
      return;
    }
    out << "made: yes\n";
    out << "mode while locked: " << ModeOf(locked.slavePath) << "\n";
    const int early = ::open(locked.slavePath.c_str(), O_RDWR | O_NOCTTY);
    out << "opened while locked: " << (early >= 0 ? "opened" : std::strerror(errno)) << "\n";
    ::unlockpt(locked.fd);
    out << "other user of group tty, once unlocked: " << OtherUserOfGroupTtyOpens(locked.slavePath) << "\n";
    nt::ClosePtyMaster(locked);

    nt::PtyMaster published;
    if (const std::error_code error = nt::OpenPtyMaster(published)) {
      out << "published: " << error.message() << "\n";
      return;
    }
    out << "published mode: " << ModeOf(published.slavePath) << "\n";
    out << "other user of group tty, published: " << OtherUserOfGroupTtyOpens(published.slavePath) << "\n";
    nt::ClosePtyMaster(published);
  });
  if (findings.exitCode == kCannotStage) GTEST_SKIP() << "cannot mount ptys of our own: " << findings.text;
  ASSERT_EQ(findings.exitCode, 0) << findings.text;
  const std::map<std::string, std::string> expected = {
      {"made", "yes"},
      {"mode while locked", "0600"},
      {"opened while locked", std::strerror(EIO)},
      {"other user of group tty, once unlocked", std::strerror(EACCES)},
      {"published mode", "0600"},
      {"other user of group tty, published", std::strerror(EACCES)},
  };
  EXPECT_EQ(findings.lines, expected) << findings.text;
}

}  // namespace
