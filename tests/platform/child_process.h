// A program run as a child process by a test: its standard input a pipe the test writes to and
// closes, its standard output and error captured in files. Waits are bounded, so that a program
// that hangs fails its test instead of hanging it; a child still running at the end is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testprocess {

class ChildProcess {
 public:
  // Starts `program` with `arguments` (not counting its name); its output files go in `folder`.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& folder);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  bool WriteInput(std::string_view text);
  void CloseInput();
  void Signal(int signal);

  // The exit status once the child has ended within `bound` (128 + the signal when a signal
  // ended it); empty when it is still running.
  std::optional<int> WaitForExit(std::chrono::milliseconds bound);

  std::string Output() const;
  std::string Errors() const;
  // True once standard output holds `text`, within `bound`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds bound) const;

 private:
  std::filesystem::path outputFile_;
  std::filesystem::path errorFile_;
  int input_ = -1;
  pid_t pid_ = -1;
};

}  // namespace testprocess
