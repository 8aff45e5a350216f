// btcom: a small terminal on a port of quenby, written against the Win32 layer as any serial
// program would be. It opens the port (a client port connects first), copies standard input to
// the port and the port to standard output, and tells on standard error how the connection
// goes: opened, the modem lines the other side drives, closed.
//
//   btcom [--hex] [--await-carrier] [--linger MS] PORT
//   btcom --help | --version
//
//   PORT             the port: COM5 or \\.\COM5
//   --hex            show what arrives as a hex dump instead of as it is
//   --await-carrier  send nothing before the other side is there (its data-valid line, DCD, is
//                    on): for a server port, which has nobody to send to until a remote device
//                    connects
//   --linger MS      after standard input ends, keep showing what arrives for MS milliseconds
//                    before closing (default 1000)
//
// The end of standard input ends btcom whatever the port is doing. What was read is still sent;
// once the port has taken no data for the linger time since the input ended (a slow or lost
// link, a write the port holds, a carrier that never comes), whatever is outstanding is
// cancelled, the port closed, and the octets not sent are counted on standard error. A close the
// port does not finish within 10 s is left to quenby.
//
// The I/O endpoint's socket: QUENBY_IO_SOCKET, else $XDG_RUNTIME_DIR/quenby/io, else
// /tmp/quenby-<uid>/io. Exit status: 0 after a clean close with all input sent, 1 when the port
// cannot be opened, fails, or did not take all the input, 2 for a wrong command line.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/nt/error_text.h"
#include "platform/version/program_version.h"
#include "platform/win32/comm.h"
#include "platform/win32/file_io.h"

namespace {

using namespace win32;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: btcom [--hex] [--await-carrier] [--linger MS] PORT\n"
    "       btcom --help | --version\n"
    "Copies standard input to the port and the port to standard output; connection state and\n"
    "modem lines go to standard error.\n"
    "  PORT             the port: COM5 or \\\\.\\COM5\n"
    "  --hex            show what arrives as a hex dump\n"
    "  --await-carrier  send nothing before the other side is there (DCD on)\n"
    "  --linger MS      after standard input ends, keep showing what arrives for MS milliseconds\n"
    "                   (default 1000); a port that takes no data for that long after the end is\n"
    "                   closed with the rest unsent\n"
    "The port is found through quenby's socket: QUENBY_IO_SOCKET, else $XDG_RUNTIME_DIR/quenby/io,\n"
    "else /tmp/quenby-<uid>/io.\n";

constexpr unsigned kMaxLingerMs = 600000;
constexpr std::size_t kChunk = 4096;
// Standard input is read this many chunks ahead of the port, so that its end is seen while a
// write waits; more is left in the pipe.
constexpr std::size_t kChunksAhead = 16;
constexpr auto kCloseBound = std::chrono::seconds(10);

struct Options {
  std::string port;
  bool hex = false;
  bool awaitCarrier = false;
  unsigned lingerMs = 1000;
};

enum class Command { Run, Help, Version, Wrong };

// What the command line asks for; `wrong` says what is wrong with it.
Command Parse(int argc, char** argv, Options& options, std::string& wrong) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") return Command::Help;
    if (argument == "--version") return Command::Version;
    if (argument == "--hex") {
      options.hex = true;
    } else if (argument == "--await-carrier") {
      options.awaitCarrier = true;
    } else if (argument == "--linger") {
      if (i + 1 >= argc) {
        wrong = "--linger needs a value (milliseconds)";
        return Command::Wrong;
      }
      const char* value = argv[++i];
      char* end = nullptr;
      errno = 0;
      const unsigned long ms = std::strtoul(value, &end, 10);
      if (end == value || *end != '\0' || errno != 0 || value[0] == '-' || ms > kMaxLingerMs) {
        wrong = std::string("--linger takes milliseconds from 0 to ") + std::to_string(kMaxLingerMs) + ", not " + value;
        return Command::Wrong;
      }
      options.lingerMs = static_cast<unsigned>(ms);
    } else if (!argument.empty() && argument[0] == '-') {
      wrong = "unknown option " + argument;
      return Command::Wrong;
    } else if (!options.port.empty()) {
      wrong = "one port only (" + options.port + " and " + argument + ")";
      return Command::Wrong;
    } else {
      options.port = argument;
    }
  }
  if (options.port.empty()) {
    wrong = "no port given";
    return Command::Wrong;
  }
  return Command::Run;
}

