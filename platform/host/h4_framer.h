// Cuts one direction of the serial line's byte stream back into whole HCI packets for the
// packet capture. The line carries each packet behind its indicator octet: the stack writes one
// packet per LsWrite, but a write may complete in parts, and the reader fetches a header and its
// payload in separate reads — so the octets are collected here until a packet is complete.
//
// Lengths come from the packet headers:
//   0x01 command  4-octet header (indicator, opcode, parameter length u8 at [3])
//   0x02 ACL data 5-octet header (indicator, handle and flags, data length u16 LE at [3..4])
//   0x04 event    3-octet header (indicator, event code, parameter length u8 at [2])
// An octet that starts no packet (line noise, a stream joined in the middle) is skipped, as the
// stack's own reader skips it.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "stack/core/bt_types.h"

namespace host {

class H4Framer {
 public:
  // Receives each complete packet, indicator octet first. It may change the octets (the capture
  // wipes secrets in place); the framer reuses the vector afterwards.
  using PacketSink = std::function<void(std::vector<u8>& packet)>;

  explicit H4Framer(PacketSink sink) : sink_(std::move(sink)) {}

  // Takes the next `count` octets of the stream; hands every packet they complete to the sink.
  void Feed(const u8* octets, std::size_t count);
  // Forgets a packet begun (the line was reopened: what follows starts afresh).
  void Clear() { packet_.clear(); }

 private:
  // How many octets the packet collected so far needs in all: its header's size until the
  // header is complete, then header plus payload.
  std::size_t Wanted() const;

  PacketSink sink_;
  std::vector<u8> packet_;  // the packet being collected, empty between packets
};

}  // namespace host
