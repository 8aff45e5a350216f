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
// port does not finish within 10 s is left to quenby. The connection ending (the other side
// closed its port or went away) ends btcom too, as a hang-up ends a modem session.
//
// The I/O endpoint's socket: QUENBY_IO_SOCKET, else $XDG_RUNTIME_DIR/quenby/io, else
// /tmp/quenby-<uid>/io. Exit status: 0 after a clean close with all input sent (the other side
// may have hung up after it), 1 when the port cannot be opened, fails, or did not take all the
// input, 2 for a wrong command line.
#include <cstdio>
#include <exception>
#include <string>

#include "platform/nt/error_text.h"
#include "platform/version/program_version.h"
#include "platform/win32/btcom/btcom_options.h"
#include "platform/win32/btcom/btcom_output.h"
#include "platform/win32/btcom/btcom_session.h"
#include "platform/win32/file_io.h"

namespace {

using namespace win32;
using namespace btcom;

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
  const int status = RunSession(options, port, wake);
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
