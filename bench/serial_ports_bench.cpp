// Serial data between two driver hosts on the emulated radio, as programs move it, beside what
// the emulator itself carries in the same run:
// - BM_EmulatorAclCeiling: raw ACL data between two controllers of the emulator, no stack at
//   all (emulator_acl_link.h): the most any stack could get through this emulator.
// - BM_SerialPortsApplication: two quenby processes, "the remote device" with a server port COM5
//   and "this computer" with a client port COM5 for it. A reader opens the remote's COM5 and a
//   writer this computer's COM5 (which connects) through the Win32 layer; the writer streams the
//   data with WriteFile, the reader takes it with ReadFile, and the octets are compared. Three
//   readers, as programs read:
//   /0 sends one 64 KiB read at a time. A read that finds octets waiting returns at once with
//      them, so while data streams in most reads bring the frame or two that came meanwhile; a
//      read that finds none ends when its block is full or the line has been quiet for 20 ms.
//   /1 reads whatever has arrived, each read returning at once with it or with the first octets
//      to come (a program polling the port): a request round trip per RFCOMM frame or so.
//   /2 keeps two 64 KiB reads in flight (overlapped requests, a program moving bulk data): the
//      second waits behind the first and fills its block, so a read brings 64 KiB.
// - BM_SerialPortsPty: the same through the ports' ptys, in raw mode: write(2) on this
//   computer's pty, read(2) on the remote's.
// Each iteration of the two quenby benchmarks streams the ceiling's data too, half just before
// its own transfer and half just after, so that the ratio (of_ceiling) compares two figures
// taken side by side on whatever machine runs it, and a change in the machine's load during the
// transfer touches both. The time counted is wall time from the first octet written to the last
// one read (manual time); connecting is done before the first iteration.
//
// Needs a private /tmp (root or CAP_SYS_ADMIN) and btvirt; without them each benchmark is
// skipped with the reason. The private /tmp is taken before the process starts a thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/emulator_acl_link.h"
#include "platform/registry/store.h"
#include "platform/win32/comm.h"
#include "platform/win32/file_io.h"
#include "tests/driver/driver_store_setup.h"
#include "tests/support/btvirt_emulator.h"
#include "tests/support/raw_pty.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Octets = std::vector<std::uint8_t>;

constexpr std::size_t kTransfer = std::size_t{4} << 20;       // one way, each iteration
constexpr std::size_t kLongTransfer = std::size_t{32} << 20;  // one way, the long transfer's one iteration
constexpr std::size_t kReadBlock = std::size_t{64} << 10;
constexpr auto kLoadBound = 20s;     // for a quenby to load, a link to open
constexpr int kStallMilliseconds = 5000;  // a reader that gets nothing for this long gives up
constexpr unsigned kPortUnit = 4;     // COM5 on both sides
constexpr std::uint8_t kChannel = 1;

