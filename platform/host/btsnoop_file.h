// A capture file in the btsnoop format, HCI UART variant, as btmon -r and other packet viewers
// read it. All numbers are big-endian.
//   file header  "btsnoop\0", version u32 = 1, datalink u32 = 1002 (HCI UART: each packet
//                keeps its indicator octet)
//   each record  original length u32, included length u32, flags u32, cumulative drops u32,
//                timestamp u64 (microseconds since midnight, 1 January of the year 0), then the
//                packet, indicator octet first
// Flags: bit 0 is the direction (0 sent by the host, 1 received by the host), bit 1 the kind
// (1 command or event, 0 data).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <system_error>

#include "stack/core/bt_types.h"

namespace host {

enum class PacketDirection { Sent, Received };  // as the host sees it

class BtsnoopFile {
 public:
  BtsnoopFile() = default;
  ~BtsnoopFile() { Close(); }
  BtsnoopFile(const BtsnoopFile&) = delete;
  BtsnoopFile& operator=(const BtsnoopFile&) = delete;

  // Creates the file at `path`, or empties one that is there, leaves it readable and writable
  // by its owner only (a capture shows addresses and names, and may be asked to keep secrets),
  // and writes the file header.
  std::error_code Open(const std::string& path);
  bool IsOpen() const { return file_ != nullptr; }

  // Appends one whole packet, indicator octet first. A failed write is remembered and reported
  // by Close; later records are still tried.
  void Append(const u8* packet, std::size_t length, PacketDirection direction,
              std::chrono::system_clock::time_point when);

  // Writes out what is buffered and closes the file. Returns the first error met since Open.
  std::error_code Close();

 private:
  void Put(const void* octets, std::size_t count);

  std::FILE* file_ = nullptr;
  std::error_code error_;
};

}  // namespace host
