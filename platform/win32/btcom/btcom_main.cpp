// btcom: a small terminal on a port of quenby, written against the Win32 layer as any serial
// program would be. It opens the port (a client port connects first), copies standard input to
// the port and the port to standard output, and tells on standard error how the connection
// goes: opened, the modem lines the other side drives, closed.
//
//   btcom [--hex] [--await-carrier] [--linger MS] PORT
//
//   PORT             the port: COM5 or \\.\COM5
//   --hex            show what arrives as a hex dump instead of as it is
//   --await-carrier  send nothing before the other side is there (its data-valid line, DCD, is
//                    on): for a server port, which has nobody to send to until a remote device
//                    connects
//   --linger MS      after standard input ends, keep showing what arrives for MS milliseconds
//                    before closing (default 1000)
//
// The I/O endpoint's socket: QUENBY_IO_SOCKET, else $XDG_RUNTIME_DIR/quenby/io, else
// /tmp/quenby-<uid>/io. Exit status: 0 after a clean close, 1 when the port cannot be opened or
// fails, 2 for a wrong command line.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/comm.h"
#include "platform/win32/file_io.h"

namespace {

using namespace win32;

constexpr const char* kUsage =
    "usage: btcom [--hex] [--await-carrier] [--linger MS] PORT\n"
    "Copies standard input to the port and the port to standard output; connection state and\n"
    "modem lines go to standard error.\n";

struct Options {
  std::string port;
  bool hex = false;
  bool awaitCarrier = false;
  unsigned lingerMs = 1000;
};

bool Parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--hex") {
      options.hex = true;
    } else if (argument == "--await-carrier") {
      options.awaitCarrier = true;
    } else if (argument == "--linger" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long ms = std::strtoul(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || ms > 600000) return false;
      options.lingerMs = static_cast<unsigned>(ms);
    } else if (!argument.empty() && argument[0] != '-' && options.port.empty()) {
      options.port = argument;
    } else {
      return false;
    }
  }
  return !options.port.empty();
}

void Say(const std::string& line) {
  std::fprintf(stderr, "btcom: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string Failure(const char* what) { return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")"; }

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

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Say("opening " + options.port);
  const HANDLE port = CreateFile(options.port, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
  if (port == INVALID_HANDLE_VALUE) {
    Say("cannot open " + options.port + ": " + Failure("CreateFile"));
    return 1;
  }
  Say(options.port + " open");

  // Reads return what is there after at most 200 ms, so the reader notices the end.
  COMMTIMEOUTS timeouts;
  timeouts.ReadIntervalTimeout = 0xFFFFFFFFu;
  timeouts.ReadTotalTimeoutMultiplier = 0xFFFFFFFFu;
  timeouts.ReadTotalTimeoutConstant = 200;
  if (!SetCommTimeouts(port, &timeouts)) Say(Failure("SetCommTimeouts"));

  std::atomic<bool> stopping{false};
  std::atomic<bool> failed{false};
  std::atomic<DWORD> lines{0};
  DWORD initial = 0;
  if (GetCommModemStatus(port, &initial)) {
    lines = initial;
    Say(Lines(initial));
  }

  // The other side's modem lines, as they change.
  SetCommMask(port, EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_ERR);
  std::thread watcher([&] {
    while (!stopping.load()) {
      DWORD events = 0;
      if (!WaitCommEvent(port, &events, nullptr)) {
        if (!stopping.load() && GetLastError() != ERROR_OPERATION_ABORTED) Say(Failure("WaitCommEvent"));
        return;
      }
      DWORD status = 0;
      if (events != 0 && GetCommModemStatus(port, &status)) {
        lines = status;
        Say(Lines(status));
      }
    }
  });

  std::thread reader([&] {
    std::vector<char> buffer(4096);
    while (!stopping.load()) {
      DWORD got = 0;
      if (!ReadFile(port, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        if (!stopping.load()) {
          Say(Failure("ReadFile"));
          failed = true;
        }
        return;
      }
      if (got > 0) Show(buffer.data(), got, options.hex);
    }
  });

  if (options.awaitCarrier) {
    Say("waiting for the other side");
    while ((lines.load() & MS_RLSD_ON) == 0 && !failed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Say("the other side is there");
  }

  std::vector<char> input(4096);
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, input.data(), input.size());
    if (n <= 0) break;
    DWORD written = 0;
    if (!WriteFile(port, input.data(), static_cast<DWORD>(n), &written, nullptr) || written != static_cast<DWORD>(n)) {
      Say(Failure("WriteFile"));
      failed = true;
      break;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(options.lingerMs));

  stopping = true;
  SetCommMask(port, 0);  // ends the watcher's wait
  reader.join();
  watcher.join();
  CloseHandle(port);
  Say(options.port + " closed");
  return failed.load() ? 1 : 0;
}
