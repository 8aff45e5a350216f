// A program of ours as a process in a system test: started with its arguments and environment,
// its standard output and error kept in files, its standard input a pipe the test writes and
// closes, its end awaited with a bound.
//
// Programs are reached through descriptors opened when the test program starts (ProgramFile),
// before the emulator's fixture covers /tmp with a private one: the build may lie beneath /tmp.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace system_test {

// A path that reaches the program opened as `path` at start-up ("/proc/self/fd/N"); the child
// inherits the descriptor.
std::string ProgramFile(const char* path);

class ProgramProcess {
 public:
  // The outputs go to <folder>/<name>.out and <folder>/<name>.err.
  ProgramProcess(std::filesystem::path folder, std::string name);
  // Kills the process (SIGKILL) if it still runs, and reaps it.
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // Starts `program` with `arguments`; `environment` entries ("NAME=value") are added to this
  // process's. With `pipeInput` its standard input is a pipe (CloseInput ends it), else
  // /dev/null. False when it could not start.
  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment = {}, bool pipeInput = false);
  bool WriteInput(const std::string& text);
  void CloseInput();
  void Signal(int signal) const;
  // The wait status once it has ended, or none when it still runs after `bound`.
  std::optional<int> WaitForEnd(std::chrono::milliseconds bound);
  // Still running (not reaped).
  bool Running();
  pid_t Pid() const { return pid_; }

  std::string Output() const;
  std::string Errors() const;

 private:
  std::filesystem::path folder_;
  std::string name_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
};

// A program run to its end: exit code (or 128 + signal), standard output and error.
struct Finished {
  int exitCode = -1;
  std::string output;
  std::string errors;
};
// Runs `program` to its end within `bound`; exitCode -1 when it had to be killed.
Finished RunToEnd(const std::filesystem::path& folder, const std::string& program,
                  const std::vector<std::string>& arguments, std::chrono::milliseconds bound,
                  const std::vector<std::string>& environment = {});

}  // namespace system_test
