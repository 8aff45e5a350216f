/*
 * Runs a program through posix_spawn and lets a test feed it, signal it and look at what it
 * printed. The constructor does the whole set-up; after that, pid_ above zero means a child that
 * can still be signalled and waited for, and -1 means none started or its exit was already
 * collected. Output is read afresh from the files at each call, so the waits here are polling
 * loops that sleep 5 ms between looks. The destructor relies on the same pid_ rule to decide
 * whether there is anything left to kill.
 */
#include "tests/platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testprocess {

namespace {

int children = 0;  // names each child's output files

std::string Contents(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The counter goes up in the first initialiser and is only read in the second, so both names share
// a number: the first child gets child-1.out and child-1.err. This depends on outputFile_ being
// declared before errorFile_.
ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& folder)
    : outputFile_(folder / ("child-" + std::to_string(++children) + ".out")),
      errorFile_(folder / ("child-" + std::to_string(children) + ".err")) {
  // The test's end is closed on exec, so that closing it here ends the child's input.
  int pipe[2] = {-1, -1};
  // A failure here leaves pid_ and input_ at -1, so Started() is false and the other methods do
  // nothing.
  if (::pipe2(pipe, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so the child keeps its standard input while both
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of words, which must not change until the spawn is over.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // On failure the value left in pid_ is unspecified, so it is set back to -1.
  if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[0]);
  input_ = pipe[1];
}

ChildProcess::~ChildProcess() {
  CloseInput();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  // The error_code overload keeps a missing file from throwing out of the destructor.
  std::filesystem::remove(outputFile_, ignored);
  std::filesystem::remove(errorFile_, ignored);
}

bool ChildProcess::WriteInput(std::string_view text) {
  // A partial write counts as a failure.
  return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
  // A child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::string ChildProcess::Output() const { return Contents(outputFile_); }
std::string ChildProcess::Errors() const { return Contents(errorFile_); }

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds bound) const {
  const auto end = std::chrono::steady_clock::now() + bound;
  // The text is looked for before the clock, so even a bound of zero gets one look.
  while (Output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testprocess
