// Feeds ACL packet data (the ACL header stripped) to the L2CAP reassembly of one channel, and
// reads every completed payload as a signalling frame: its commands, and the options of every
// Configuration Request among them. Checks that nothing leaks and that every payload is as long
// as its frame announced.
//
// Input:
//   octets 0-1      the channel's receive limit (little-endian)
//   then records    kind (bit 0: start packet; bit 1: allocations fail from now on, until the
//                   next record), length n, n octets (fewer when the input ends first)
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/support/fuzz_host.h"
#include "stack/core/stack_buffer.h"
#include "stack/l2cap/l2cap_fragments.h"
#include "stack/l2cap/l2cap_signalling_codec.h"

namespace {

constexpr std::uint8_t kStart = 0x01;
constexpr std::uint8_t kFailAllocations = 0x02;
constexpr unsigned kAclHeader = 5;

// Reads the payload as the signalling channel would.
void ReadAsSignalling(const TStackBuffer* payload) {
  TByteReader frame(TlBufData(payload), payload->length);
  TCommand command{};
  while (L2NextCommand(frame, &command)) {
    if (command.code != kL2ConfigurationRequest || command.length < 4) continue;
    TConfigOptions options;
    if (L2ParseConfigOptions(command.data + 4, static_cast<u16>(command.length - 4), &options) &&
        options.unknownLength > sizeof options.unknown) {
      std::abort();  // the list of unknown options ran past its room
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const u16 receiveLimit = static_cast<u16>(data[0] | data[1] << 8);
  std::size_t pos = 2;

  FuzzHost host;
  host.Start();
  host.CompleteWrites();
  TL2Reassembly reassembly;
  while (pos + 2 <= size) {
    const std::uint8_t kind = data[pos];
    std::size_t length = data[pos + 1];
    pos += 2;
    if (length > size - pos) length = size - pos;
    host.failAllocationsAfter = (kind & kFailAllocations) != 0 ? 0 : -1;
    host.Enter([&] {
      // Exactly what the packet holds, as the lower transport allocates it.
      const unsigned start = kStartReceivedAcl + kAclHeader;
      TStackBuffer* fragment = TlAllocBuf(start + static_cast<unsigned>(length), start, static_cast<unsigned>(length));
      if (fragment == nullptr) return;
      if (length != 0) std::memcpy(TlBufData(fragment), data + pos, length);
      const u16 announced = length >= 2 ? static_cast<u16>(data[pos] | data[pos + 1] << 8) : 0;
      TStackBuffer* payload = (kind & kStart) != 0 ? L2ReassembleStart(reassembly, fragment, receiveLimit)
                                                   : L2ReassembleContinuation(reassembly, fragment);
      if (payload == nullptr) return;
      // A frame complete in its start packet has exactly the announced length.
      if ((kind & kStart) != 0 && payload->length != announced) std::abort();
      if (payload->length > receiveLimit) std::abort();
      ReadAsSignalling(payload);
      TlFreeBuf(payload);
    });
    pos += length;
  }
  host.failAllocationsAfter = -1;
  host.Enter([&] { L2ReassemblyAbort(reassembly); });
  host.Shutdown();
  if (host.LiveAllocations() != 0) std::abort();  // the reassembly leaked
  return 0;
}
