// The packet capture of one stack host: every HCI packet that crosses its lower serial port, in
// both directions, written to a btsnoop file (btsnoop_file.h) that btmon -r and other packet
// viewers read. The octets of each direction are framed back into whole packets (h4_framer.h);
// PIN and link key octets are zeroed before a packet is written (capture_secrets.h) unless the
// capture was asked to keep them.
//
// Turning it on for every stack a test or the demonstration starts: set QUENBY_CAPTURE to a
// folder. Each observed stack (driver/demo/observed_stack.h) then captures into
// <folder>/<name>.btsnoop as it connects; the emulator tests name their stacks after the test
// and the stack ("StackToStackTest.RemoteNameIsTheNameTheOtherStackSet-Quenby_A.btsnoop"). The
// emulator tests run with a /tmp of their own that vanishes with them, so the folder must lie
// outside /tmp.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/host/btsnoop_file.h"
#include "platform/host/h4_framer.h"

namespace host {

inline constexpr const char* kCaptureFolderVariable = "QUENBY_CAPTURE";

class PacketCapture {
 public:
  // Opens a capture into `path`; null with `error` set when the file cannot be made.
  // `includeSecrets` keeps PIN and link key octets, which are otherwise written as zeros.
  static std::unique_ptr<PacketCapture> Open(const std::string& path, bool includeSecrets,
                                             std::error_code& error);

  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  // The next octets the host wrote to the line, or read from it, however they were cut up.
  void Sent(const u8* octets, std::size_t count) { sent_.Feed(octets, count); }
  void Received(const u8* octets, std::size_t count) { received_.Feed(octets, count); }
  // The line was opened afresh: packets begun on the old one are dropped.
  void LineRestarted();

  // Writes out what is buffered and closes the file; the first write error met, if any.
  std::error_code Close() { return file_.Close(); }

 private:
  explicit PacketCapture(bool includeSecrets);
  void Record(std::vector<u8>& packet, PacketDirection direction);

  BtsnoopFile file_;
  bool includeSecrets_;
  H4Framer sent_;
  H4Framer received_;
};

// The file a stack called `name` captures to when QUENBY_CAPTURE names a folder:
// <folder>/<name>.btsnoop, each character of `name` other than a letter, a digit, '.', '-' or
// '_' replaced by '_'. The folder is made when it is missing. Empty when the variable is unset
// or empty.
std::string CaptureFileFromEnvironment(const std::string& name);

}  // namespace host
