// Fragmentation of outgoing L2CAP frames into ACL packets, and reassembly of incoming ones.
#include "stack/l2cap/l2cap_fragments.h"

#include <algorithm>
#include <cstring>

#include "stack/core/byte_reader.h"
#include "stack/core/host_interface.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/lower_transport.h"

namespace {

// Header room of a received payload buffer: the buffer header only.
constexpr u16 kReassemblyStart = kStartL2capPayload;

void WriteL2capHeader(TStackBuffer* buffer, u16 payloadLength, u16 dcid) {
  u8* header = TlBufData(buffer);
  WriteLE16(header, payloadLength);
  WriteLE16(header + 2, dcid);
}

int PieceCount(u16 total, u16 fragmentSize) { return (total + fragmentSize - 1) / fragmentSize; }

// Sends the frame in `buffer` (L2CAP header included) as pieces of `fragmentSize` octets. All
// pieces are allocated before the first is sent, so a lack of memory sends nothing.
bool SendPieces(TStackBuffer* buffer, u16 handle, u16 cookie, u16 fragmentSize) {
  const u16 total = buffer->length;
  const int count = PieceCount(total, fragmentSize);
  auto** pieces = static_cast<TStackBuffer**>(HsAllocMem(sizeof(TStackBuffer*) * static_cast<std::size_t>(count)));
  if (pieces == nullptr) return false;
  bool allocated = true;
  for (int i = 0; i < count && allocated; ++i) {
    const u16 offset = static_cast<u16>(i * fragmentSize);
    const u16 size = static_cast<u16>(std::min<int>(fragmentSize, total - offset));
    pieces[i] = TlAllocBuf(size + kStartL2capFragment, kStartL2capFragment, size);
    if (pieces[i] == nullptr) {
      for (int j = 0; j < i; ++j) TlFreeBuf(pieces[j]);
      allocated = false;
    } else {
      std::memcpy(TlBufData(pieces[i]), TlBufData(buffer) + offset, size);
    }
  }
  if (allocated) {
    // Only the last piece tells the sender that its buffer has been written.
    pieces[count - 1]->tag = buffer->tag;
    TlFreeBuf(buffer);
    for (int i = 0; i < count; ++i) {
      HCI_DataPacket(pieces[i], handle, i == 0 ? kAclFlagsFirst : kAclFlagsContinuation, cookie);
    }
  }
  HsFreeMem(pieces);
  return allocated;
}

// Appends up to what the frame still lacks from `octets` to the payload in progress; returns
// the payload when it is complete.
TStackBuffer* Append(TL2Reassembly& reassembly, const u8* octets, u16 count) {
  const u16 take = std::min<u16>(count, static_cast<u16>(reassembly.expected - reassembly.filled));
  std::memcpy(TlBufData(reassembly.buffer) + reassembly.filled, octets, take);
  reassembly.filled = static_cast<u16>(reassembly.filled + take);
  if (reassembly.filled < reassembly.expected) return nullptr;
  TStackBuffer* payload = reassembly.buffer;
  reassembly = TL2Reassembly{};
  return payload;
}

}  // namespace

bool L2SendFrame(TStackBuffer* buffer, u16 handle, u16 dcid, u16 cookie, u16 fragmentSize) {
  if (buffer == nullptr || fragmentSize == 0) return false;
  // The L2CAP and ACL headers go into the room in front of the payload.
  if (buffer->start < sizeof(TStackBuffer) + kL2capWriteHeaderRoom) return false;
  const u16 payloadLength = buffer->length;
  if (payloadLength > 0xFFFF - kL2capHeaderLength) return false;
  // The whole frame must find room in the out queue: a frame cut short would corrupt the
  // channel's stream at the peer.
  // (Once queued, only a lack of memory for a queue member can still lose a packet; the
  // transport reports it.)
  if (!LtAclRoomFor(PieceCount(static_cast<u16>(payloadLength + kL2capHeaderLength), fragmentSize))) return false;
  TlAdjBufStart(buffer, -static_cast<s32>(kL2capHeaderLength));
  WriteL2capHeader(buffer, payloadLength, dcid);
  // The packet carries the L2CAP header too: it fits when header and payload do.
  if (buffer->length <= fragmentSize) {
    HCI_DataPacket(buffer, handle, kAclFlagsFirst, cookie);
    return true;
  }
  if (SendPieces(buffer, handle, cookie, fragmentSize)) return true;
  TlAdjBufStart(buffer, kL2capHeaderLength);  // the caller gets its buffer back as it was
  return false;
}

TStackBuffer* L2ReassembleStart(TL2Reassembly& reassembly, TStackBuffer* fragment, u16 receiveLimit) {
  // A new frame begins: whatever was still being joined cannot be completed any more.
  L2ReassemblyAbort(reassembly);
  TByteReader header(TlBufData(fragment), fragment->length);
  const u16 payloadLength = header.U16();
  header.U16();  // channel id: the caller has routed the packet already
  // The frame must announce no more than the channel takes.
  if (!header.ok || payloadLength > receiveLimit) {
    TlFreeBuf(fragment);
    return nullptr;
  }
  // The frame is as long as it says: octets the packet carries beyond it are dropped.
  const u16 carried = static_cast<u16>(std::min<std::size_t>(header.Remaining(), payloadLength));
  if (carried == payloadLength) {
    // The whole frame in one packet: delivered in its own buffer, without copying.
    TlAdjBufStart(fragment, kL2capHeaderLength);
    fragment->length = payloadLength;
    return fragment;
  }
  TStackBuffer* payload = TlAllocBuf(payloadLength + kReassemblyStart, kReassemblyStart, payloadLength);
  if (payload == nullptr) {
    TlFreeBuf(fragment);
    return nullptr;
  }
  reassembly.buffer = payload;
  reassembly.filled = 0;
  reassembly.expected = payloadLength;
  TStackBuffer* complete = Append(reassembly, TlBufData(fragment) + kL2capHeaderLength, carried);
  TlFreeBuf(fragment);
  return complete;
}

TStackBuffer* L2ReassembleContinuation(TL2Reassembly& reassembly, TStackBuffer* fragment) {
  TStackBuffer* complete = nullptr;
  if (reassembly.buffer != nullptr) complete = Append(reassembly, TlBufData(fragment), fragment->length);
  TlFreeBuf(fragment);
  return complete;
}

void L2ReassemblyAbort(TL2Reassembly& reassembly) {
  TlFreeBuf(reassembly.buffer);
  reassembly = TL2Reassembly{};
}
