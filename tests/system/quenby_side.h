// One side of a system test: a quenby process on a store of its own in <folder>/store, serving
// its ports on <folder>/io (COM5 also as the pty <folder>/COM5), its report kept in
// <folder>/quenby.err.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/file_io.h"
#include "tests/system/program_process.h"

namespace system_test {

inline constexpr unsigned kPortUnit = 4;  // COM5
inline constexpr std::uint8_t kPortChannel = 1;

// The quenby program, reached through a descriptor opened at start-up (program_process.h).
const std::string& QuenbyProgram();

class QuenbySide {
 public:
  explicit QuenbySide(std::filesystem::path folder);
  QuenbySide(const QuenbySide&) = delete;
  QuenbySide& operator=(const QuenbySide&) = delete;

  // The radio on the emulator, the control port COM99, and COM5 for the serial port service on
  // channel 1: a server port, or with `peer` (its address as displayed) a client port of that
  // device.
  void Configure(const std::vector<std::uint8_t>& peer);
  // Starts quenby with `extra` arguments and waits until it has loaded and serves its ports.
  void Start(const std::vector<std::string>& extra = {});
  // Starts quenby and returns without waiting for anything.
  bool Launch(const std::vector<std::string>& extra = {});
  // Waits until the report holds `text`, or the bound passed; false then.
  bool AwaitReport(const std::string& text, std::chrono::milliseconds bound) const;

  std::string Report() const;
  // The controller's address from the report's last "controller 00-AA-01-00-00-42" (the radio
  // opened last), as displayed (most significant octet first); empty when the report does not
  // give it.
  std::vector<std::uint8_t> Address() const;
  // Opens a port through the Win32 layer (overlapped).
  win32::HANDLE OpenPort(const std::string& name = "COM5") const;

  ProgramProcess& Process() { return process_; }
  const std::filesystem::path& Folder() const { return folder_; }
  std::string StoreFolder() const { return (folder_ / "store").string(); }
  std::string Socket() const { return (folder_ / "io").string(); }
  std::string Pty() const { return (folder_ / "COM5").string(); }

 private:
  std::filesystem::path folder_;
  ProgramProcess process_;
};

}  // namespace system_test
