// quenby: the driver host. Loads the driver from the registry store, serves its ports to other
// programs (on a Unix socket, and each COM port as a pty beside it), runs until it is told to
// stop (SIGTERM or SIGINT), then unloads it. What the driver does - the radio it opened, the
// controller's address, the port devices it created - goes to standard error, one line each.
//
//   quenby [--store FOLDER] [--socket PATH]
//
//   --store FOLDER  the registry store's folder (default: QUENBY_STORE, or the per-user default)
//   --socket PATH   the I/O endpoint's Unix socket, through which programs open the ports
//                   (default: QUENBY_IO_SOCKET, else $XDG_RUNTIME_DIR/quenby/io, else
//                   /tmp/quenby-<uid>/io)
//
// The driver's configuration is its service key in the store,
// \Registry\Machine\System\CurrentControlSet\Services\Quenby: LowerCOMM names the radio's port
// (COM3 when absent), whose endpoint is the value Endpoint of Parameters\LowerPorts\COM<n>; the
// port keys Devices\COMM\<n> and Devices\LPT\<n> configure the ports.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "driver/control/c99_dev.h"
#include "driver/host/unanswered_questions.h"
#include "driver/serial_driver.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/io_endpoint_protocol.h"
#include "platform/nt/io_endpoint_server.h"
#include "platform/nt/io_manager.h"
#include "platform/nt/object_name_space.h"
#include "platform/nt/pty_port.h"
#include "platform/registry/store.h"

namespace {

constexpr const char* kUsage =
    "usage: quenby [--store FOLDER] [--socket PATH]\n"
    "\n"
    "Loads the driver from the registry store, serves its ports to other programs and runs until\n"
    "SIGTERM or SIGINT.\n"
    "  --store FOLDER  the registry store's folder (default: QUENBY_STORE, or the per-user default)\n"
    "  --socket PATH   the I/O endpoint's socket (default: QUENBY_IO_SOCKET, else\n"
    "                  $XDG_RUNTIME_DIR/quenby/io, else /tmp/quenby-<uid>/io)\n";

void Say(const std::string& line) { std::fprintf(stderr, "quenby: %s\n", line.c_str()); }

// Every read and write of a port comes with a buffer of up to 1 MiB, allocated for the request
// and freed after it. The allocator keeps freed memory for the next request instead of giving
// it back to the system: pages given back cost a page fault each when they are touched again,
// which on a virtual machine takes far longer than filling them, and a port moving data did
// that for every read.
void KeepFreedMemoryForTheNextRequest() {
  constexpr int kLargestRequestBuffer = 2 << 20;  // 1 MiB of data and its frame, with room
  mallopt(M_MMAP_THRESHOLD, kLargestRequestBuffer);
  mallopt(M_TRIM_THRESHOLD, 4 * kLargestRequestBuffer);
}

}  // namespace

int main(int argc, char** argv) {
  KeepFreedMemoryForTheNextRequest();
  std::string storeFolder;
  std::string socketPath;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--store" && i + 1 < argc) {
      storeFolder = argv[++i];
    } else if (argument == "--socket" && i + 1 < argc) {
      socketPath = argv[++i];
    } else if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "quenby: unknown argument %s\n%s", argument.c_str(), kUsage);
      return 2;
    }
  }

  // The stop signals are taken by sigwait below, never by a handler: blocked before any thread
  // starts, so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::unique_ptr<registry::Store> store;
  const registry::Status opened =
      storeFolder.empty() ? registry::Store::OpenDefault(store) : registry::Store::Open(storeFolder, store);
  if (opened != registry::Status::Success) {
    Say(std::string("the registry store cannot be opened (") + registry::StatusText(opened) + ")");
    return 1;
  }
  // A fresh start: the device map and whatever else described the last run goes.
  if (const registry::Status cleared = store->ClearVolatileKeys(); cleared != registry::Status::Success) {
    Say(std::string("the registry store cannot be written (") + registry::StatusText(cleared) + ")");
    return 1;
  }

  nt::Dispatcher dispatcher;
  dispatcher.Start();
  nt::ObjectNameSpace names;
  int exitCode = 0;
  {
    driver::SerialDriver serialDriver(driver::DriverEnvironment{dispatcher, *store, names, nt::DefaultClock(), {}, Say});
    driver::UnansweredQuestions questions(serialDriver.Host(), Say);
    serialDriver.Host().SetMonitorQuestions(&questions);
    const nt::NTSTATUS status = serialDriver.DriverEntry();
    if (!nt::NT_SUCCESS(status)) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
      Say(std::string("the driver did not load (status ") + code + ")");
      exitCode = 1;
    } else {
      nt::IoManager io(names);
      // On the dispatcher's loop: a read that finds its data, and every completion, is served
      // without a hand-over between threads.
      nt::IoEndpointServer endpoint(io, socketPath.empty() ? nt::DefaultEndpointSocketPath() : socketPath,
                                    &dispatcher.Context());
      if (const std::error_code error = endpoint.Start()) {
        Say("the I/O endpoint " + endpoint.SocketPath() + " cannot be served: " + error.message());
        exitCode = 1;
      } else {
        Say("serving the ports on " + endpoint.SocketPath());
        // Each COM port is a pty too, beside the socket, for ordinary serial programs.
        const std::filesystem::path folder = std::filesystem::path(endpoint.SocketPath()).parent_path();
        nt::PtyPublisher ptys(io, folder, Say);
        for (driver::RFCommDev* device : serialDriver.Devices()) {
          if (device->RFDeviceType() != driver::kSerialPortType || device->UnitNumber() == driver::kControlPortUnit) continue;
          const std::string port = "COM" + std::to_string(device->UnitNumber() + 1);
          if (const std::error_code error = ptys.Publish(port)) {
            Say(port + " is not published as a pty: " + error.message());
          } else {
            Say(port + " is also the pty " + (folder / port).string());
          }
        }
        Say("loaded; running until SIGTERM or SIGINT");
        int signal = 0;
        sigwait(&stopSignals, &signal);
        Say(std::string("stopping (") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ")");
        // Programs' handles are closed first: their ports close their connections.
        ptys.Stop();
        endpoint.Stop();
      }
      serialDriver.DriverObject().Unload();
      Say("unloaded");
    }
    serialDriver.Host().SetMonitorQuestions(nullptr);
  }
  dispatcher.Stop();
  return exitCode;
}