void Say(const std::string& line) {
  std::fprintf(stderr, "btcom: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string Failure(const char* what) { return std::string(what) + " failed: " + nt::DescribeWin32Error(GetLastError()); }

std::string Lines(DWORD status) {
  const auto line = [&](const char* name, DWORD bit) { return std::string(name) + ((status & bit) != 0 ? " on" : " off"); };
  return "modem lines: " + line("DCD", MS_RLSD_ON) + ", " + line("DSR", MS_DSR_ON) + ", " + line("CTS", MS_CTS_ON) +
         ", " + line("RI", MS_RING_ON);
}

void Show(const char* data, DWORD length, bool hex) {
  if (!hex) {
    std::fwrite(data, 1, length, stdout);
  } else {
    for (DWORD at = 0; at < length; at += 16) {
      std::printf("%08x ", static_cast<unsigned>(at));
      for (DWORD i = at; i < at + 16 && i < length; ++i) std::printf(" %02x", static_cast<unsigned char>(data[i]));
      std::printf("\n");
    }
  }
  std::fflush(stdout);
}

// Standard input, read ahead of the port on a thread of its own, so that its end is seen
// whatever the port does meanwhile. A chunk read and the end of the input each set `wake`.
class InputReader {
 public:
  explicit InputReader(HANDLE wake)
      : wake_(wake), signal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), signalError_(signal_ < 0 ? errno : 0) {}
  ~InputReader() {
    Stop();
    if (signal_ >= 0) ::close(signal_);
  }
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // False when standard input cannot be watched; `error` says why.
  bool Start(std::string& error) {
    if (signal_ < 0) {
      error = std::strerror(signalError_);
      return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  // Ends the thread (it waits in poll, never in read) and waits for it.
  void Stop() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    Signal();
    if (thread_.joinable()) thread_.join();
  }
  // The next chunk read; false when none waits.
  bool Take(std::vector<char>& chunk) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (chunks_.empty()) return false;
      chunk = std::move(chunks_.front());
      chunks_.pop_front();
    }
    Signal();  // there is room again
    return true;
  }
  // No more input will come: it was read to its end, or a pipe's writer has gone (what it left
  // may still be waiting to be read).
  bool Ended() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ended_;
  }
  // Read to its very end: nothing is left unread.
  bool ReadToEnd() {
    std::lock_guard<std::mutex> guard(mutex_);
    return readToEnd_;
  }
  std::size_t OctetsWaiting() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t octets = 0;
    for (const auto& chunk : chunks_) octets += chunk.size();
    return octets;
  }

 private:
  void Signal() {
    const std::uint64_t one = 1;
    if (signal_ >= 0 && ::write(signal_, &one, sizeof one) < 0) {
      // Only a counter near its limit refuses, and then the thread is woken already.
    }
  }
  void Run() {
    bool writerGone = false;
    for (;;) {
      bool room = false;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_) return;
        room = chunks_.size() < kChunksAhead;
      }
      // With no room, standard input is watched only for its writer going away (once).
      std::array<pollfd, 2> ready{pollfd{room || !writerGone ? STDIN_FILENO : -1, static_cast<short>(room ? POLLIN : 0), 0},
                                  pollfd{signal_, POLLIN, 0}};
      if (::poll(ready.data(), ready.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return End(true);
      }
      if (ready[1].revents != 0) {
        std::uint64_t count = 0;
        if (::read(signal_, &count, sizeof count) < 0) {
          // Nothing to take: woken by a signal already taken.
        }
        continue;
      }
      const short seen = ready[0].revents;
      if ((seen & POLLNVAL) != 0) return End(true);
      if (room && (seen & (POLLIN | POLLHUP | POLLERR)) != 0) {
        std::vector<char> chunk(kChunk);
        const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return End(true);
        chunk.resize(static_cast<std::size_t>(n));
        {
          std::lock_guard<std::mutex> guard(mutex_);
          chunks_.push_back(std::move(chunk));
        }
        SetEvent(wake_);
      } else if (!room && (seen & (POLLHUP | POLLERR)) != 0) {
        writerGone = true;
        End(false);
      }
    }
  }
  void End(bool readToEnd) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ended_ = true;
      readToEnd_ = readToEnd_ || readToEnd;
    }
    SetEvent(wake_);
  }

  const HANDLE wake_;
  const int signal_;  // wakes the thread: to stop, or because there is room again
  const int signalError_;
  std::mutex mutex_;
  std::deque<std::vector<char>> chunks_;
  bool ended_ = false;
  bool readToEnd_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Ends the process when the port's close takes longer than kCloseBound: the close was sent, and
