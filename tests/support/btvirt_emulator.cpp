#include "tests/support/btvirt_emulator.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

std::string FindBtvirt() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(std::string(path != nullptr ? path : "") + ":/usr/bin:/usr/sbin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/btvirt";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool SocketAccepts(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);  // the emulator drops the controller it made for this probe
  return ok;
}

std::string DoPreparePrivateTmp() {
  if (ThreadCount() != 1) {
    return "the test process already runs several threads; a private /tmp must be made first";
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    return Failed("unshare(CLONE_NEWNS) (needs root or CAP_SYS_ADMIN)");
  }
  // Our mounts must not propagate back to the namespace we came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failed("making / private");
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return Failed("mounting a tmpfs on /tmp");
  return {};
}

}  // namespace

std::string BtvirtEmulator::PreparePrivateTmp() {
  static const std::string result = DoPreparePrivateTmp();
  return result;
}

std::string BtvirtEmulator::Start(std::chrono::milliseconds bound) {
  if (Running()) return {};
  const std::string program = FindBtvirt();
  if (program.empty()) return "btvirt not found (Debian package bluez-test-tools)";
  ::unlink(kSocketPath);  // a socket left by an earlier emulator in this /tmp
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Failed("fork");
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The emulator ends with this process, even if the
    // test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);  // it announces every client; stderr stays for its errors
    }
    // The emulator does not guard its writes: a controller whose host has just closed its
    // socket would end it with SIGPIPE, and every other controller with it. Ignored here, the
    // signal stays ignored in the emulator and such a write merely fails.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    char* const argv[] = {const_cast<char*>("btvirt"), const_cast<char*>("-s"), const_cast<char*>("-l0"), nullptr};
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  pid_ = pid;
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "btvirt exited at start (status " + std::to_string(status) + ")";
    }
    if (SocketAccepts(kSocketPath)) return {};
    if (std::chrono::steady_clock::now() > end) {
      Stop();
      return std::string("btvirt did not accept connections on ") + kSocketPath;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::string BtvirtEmulator::EndedOnItsOwn() {
  if (pid_ <= 0) return {};
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return {};
  pid_ = -1;
  if (WIFSIGNALED(status)) return "btvirt ended during the test, killed by signal " + std::to_string(WTERMSIG(status));
  return "btvirt ended during the test, exit status " + std::to_string(WEXITSTATUS(status));
}

void BtvirtEmulator::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid_ = -1;
}

std::string BtvirtTest::unavailable_;

void BtvirtTest::SetUpTestSuite() {
  unavailable_ = BtvirtEmulator::PreparePrivateTmp();
  if (unavailable_.empty() && FindBtvirt().empty()) unavailable_ = "btvirt not found (Debian package bluez-test-tools)";
}

void BtvirtTest::SetUp() {
  if (!unavailable_.empty()) GTEST_SKIP() << "emulated radio unavailable: " << unavailable_;
  // The emulator is there and may run: failing to start it is a failure, not a skip.
  const std::string failure = emulator.Start();
  ASSERT_TRUE(failure.empty()) << failure;
}

void BtvirtTest::TearDown() {
  // An emulator that ended on its own took every controller with it; say so, or the test's
  // failure reads as a fault of ours ("connection refused" on the radio's socket).
  const std::string ended = emulator.EndedOnItsOwn();
  EXPECT_TRUE(ended.empty()) << ended;
  emulator.Stop();
}