// The transfers' octets (a shorter transfer sends the first of them): every value, in an order
// that does not repeat within a read block.
const Octets& Payload() {
  static const Octets payload = [] {
    Octets octets(kLongTransfer);
    for (std::size_t i = 0; i < octets.size(); ++i) octets[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
    return octets;
  }();
  return payload;
}

// quenby, opened before /tmp is covered by the private one (the build may lie beneath /tmp); the
// child inherits the descriptor, so /proc/self/fd/<n> names the program there too.
int QuenbyDescriptor() {
  static const int descriptor = ::open(QUENBY_PROGRAM, O_RDONLY);
  return descriptor;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One quenby process with its store, socket and ptys in /tmp/<name>; COM5 is a server port, or a
// client port for `peer` (displayed address, most significant octet first) when one is given.
class QuenbyHost {
 public:
  explicit QuenbyHost(std::string name) : folder_("/tmp/" + std::move(name)) {}
  ~QuenbyHost() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto end = Clock::now() + 10s;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  QuenbyHost(const QuenbyHost&) = delete;
  QuenbyHost& operator=(const QuenbyHost&) = delete;

  // Empty once quenby has loaded, otherwise why it did not.
  std::string Start(const Octets& peer = {}) {
    ::mkdir(folder_.c_str(), 0700);
    {
      std::unique_ptr<registry::Store> store;
      if (registry::Store::Open(folder_ + "/store", store) != registry::Status::Success) return "no store in " + folder_;
      driver_test::MapLowerPort(*store, 3, BtvirtEmulator::Endpoint());
      driver_test::WriteSerialPortKey(*store, kPortUnit, kChannel, peer);
      driver_test::WriteControlPortKey(*store);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, ErrorFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = "/proc/self/fd/" + std::to_string(QuenbyDescriptor());
    std::string storeOption = "--store", store = folder_ + "/store", socketOption = "--socket", socket = Socket();
    char* argv[] = {program.data(), storeOption.data(), store.data(), socketOption.data(), socket.data(), nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      return "quenby cannot be started: " + std::string(std::strerror(spawned));
    }
    const auto end = Clock::now() + kLoadBound;
    while (Account().find("loaded;") == std::string::npos) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return "quenby ended: " + Account();
      }
      if (Clock::now() > end) return "quenby did not load: " + Account();
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  // The processor time quenby used so far, all its threads, in seconds.
  double CpuSeconds() const {
    const std::string stat = ReadText("/proc/" + std::to_string(pid_) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  std::string Socket() const { return folder_ + "/io"; }
  std::string Pty() const { return folder_ + "/COM5"; }
  std::string Account() const { return ReadText(ErrorFile()); }
  // The controller's address as quenby last reported it ("controller 00-AA-01-01-00-42"): that
  // of the radio opened last.
  Octets Address() const {
    const std::string account = Account();
    const std::size_t at = account.rfind("controller ");
    unsigned char a[6];
    if (at == std::string::npos || std::sscanf(account.c_str() + at + 11, "%2hhx-%2hhx-%2hhx-%2hhx-%2hhx-%2hhx", &a[0],
                                                &a[1], &a[2], &a[3], &a[4], &a[5]) != 6) {
      return {};
    }
    return Octets(a, a + 6);
  }

 private:
  std::string ErrorFile() const { return folder_ + "/quenby.err"; }

  std::string folder_;
  pid_t pid_ = -1;
};

// Opens a port (COM5 unless named) of the quenby serving `socket` (the layer reads the socket's
// path at each open).
win32::HANDLE OpenPort(const std::string& socket, const std::string& name = "COM5") {
  ::setenv("QUENBY_IO_SOCKET", socket.c_str(), 1);
  return win32::CreateFile("\\\\.\\" + name, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, nullptr,
                           win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, 0);
}

// The emulator, the ceiling's two raw controllers, and the two quenby processes on it.
struct EmulatorRun {
  // Empty once everything runs, otherwise why it does not. With `hosts` false only the emulator
  // and the ceiling's link.
  std::string Start(bool hosts) {
    Payload();  // 32 MiB made and paged in here, not in the first transfer's time
    if (QuenbyDescriptor() < 0) return std::string("cannot open ") + QUENBY_PROGRAM;
    if (std::string why = BtvirtEmulator::PreparePrivateTmp(); !why.empty()) return "no private /tmp: " + why;
    if (std::string why = emulator.Start(); !why.empty()) return "the emulator did not start: " + why;
    if (std::string why = ceiling.Open(BtvirtEmulator::kSocketPath); !why.empty()) return "ceiling link: " + why;
    if (!hosts) return {};
    if (std::string why = remote.Start(); !why.empty()) return "remote: " + why;
    // The remote's control port is held open, as its monitor does on a running system, so that
    // its radio stays open from here on: the emulator may give a radio opened anew another
    // address, which this computer's port would no longer reach.
    remoteMonitor = OpenPort(remote.Socket(), "COM99");
    if (remoteMonitor == win32::INVALID_HANDLE_VALUE) {
      return "the remote's COM99 did not open, error " + std::to_string(win32::GetLastError());
    }
    const Octets address = remote.Address();
    if (address.size() != 6) return "the remote's address is not in its account: " + remote.Account();
    if (std::string why = computer.Start(address); !why.empty()) return "computer: " + why;
    return {};
  }

  // Streams `octets` of the ceiling's data and adds them to the totals. Empty on success.
  std::string MeasureCeiling(std::size_t octets) {
    double seconds = 0;
    std::size_t lost = 0;
    std::string error = ceiling.Stream(octets, seconds, lost);
    ceilingSeconds += seconds;
    ceilingOctets += octets;
    ceilingLost += lost;
    return error;
  }

  // The processor time both quenby processes used so far.
  double HostsCpuSeconds() const { return remote.CpuSeconds() + computer.CpuSeconds(); }

  // The counters of a benchmark that moved `octets` in `seconds`, against the ceiling.
  void Report(benchmark::State& state, std::size_t octets, double seconds, double longestGap) const {
    const double rate = seconds > 0 ? static_cast<double>(octets) / seconds : 0;
    const double ceilingRate = ceilingSeconds > 0 ? static_cast<double>(ceilingOctets) / ceilingSeconds : 0;
    state.counters["bytes_per_s"] = rate;
    state.counters["ceiling_bytes_per_s"] = ceilingRate;
    state.counters["of_ceiling"] = ceilingRate > 0 ? rate / ceilingRate : 0;
    state.counters["ceiling_lost"] = static_cast<double>(ceilingLost);
    state.counters["longest_gap_ms"] = longestGap * 1e3;
    state.counters["quenby_cpu_ms_per_MB"] = quenbyCpuSeconds * 1e3 / (static_cast<double>(octets) / 1e6);
    state.SetBytesProcessed(static_cast<int64_t>(octets));
  }

  ~EmulatorRun() {
    if (remoteMonitor != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(remoteMonitor);
  }

  BtvirtEmulator emulator;
  EmulatorAclLink ceiling;
  QuenbyHost remote{"remote"};
  QuenbyHost computer{"computer"};
  double ceilingSeconds = 0;
  std::size_t ceilingOctets = 0;  // sent; the rate counts them all, arrived or not
  std::size_t ceilingLost = 0;
  double quenbyCpuSeconds = 0;  // both processes, during the transfers
  win32::HANDLE remoteMonitor = win32::INVALID_HANDLE_VALUE;
};

// What one transfer saw at its reading end.
struct Received {
  Octets octets;
  Clock::time_point last;
  double longestGap = 0;  // seconds between two successive reads that brought data
  std::string error;
};

// Runs `write` on a thread of its own while `read` (at most the given count of octets into the
// given buffer; the count read, 0 after kStallMilliseconds without data, negative on failure)
// collects `length` octets in blocks of up to kReadBlock. Returns the time from the start to
// the last octet read.
double Transfer(std::size_t length, const std::function<std::string()>& write,
                const std::function<long(std::uint8_t*, std::size_t)>& read, Received& received) {
  received.octets.assign(length, 0);
  std::size_t have = 0;
  std::string writeError;
  const Clock::time_point start = Clock::now();
  std::thread writer([&] { writeError = write(); });
  Clock::time_point previous = start;
  while (have < length) {
    const long got = read(received.octets.data() + have, std::min(kReadBlock, length - have));
    if (got <= 0) {
      received.error = (got == 0 ? "no data for 5 s after " : "a read failed after ") + std::to_string(have) + " octets";
      break;
    }
    const Clock::time_point now = Clock::now();
    received.longestGap = std::max(received.longestGap, std::chrono::duration<double>(now - previous).count());
    previous = now;
    have += static_cast<std::size_t>(got);
  }
  received.last = previous;
  writer.join();
  if (received.error.empty() && !writeError.empty()) received.error = writeError;
  if (received.error.empty()) {
    const auto difference = std::mismatch(received.octets.begin(), received.octets.end(), Payload().begin());
    if (difference.first != received.octets.end()) {
      received.error =
          "the octets read differ from those written at " + std::to_string(difference.first - received.octets.begin());
    }
  }
  return std::chrono::duration<double>(received.last - start).count();
}

// Reads with two requests in flight, as a program moving bulk data with overlapped requests
// does. A read that finds no other before it returns at once with whatever octets are waiting,
// so reads sent one at a time mostly come back with the frame or two that arrived meanwhile; a
// read queued behind another starts when that one ends and fills its block, or ends after the
// line's 20 ms without octets. Serves Transfer's reads of one transfer of `length` octets after
// another.
class OverlappedReader {
 public:
  OverlappedReader(win32::HANDLE port, std::size_t length) : port_(port), length_(length) {}
  OverlappedReader(const OverlappedReader&) = delete;
  OverlappedReader& operator=(const OverlappedReader&) = delete;
  ~OverlappedReader() {
    if (inFlight_ == 0) return;
    win32::CancelIo(port_);
    for (; inFlight_ > 0; --inFlight_, oldest_ = (oldest_ + 1) % kInFlight) {
      win32::DWORD ignored = 0;
      win32::GetOverlappedResult(port_, &slots_[oldest_].overlapped, &ignored, win32::TRUE);
    }
  }

  // The octets of the oldest request, at most `most` of them; 0 when it ended empty, negative
  // when a request failed.
  long Read(std::uint8_t* into, std::size_t most) {
    while (inFlight_ < kInFlight && Asked() < length_) {
      if (!Ask()) return -1;
    }
    if (inFlight_ == 0) return -1;
    Slot& oldest = slots_[oldest_];
    oldest_ = (oldest_ + 1) % kInFlight;
    --inFlight_;
    win32::DWORD got = 0;
    if (!win32::GetOverlappedResult(port_, &oldest.overlapped, &got, win32::TRUE) || got > most) return -1;
    std::memcpy(into, oldest.buffer.data(), got);
    given_ += got;
    if (given_ == length_) given_ = 0;  // the next transfer starts afresh
    return static_cast<long>(got);
  }

 private:
  static constexpr std::size_t kInFlight = 2;
  struct Slot {
    win32::OVERLAPPED overlapped;
    Octets buffer = Octets(kReadBlock);
    std::size_t asked = 0;
  };

  // Octets of this transfer handed out or asked for by the requests in flight; what a finished
  // request did not bring is no longer counted, so it is asked again.
  std::size_t Asked() const {
    std::size_t asked = given_;
    for (std::size_t request = 0; request < inFlight_; ++request) asked += slots_[(oldest_ + request) % kInFlight].asked;
    return asked;
  }

  bool Ask() {
    Slot& slot = slots_[(oldest_ + inFlight_) % kInFlight];
    slot.overlapped = {};
    slot.asked = std::min(kReadBlock, length_ - Asked());
    if (win32::ReadFile(port_, slot.buffer.data(), static_cast<win32::DWORD>(slot.asked), nullptr, &slot.overlapped) ||
        win32::GetLastError() != win32::ERROR_IO_PENDING) {
      return false;
    }
    ++inFlight_;
    return true;
  }

  win32::HANDLE port_;
  std::size_t length_;
  std::array<Slot, kInFlight> slots_;
  std::size_t oldest_ = 0;
  std::size_t inFlight_ = 0;
  std::size_t given_ = 0;  // octets of this transfer handed to Transfer
};

// Runs the iterations of a quenby benchmark: half the ceiling's data, one transfer of `length`
// octets with `write` and `read`, the other half.
void RunTransfers(benchmark::State& state, EmulatorRun& run, std::size_t length, const std::function<std::string()>& write,
                  const std::function<long(std::uint8_t*, std::size_t)>& read) {
  std::size_t octets = 0;
  double seconds = 0;
  double longestGap = 0;
  for (auto _ : state) {
    Received received;
    std::string ceilingError = run.MeasureCeiling(length / 2);
    const double cpuBefore = run.HostsCpuSeconds();
    const double took = ceilingError.empty() ? Transfer(length, write, read, received) : 0;
    run.quenbyCpuSeconds += run.HostsCpuSeconds() - cpuBefore;
    if (ceilingError.empty() && received.error.empty()) ceilingError = run.MeasureCeiling(length / 2);
    if (!ceilingError.empty()) {
      state.SkipWithError(("ceiling: " + ceilingError).c_str());
      return;
    }
    if (!received.error.empty()) {
      state.SkipWithError(received.error.c_str());
      return;
    }
    state.SetIterationTime(took);
    octets += length;
    seconds += took;
    longestGap = std::max(longestGap, received.longestGap);
  }
  run.Report(state, octets, seconds, longestGap);
}

void BM_EmulatorAclCeiling(benchmark::State& state) {
  EmulatorRun run;
  if (std::string why = run.Start(false); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    const double before = run.ceilingSeconds;
    if (std::string error = run.MeasureCeiling(kTransfer); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(run.ceilingSeconds - before);
  }
  state.counters["bytes_per_s"] = static_cast<double>(run.ceilingOctets) / run.ceilingSeconds;
  state.counters["packet_octets"] = run.ceiling.PacketOctets();
  state.counters["buffers"] = run.ceiling.Buffers();
  state.counters["lost"] = static_cast<double>(run.ceilingLost);
  state.SetBytesProcessed(static_cast<int64_t>(run.ceilingOctets));
}

// How the reader reads.
enum class ReadStyle {
  Blocking,    // one 64 KiB read at a time
  Polling,     // one read at a time, of what has arrived
  Overlapped,  // 64 KiB reads, two in flight (OverlappedReader)
};

// Application to application: `style` chooses the reader's requests and time-outs (below),
// `length` the octets each iteration moves one way.
void ApplicationTransfers(benchmark::State& state, ReadStyle style, std::size_t length) {
  EmulatorRun run;
  if (std::string why = run.Start(true); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const win32::HANDLE reader = OpenPort(run.remote.Socket());
  if (reader == win32::INVALID_HANDLE_VALUE) {
    state.SkipWithError(("the remote's COM5 did not open, error " + std::to_string(win32::GetLastError())).c_str());
    return;
  }
  // A 64 KiB read that finds octets waiting (and no read before it) returns at once with them;
  // otherwise it ends when full, after 20 ms between octets, or empty after the stall bound.
  // Polling reads return at once with what has arrived, else with the first octets to arrive,
  // else empty after the stall bound. A write request (1 MiB) that takes a minute ends, so that
  // a broken link cannot hang the benchmark.
  const bool polling = style == ReadStyle::Polling;
  state.SetLabel(polling ? "reads of what has arrived"
                 : style == ReadStyle::Blocking ? "64 KiB reads, one at a time"
                                                : "64 KiB reads, two in flight");
  const win32::COMMTIMEOUTS readTimeouts = polling ? win32::COMMTIMEOUTS{0xFFFFFFFFu, 0xFFFFFFFFu, kStallMilliseconds, 0, 0}
                                                   : win32::COMMTIMEOUTS{20, 0, kStallMilliseconds, 0, 0};
  const win32::COMMTIMEOUTS writeTimeouts{0, 0, 0, 0, 60000};
  const win32::HANDLE writer = OpenPort(run.computer.Socket());
  if (!win32::SetCommTimeouts(reader, &readTimeouts) || writer == win32::INVALID_HANDLE_VALUE ||
      !win32::SetCommTimeouts(writer, &writeTimeouts)) {
    state.SkipWithError(("this computer's COM5 did not connect, error " + std::to_string(win32::GetLastError()) +
                         "; " + run.computer.Account())
                            .c_str());
    if (writer != win32::INVALID_HANDLE_VALUE) win32::CloseHandle(writer);
    win32::CloseHandle(reader);
    return;
  }
  {
    OverlappedReader overlapped(reader, length);  // gone before the handles close
    RunTransfers(
        state, run, length,
        [&]() -> std::string {
          win32::DWORD written = 0;
          const auto asked = static_cast<win32::DWORD>(length);
          if (!win32::WriteFile(writer, Payload().data(), asked, &written, nullptr) || written != asked) {
            return "WriteFile wrote " + std::to_string(written) + " octets, error " + std::to_string(win32::GetLastError());
          }
          return {};
        },
        [&](std::uint8_t* into, std::size_t most) -> long {
          if (style == ReadStyle::Overlapped) return overlapped.Read(into, most);
          win32::DWORD got = 0;
          if (!win32::ReadFile(reader, into, static_cast<win32::DWORD>(most), &got, nullptr)) return -1;
          return static_cast<long>(got);
        });
  }
  win32::CloseHandle(writer);
  win32::CloseHandle(reader);
}

void BM_SerialPortsApplication(benchmark::State& state) {
  ApplicationTransfers(state, static_cast<ReadStyle>(state.range(0)), kTransfer);
}

// One long transfer: the rate must hold, with no stall, well beyond the short transfers' second
// or so.
void BM_SerialPortsApplicationLong(benchmark::State& state) {
  ApplicationTransfers(state, static_cast<ReadStyle>(state.range(0)), kLongTransfer);
}

long ReadPty(int fd, std::uint8_t* into, std::size_t most) {
  pollfd wait{fd, POLLIN, 0};
  if (::poll(&wait, 1, kStallMilliseconds) == 0) return 0;
  return static_cast<long>(::read(fd, into, most));
}

std::string WritePty(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t put = ::write(fd, data, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return std::string("writing the pty: ") + std::strerror(errno);
    data += put;
    length -= static_cast<std::size_t>(put);
  }
  return {};
}

void BM_SerialPortsPty(benchmark::State& state) {
  EmulatorRun run;
  if (std::string why = run.Start(true); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  // Opening the remote's pty opens its server port on quenby's worker; give it that moment
  // before this computer's pty opens its client port, which connects.
  const int reader = OpenRawPty(run.remote.Pty());
  std::this_thread::sleep_for(1s);
  const int writer = OpenRawPty(run.computer.Pty());
  // The connection is made while the first octets wait in the pty: one small message first,
  // so that connecting is not counted.
  const Octets hello = {'h', 'e', 'l', 'l', 'o'};
  Octets got(hello.size());
  if (reader >= 0 && writer >= 0 && WritePty(writer, hello.data(), hello.size()).empty()) {
    for (std::size_t have = 0; have < hello.size();) {
      const long n = ReadPty(reader, got.data() + have, hello.size() - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
  }
  if (got != hello) {
    state.SkipWithError(("the ptys did not connect: " + run.computer.Account() + run.remote.Account()).c_str());
  } else {
    RunTransfers(
        state, run, kTransfer, [&] { return WritePty(writer, Payload().data(), kTransfer); },
        [&](std::uint8_t* into, std::size_t most) { return ReadPty(reader, into, most); });
  }
  if (writer >= 0) ::close(writer);
  if (reader >= 0) ::close(reader);
}

}  // namespace

BENCHMARK(BM_EmulatorAclCeiling)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialPortsApplication)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialPortsApplicationLong)->Arg(0)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerialPortsPty)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