// quenby finishes it whether or not anyone waits.
class CloseWatch {
 public:
  explicit CloseWatch(std::string port)
      : thread_([this, port = std::move(port)] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (done_.wait_for(lock, kCloseBound, [this] { return closed_; })) return;
          Say(port + " did not close within " + std::to_string(kCloseBound.count()) + " s; its close is left to quenby");
          std::_Exit(1);
        }) {}
  ~CloseWatch() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      closed_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool closed_ = false;
  std::thread thread_;
};

// One open port and everything in flight on it. Every request is overlapped and sent from this
// one thread, so that CancelIo ends them all, and every completion, like every chunk of input,
// sets the one event the thread waits on. The buffers and OVERLAPPEDs live as long as the session,
// which outlives the handle: a request cut off by the close completes into them.
class Session {
 public:
  Session(const Options& options, HANDLE port, HANDLE wake) : options_(options), port_(port), wake_(wake), input_(wake) {}

  // Copies both ways until the input has ended and the linger time is over, or the port fails;
  // then cancels what is in flight and closes the port. The exit status.
  int Run() {
    Prepare();
    if (std::string error; !input_.Start(error)) {
      Say("standard input cannot be watched (" + error + ")");
      failed_ = true;
      return Finish();
    }
    if (options_.awaitCarrier && !CarrierThere()) Say("waiting for the other side");
    for (;;) {
      const bool progressed = Pump();
      if (failed_) break;
      const auto deadline = Deadline();
      if (deadline && Clock::now() >= *deadline) break;
      if (progressed) continue;  // what was sent may have taken a wake-up meant for another
      WaitForSingleObject(wake_, deadline ? MillisecondsUntil(*deadline) : INFINITE);
    }
    return Finish();
  }

 private:
  void Prepare() {
    // A read returns with whatever has come as soon as anything has, and otherwise waits for it:
    // an idle read in flight costs nothing and ends with the close.
    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = 0xFFFFFFFFu;
    timeouts.ReadTotalTimeoutMultiplier = 0xFFFFFFFFu;
    timeouts.ReadTotalTimeoutConstant = 0xFFFFFFFEu;
    if (!SetCommTimeouts(port_, &timeouts)) Say(Failure("SetCommTimeouts"));
    if (GetCommModemStatus(port_, &lines_)) Say(Lines(lines_));
    // The other side's modem lines, as they change.
    watching_ = SetCommMask(port_, EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_ERR) != FALSE;
    if (!watching_) Say(Failure("SetCommMask"));
  }

  bool CarrierThere() const { return (lines_ & MS_RLSD_ON) != 0; }

  // One look at everything; true when anything moved.
  bool Pump() {
    bool progressed = PumpReads();
    progressed = PumpEvents() || progressed;
    progressed = PumpWrites() || progressed;
    if (!inputEndSeen_ && input_.Ended()) {
      inputEndSeen_ = true;
      lastProgress_ = Clock::now();
      progressed = true;
    }
    return progressed;
  }

  bool PumpReads() {
    if (!readInFlight_) {
      if (!ReadFile(port_, readBuffer_.data(), static_cast<DWORD>(readBuffer_.size()), nullptr, &readState_) &&
          GetLastError() != ERROR_IO_PENDING) {
        return Fail("ReadFile");
      }
      readInFlight_ = true;
      return true;
    }
    DWORD got = 0;
    if (GetOverlappedResult(port_, &readState_, &got, FALSE)) {
      readInFlight_ = false;
      if (got > 0) Show(readBuffer_.data(), got, options_.hex);
      return true;
    }
    if (GetLastError() == ERROR_IO_INCOMPLETE) return false;
    readInFlight_ = false;
    return Fail("ReadFile");
  }

  bool PumpEvents() {
    if (!watching_) return false;
    if (!waitInFlight_) {
      if (!WaitCommEvent(port_, &events_, &waitState_) && GetLastError() != ERROR_IO_PENDING) {
        Say(Failure("WaitCommEvent"));
        watching_ = false;
        return true;
      }
      waitInFlight_ = true;
      return true;
    }
    DWORD returned = 0;
    if (GetOverlappedResult(port_, &waitState_, &returned, FALSE)) {
      waitInFlight_ = false;
      if (events_ != 0 && GetCommModemStatus(port_, &lines_)) {
        Say(Lines(lines_));
        if (options_.awaitCarrier && CarrierThere() && !carrierAnnounced_) {
          carrierAnnounced_ = true;
          Say("the other side is there");
        }
      }
      return true;
    }
    if (GetLastError() == ERROR_IO_INCOMPLETE) return false;
    Say(Failure("WaitCommEvent"));
    waitInFlight_ = false;
    watching_ = false;
    return true;
  }

