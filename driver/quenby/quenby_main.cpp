// quenby: the driver host. Loads the driver from the registry store, serves its ports to other
// programs (on a Unix socket, and each COM port as a pty beside it), runs until it is told to
// stop (SIGTERM, SIGINT or SIGHUP, all the same clean way), then unloads it. What the driver
// does - the radio it opened, the controller's address, the port devices it created - goes to
// standard error, one line each (quenby_report.h); the options are in quenby_options.cpp.
//
// The driver's configuration is its service key in the store,
// \Registry\Machine\System\CurrentControlSet\Services\Quenby: LowerCOMM names the radio's port
// (COM3 when absent), whose endpoint is the value Endpoint of Parameters\LowerPorts\COM<n>; the
// port keys Devices\COMM\<n> and Devices\LPT\<n> configure the ports.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "driver/control/c99_dev.h"
#include "driver/host/unanswered_questions.h"
#include "driver/quenby/quenby_options.h"
#include "driver/quenby/quenby_report.h"
#include "driver/serial_driver.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/error_text.h"
#include "platform/nt/io_endpoint_protocol.h"
#include "platform/nt/io_endpoint_server.h"
#include "platform/nt/io_manager.h"
#include "platform/nt/object_name_space.h"
#include "platform/nt/pty_port.h"
#include "platform/registry/store.h"
#include "platform/registry/store_driver_lock.h"
#include "platform/registry/store_location.h"
#include "platform/version/program_version.h"

namespace {

using quenby::Report;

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

// The signals that stop quenby, taken by sigwait, never by a handler: blocked before any thread
// starts, so every thread inherits the mask. SIGHUP is among them: the terminal quenby runs in
// was closed, and that is no reason to leave the socket, the pty links and the device map.
sigset_t BlockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, signal);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "SIGTERM";
  }
}

// Publishes every COM port but the control port as a pty beside the socket.
void PublishPtys(driver::SerialDriver& serialDriver, nt::PtyPublisher& ptys, const std::filesystem::path& folder,
                 const Report& report) {
  for (driver::RFCommDev* device : serialDriver.Devices()) {
    if (device->RFDeviceType() != driver::kSerialPortType || device->UnitNumber() == driver::kControlPortUnit) continue;
    const std::string port = "COM" + std::to_string(device->UnitNumber() + 1);
    if (const std::error_code error = ptys.Publish(port)) {
      report.Say(port + " is not published as a pty: " + error.message());
    } else {
      report.Say(port + " is also the pty " + (folder / port).string());
    }
  }
}

// Starts the capture of the radio's packets when asked for, before the radio opens, so that
// the controller's start-up is in it too. False when the file cannot be written.
bool StartCapture(driver::DriverHost& host, const quenby::QuenbyOptions& options, const Report& report) {
  if (options.capturePath.empty()) return true;
  if (const std::error_code error = host.StartCapture(options.capturePath, options.captureSecrets)) {
    report.Say("the capture file " + options.capturePath + " cannot be written: " + error.message());
    return false;
  }
  report.Say("capturing the radio's packets to " + options.capturePath +
             (options.captureSecrets ? " (with PINs and link keys)" : " (PINs and link keys as zeros)"));
  return true;
}

int Run(const quenby::QuenbyOptions& options, const sigset_t& stopSignals) {
  const Report report(options.verbose);
  const auto say = [&report](const std::string& line) { report.Say(line); };

  // The store must exist: a mistyped folder is refused, never taken for a new, empty store.
  const std::filesystem::path storeFolder =
      options.storeFolder.empty() ? registry::DefaultStoreFolder() : std::filesystem::path(options.storeFolder);
  std::unique_ptr<registry::Store> store;
  std::string why;
  if (registry::Store::Open(storeFolder, registry::OpenMode::ExistingFolder, store, &why) != registry::Status::Success) {
    say(why);
    return 1;
  }
  // One store serves one driver. The lock is taken before anything is written, so a second
  // driver is refused before it could clear the first one's device map.
  registry::DriverLock driverLock;
  if (!driverLock.Acquire(storeFolder, &why)) {
    say(why);
    return 1;
  }
  // A fresh start: the device map and whatever else described the last run goes.
  if (store->ClearVolatileKeys() != registry::Status::Success) {
    say(store->LastFailure());
    return 1;
  }

  nt::Dispatcher dispatcher;
  dispatcher.Start();
  nt::ObjectNameSpace names;
  nt::IoManager io(names);
  int exitCode = 0;
  {
    // The socket is taken first: a quenby that already serves it keeps it, and this one stops
    // before it touches a radio.
    nt::IoEndpointServer endpoint(io, options.socketPath.empty() ? nt::DefaultEndpointSocketPath() : options.socketPath,
                                  &dispatcher.Context());
    endpoint.SetReport(say);
    if (const std::error_code error = endpoint.Start()) {
      say("the I/O endpoint cannot be served: " + endpoint.StartProblem());
      dispatcher.Stop();
      return 1;
    }
    driver::DriverEnvironment environment{dispatcher, *store, names, nt::DefaultClock(), {}, say};
    if (options.verbose) environment.events = say;
    driver::SerialDriver serialDriver(environment);
    driver::UnansweredQuestions questions(serialDriver.Host(), say);
    serialDriver.Host().SetMonitorQuestions(&questions);
    if (!StartCapture(serialDriver.Host(), options, report)) {
      exitCode = 1;
    } else if (const nt::NTSTATUS status = serialDriver.DriverEntry(); !nt::NT_SUCCESS(status)) {
      say("the driver did not load (" + nt::DescribeNtStatus(status) + ")");
      exitCode = 1;
    } else {
      say("serving the ports on " + endpoint.SocketPath());
      // Each COM port is a pty too, beside the socket, for ordinary serial programs.
      const std::filesystem::path folder = std::filesystem::path(endpoint.SocketPath()).parent_path();
      nt::PtyPublisher ptys(io, folder, say);
      PublishPtys(serialDriver, ptys, folder, report);
      say("loaded; running until SIGTERM, SIGINT or SIGHUP");
      int signal = 0;
      sigwait(&stopSignals, &signal);
      say(std::string("stopping (") + SignalName(signal) + ")");
      // Programs' handles are closed first: their ports close their connections.
      ptys.Stop();
      endpoint.Stop();
      serialDriver.DriverObject().Unload();
      say("unloaded");
    }
    endpoint.Stop();  // after a load that failed: nothing was served, but the socket goes
    serialDriver.Host().StopCapture();
    serialDriver.Host().SetMonitorQuestions(nullptr);
  }
  dispatcher.Stop();
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  quenby::QuenbyOptions options;
  std::string problem;
  switch (quenby::ParseCommandLine(argc, argv, options, problem)) {
    case quenby::CommandLine::ShowHelp: std::fputs(quenby::kUsage, stdout); return 0;
    case quenby::CommandLine::ShowVersion: std::puts(version::VersionLine("quenby").c_str()); return 0;
    case quenby::CommandLine::Wrong: std::fprintf(stderr, "quenby: %s\n%s", problem.c_str(), quenby::kUsage); return 2;
    case quenby::CommandLine::Run: break;
  }
  KeepFreedMemoryForTheNextRequest();
  const sigset_t stopSignals = BlockStopSignals();
  // Nothing is meant to throw; should something still do, it is reported, not an abort.
  try {
    return Run(options, stopSignals);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quenby: stopped by an unexpected error: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "quenby: stopped by an unexpected error\n");
  }
  return 1;
}
