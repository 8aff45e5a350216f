// A child process that meets the store under a restriction root cannot stage with chmod: the
// store's folder mounted read-only (in a private mount namespace, so nothing changes outside
// the child), or another user (uid and gid 65534, no groups).
//
// The child is forked when the object is made and waits at a gate until Run: a SQLite
// connection must not cross a fork, so the test forks first and only then opens the store
// (and may hold it open while the child reads). The child reports through a pipe, never through
// test assertions, and leaves with _exit. Where the restriction cannot be had (not root), Run
// says why in `skipped`, for the test to skip.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace registry_test {

enum class Restriction { ReadOnlyMount, OtherUser };

inline constexpr uid_t kOtherUser = 65534;

class RestrictedChild {
 public:
  // `body` runs in the restricted child; what it puts in `report` goes to the parent and what
  // it returns is the child's exit code.
  using Body = std::function<int(std::string& report)>;

  struct Outcome {
    int exitCode = -1;
    std::string report;
    std::string skipped;  // why the restriction could not be had; empty when the body ran
  };

  RestrictedChild(Restriction restriction, const std::filesystem::path& folder, Body body) {
    int gate[2];
    int report[2];
    if (::pipe(gate) != 0) return;
    if (::pipe(report) != 0) {
      ::close(gate[0]);
      ::close(gate[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(gate[1]);
      ::close(report[0]);
      char go = 0;
      // The parent closes its end when the child may go.
      while (::read(gate[0], &go, 1) > 0) {
      }
      ::_exit(RunChild(restriction, folder, body, report[1]));
    }
    ::close(gate[0]);
    ::close(report[1]);
    gate_ = gate[1];
    report_ = report[0];
  }

  ~RestrictedChild() {
    if (gate_ >= 0) ::close(gate_);
    if (report_ >= 0) ::close(report_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RestrictedChild(const RestrictedChild&) = delete;
  RestrictedChild& operator=(const RestrictedChild&) = delete;

  bool Forked() const { return pid_ > 0; }

  // Lets the child go and waits for it to end.
  Outcome Run() {
    Outcome outcome;
    ::close(gate_);
    gate_ = -1;
    char buffer[4096];
    ssize_t size = 0;
    while ((size = ::read(report_, buffer, sizeof buffer)) > 0) {
      outcome.report.append(buffer, static_cast<std::size_t>(size));
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    pid_ = -1;
    if (outcome.exitCode == kCannotRestrict) outcome.skipped = outcome.report;
    return outcome;
  }

 private:
  static constexpr int kCannotRestrict = 77;

  static void Write(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
      if (written <= 0) return;
      done += static_cast<std::size_t>(written);
    }
  }

  static std::string Restrict(Restriction restriction, const std::filesystem::path& folder) {
    const auto failed = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
    if (restriction == Restriction::ReadOnlyMount) {
      // A private namespace first, so that the read-only view never reaches the parent.
      if (::unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making / private");
      if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return failed("bind mount");
      if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        return failed("read-only remount");
      }
      return {};
    }
    if (::setgroups(0, nullptr) != 0) return failed("setgroups");
    if (::setgid(kOtherUser) != 0) return failed("setgid");
    if (::setuid(kOtherUser) != 0) return failed("setuid");
    return {};
  }

  static int RunChild(Restriction restriction, const std::filesystem::path& folder, const Body& body, int report) {
    const std::string refused = Restrict(restriction, folder);
    if (!refused.empty()) {
      Write(report, refused);
      return kCannotRestrict;
    }
    std::string text;
    const int code = body(text);
    Write(report, text);
    return code;
  }

  pid_t pid_ = -1;
  int gate_ = -1;
  int report_ = -1;
};

// A report as lines of "label: text", by label.
inline std::map<std::string, std::string> ReportLines(const std::string& report) {
  std::map<std::string, std::string> lines;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return lines;
}

}  // namespace registry_test