  bool PumpWrites() {
    if (writeInFlight_) {
      DWORD put = 0;
      if (GetOverlappedResult(port_, &writeState_, &put, FALSE)) {
        writeInFlight_ = false;
        lastProgress_ = Clock::now();
        if (put != writing_.size()) {
          Say("WriteFile took " + std::to_string(put) + " of " + std::to_string(writing_.size()) + " octets");
          failed_ = true;
        }
        writing_.clear();
        return true;
      }
      if (GetLastError() == ERROR_IO_INCOMPLETE) return false;
      writeInFlight_ = false;
      return Fail("WriteFile");
    }
    if (options_.awaitCarrier && !CarrierThere()) return false;
    if (writing_.empty() && !input_.Take(writing_)) return false;
    if (!WriteFile(port_, writing_.data(), static_cast<DWORD>(writing_.size()), nullptr, &writeState_) &&
        GetLastError() != ERROR_IO_PENDING) {
      return Fail("WriteFile");
    }
    writeInFlight_ = true;
    return true;
  }

  bool Fail(const char* what) {
    Say(Failure(what));
    failed_ = true;
    return true;
  }

  // Once the input has ended: when to stop waiting for the port to take more, or for more to
  // arrive. None before.
  std::optional<Clock::time_point> Deadline() const {
    if (!inputEndSeen_) return std::nullopt;
    return lastProgress_ + std::chrono::milliseconds(options_.lingerMs);
  }

  static DWORD MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, kMaxLingerMs));
  }

  int Finish() {
    input_.Stop();
    const std::size_t unsent = writing_.size() + input_.OctetsWaiting();
    const bool allRead = input_.ReadToEnd();
    // Every request in flight is this thread's: one call ends them all.
    if (readInFlight_ || waitInFlight_ || writeInFlight_) CancelIo(port_);
    if (!failed_ && (unsent > 0 || !allRead)) {
      Say("the port took no data for " + std::to_string(options_.lingerMs) + " ms after the input ended; " +
          (allRead ? "" : "at least ") + std::to_string(unsent) + " octets of input were not sent");
    }
    {
      CloseWatch watch(options_.port);
      CloseHandle(port_);
    }
    Say(options_.port + " closed");
    return failed_ || unsent > 0 || !allRead ? 1 : 0;
  }

  const Options& options_;
  const HANDLE port_;
  const HANDLE wake_;
  InputReader input_;

  std::vector<char> readBuffer_ = std::vector<char>(kChunk);
  OVERLAPPED readState_{.hEvent = wake_};
  bool readInFlight_ = false;

  DWORD events_ = 0;
  OVERLAPPED waitState_{.hEvent = wake_};
  bool waitInFlight_ = false;
  bool watching_ = false;
  DWORD lines_ = 0;
  bool carrierAnnounced_ = false;

  std::vector<char> writing_;  // the chunk being written, or next to be
  OVERLAPPED writeState_{.hEvent = wake_};
  bool writeInFlight_ = false;

  bool inputEndSeen_ = false;
  Clock::time_point lastProgress_{};  // the input's end, or the last write completed after it
  bool failed_ = false;
};

int Run(const Options& options) {
  Say("opening " + options.port);
  const HANDLE port = CreateFile(options.port, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
  if (port == INVALID_HANDLE_VALUE) {
    const std::string problem = LastEndpointProblem();
    Say("cannot open " + options.port + ": " + nt::DescribeWin32Error(GetLastError()) +
        (problem.empty() ? "" : ": " + problem));
    return 1;
  }
  Say(options.port + " open");
  const HANDLE wake = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  int status = 1;
  {
    Session session(options, port, wake);
    status = session.Run();
  }
  CloseHandle(wake);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string wrong;
  switch (Parse(argc, argv, options, wrong)) {
    case Command::Help:
      std::fputs(kUsage, stdout);
      return 0;
    case Command::Version:
      std::printf("%s\n", version::VersionLine("btcom").c_str());
      return 0;
    case Command::Wrong:
      std::fprintf(stderr, "btcom: %s\n%s", wrong.c_str(), kUsage);
      return 2;
    case Command::Run:
      break;
  }
  try {
    return Run(options);
  } catch (const std::exception& error) {
    Say(std::string("stopped: ") + error.what());
    return 1;
  }
}
