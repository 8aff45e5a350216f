/*
 * Spawns a program, feeds its input and collects its output through files. Start settles the three
 * standard streams and the environment at the spawn. The wait status is kept once the process is
 * reaped, and signalling, waiting and the destructor look at it first, because a reaped process
 * number may pass to another process.
 */
#include "tests/system/program_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace system_test {

namespace {

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string ProgramFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // Inherited by the children through exec: the descriptor itself must stay open there.
  ::fcntl(fd, F_SETFD, 0);
  // "self" is whichever process resolves the path, so a child finds the program under the
  // descriptor number it inherited.
  return "/proc/self/fd/" + std::to_string(fd);
}

ProgramProcess::ProgramProcess(std::filesystem::path folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)) {}

ProgramProcess::~ProgramProcess() {
  CloseInput();
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ProgramProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, bool pipeInput) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (folder_ / (name_ + ".out")).string();
  const std::string err = (folder_ / (name_ + ".err")).string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int pipeEnds[2] = {-1, -1};
  if (pipeInput) {
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    // Both pipe ends close at exec, while the copy made on standard input stays open. Had the
    // child kept the write end, it would never see its input end.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of the vector, which must not change again before the
  // spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // This process's environment, with the given entries in place of those of the same name.
  const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> variables;
  // An inherited entry is dropped when a given one has the same name: with "A=2" given, "A=1" goes
  // and "AB=1" stays.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    bool replaced = false;
    for (const std::string& given : environment) replaced = replaced || nameOf(given) == nameOf(variable);
    if (!replaced) variables.push_back(variable);
  }
  variables.insert(variables.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (pipeInput) {
    ::close(pipeEnds[0]);
    // With its own read end closed, this process gets an error, not a full pipe, when it writes to
    // a program that has ended.
    input_ = pipeEnds[1];
  }
  if (spawned != 0) {
    pid_ = -1;
    CloseInput();
    return false;
  }
  return true;
}

bool ProgramProcess::WriteInput(const std::string& text) {
  // A program that has ended closed its input: the write fails (EPIPE) instead of ending the test.
  static const bool pipeSignalIgnored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  // A write cut short counts as a failure too.
  return pipeSignalIgnored && input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void ProgramProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void ProgramProcess::Signal(int signal) const {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::optional<int> ProgramProcess::WaitForEnd(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!status_ && pid_ > 0) {
    int status = 0;
    // A process can be reaped only once, so its status is stored for later calls. The deadline is
    // checked after this, so even a bound of 0 looks once, which Running relies on.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool ProgramProcess::Running() { return pid_ > 0 && !WaitForEnd(std::chrono::milliseconds(0)); }

std::string ProgramProcess::Output() const { return ReadWhole(folder_ / (name_ + ".out")); }
std::string ProgramProcess::Errors() const { return ReadWhole(folder_ / (name_ + ".err")); }

Finished RunToEnd(const std::filesystem::path& folder, const std::string& program,
                  const std::vector<std::string>& arguments, std::chrono::milliseconds bound,
                  const std::vector<std::string>& environment) {
  ProgramProcess process(folder, "run");
  Finished finished;
  if (!process.Start(program, arguments, environment)) return finished;
  const std::optional<int> status = process.WaitForEnd(bound);
  if (status) {
    // An exit with code 3 gives 3; an end by SIGKILL (9) gives 137. Past the bound the code stays
    // -1, the output so far is returned, and the destructor kills the process.
    finished.exitCode = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }
  finished.output = process.Output();
  finished.errors = process.Errors();
  return finished;
}

}  // namespace system_test
