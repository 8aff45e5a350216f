// Feeds ACL packets, start and continuation of any length, to a started stack with one open
// channel, through L2CAP_IncomingPacket: the whole receive path of a channel, from the link's
// packet routing to the payload its user gets. Start packets go to the open channel, to a
// channel id nobody uses, to the signalling channel or to any id the input names.
//
// Checks, besides what the fuzz controller checks on every packet the stack writes:
//   - no payload is longer than the channel's receive MTU, and each has the length its frame
//     announced;
//   - a payload is exactly the frame that the link's last start packet began: the octets that
//     start packet carried after the L2CAP header, then those of the continuation packets since,
//     cut at the announced length; and a frame is delivered once at most;
//   - nothing leaks when the stack is shut down.
//
// Input:
//   octets 0-1      the receive MTU the channel's registration asks for (little-endian); a
//                   value the stack refuses leaves the default
//   then records    kind octet:
//                     bit 0     a start packet (else a continuation packet)
//                     bits 1-2  a start packet's channel id: the open channel, an unused id,
//                               the signalling channel, or the next 2 octets (little-endian)
//                     bit 3     a start packet is cut to its first (length mod 4) octets, too
//                               short for the L2CAP header
//                     bit 4     allocations fail while the packet is handled (the packet's
//                               own buffer excepted)
//                   start packet:   announced length (2), n (2), n octets
//                   continuation:   n (2), n octets
//                   (n is taken modulo 1022: the lower transport never hands on a longer
//                   packet; fewer octets when the input ends first)
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/l2cap_fuzz_stack.h"
#include "stack/l2cap/l2cap.h"

namespace {

constexpr std::uint8_t kStart = 0x01;
constexpr int kChannelShift = 1;
constexpr std::uint8_t kCutShort = 0x08;
constexpr std::uint8_t kFailAllocations = 0x10;
constexpr u16 kRemoteCid = 0x0070;
constexpr u16 kUnusedCid = 0x0077;
constexpr std::size_t kLargestAclData = 1021;

// The frame the link's last start packet began, as far as it has arrived: what a payload for
// the channel must be.
struct ExpectedFrame {
  bool forChannel = false;  // the last start packet was whole and went to the open channel
  bool delivered = false;
  u16 announced = 0;
  std::vector<u8> octets;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  FuzzInput in(data, size);
  const u16 receiveMtu = in.Le16();

  L2capFuzzStack stack;
  if (!stack.Start(receiveMtu)) FuzzFinding("the stack did not start with its link");
  const u16 lcid = stack.OpenChannelFromRemote(kRemoteCid);
  if (lcid == 0) FuzzFinding("the channel did not open");

  ExpectedFrame expected;
  stack.onPayload = [&](u16 channel, const u8* payload, u16 length) {
    if (channel != lcid || !expected.forChannel || expected.delivered || length != expected.announced ||
        expected.octets.size() < length || !std::equal(payload, payload + length, expected.octets.begin())) {
      FuzzFinding("a payload that is not the frame the link's last start packet began");
    }
    expected.delivered = true;
  };

  while (in.More()) {
    const std::uint8_t kind = in.Octet();
    std::vector<u8> packet;
    const bool start = (kind & kStart) != 0;
    if (start) {
      u16 cid = lcid;
      switch ((kind >> kChannelShift) & 0x03) {
        case 1: cid = kUnusedCid; break;
        case 2: cid = kL2SignallingChannel; break;
        case 3: cid = in.Le16(); break;
        default: break;
      }
      const u16 announced = in.Le16();
      const std::vector<u8> carried = in.Octets(in.Le16() % (kLargestAclData + 1));
      packet.resize(kL2capHeaderLength);
      WriteLE16(packet.data(), announced);
      WriteLE16(packet.data() + 2, cid);
      packet.insert(packet.end(), carried.begin(), carried.end());
      if ((kind & kCutShort) != 0) packet.resize(packet.size() % kL2capHeaderLength);
      packet.resize(std::min(packet.size(), kLargestAclData));
      expected = ExpectedFrame{};
      expected.forChannel = cid == lcid && packet.size() >= kL2capHeaderLength;
      expected.announced = announced;
      expected.octets.assign(packet.begin() + std::min<std::size_t>(packet.size(), kL2capHeaderLength), packet.end());
    } else {
      packet = in.Octets(in.Le16() % (kLargestAclData + 1));
      expected.octets.insert(expected.octets.end(), packet.begin(), packet.end());
    }
    // The packet's own buffer is allocated first, and never fails.
    stack.host.failAllocationsAfter = (kind & kFailAllocations) != 0 ? 1 : -1;
    stack.controller.DeliverAcl(start, packet.data(), packet.size());
    stack.host.failAllocationsAfter = -1;
  }
  stack.Finish();
  return 0;
}
