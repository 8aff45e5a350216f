// The reader half of the lower transport: cuts the byte stream from the controller into HCI
// events and ACL packets. Each completed read is handled in one call, which ends by arming the
// next read; a packet's octets go straight into its own buffer once its header is known.
#include <algorithm>
#include <cstring>

#include "stack/core/host_interface.h"
#include "stack/core/stack_frame.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/hci_events.h"
#include "stack/hci/lower_transport.h"
#include "stack/l2cap/l2cap.h"
#include "stack/stack_instance.h"

namespace {

// Buffer room behind each received packet's data: the allocation is start + length octets.
constexpr unsigned kEventAllocExtra = kStartReceivedEvent + kLtEventHeaderOctets;  // 13
constexpr unsigned kAclAllocExtra = kStartReceivedAcl + kLtAclHeaderOctets;        // 11

// Controllers announce their ACL buffer size, but one that announces less than the largest
// baseband payload may still hand us packets that size, so we take at least that much.
constexpr unsigned kLeastAclDataBound = 1021;
// The data length plus the 5 header octets must fit the buffer's u16 length, and plus the
// header room the allocation size: this is the most the reader can ever take.
constexpr unsigned kMostAclDataBound = 0xFFFF - kAclAllocExtra;

// Back to waiting for the first header octets of the next packet.
void ExpectNextHeader(TLowerTransportState& lt) {
  lt.OriBuf = nullptr;
  lt.Buf = lt.ReadBuffer;
  lt.ToRead = kLtFirstHeaderOctets;
  lt.State = kReaderHeader;
}

// What the last completed read delivered; a host that claims more than was asked for is held
// to the count, so the reader's counters cannot wrap.
u16 TakeRead(u16 count, u8* destination) { return std::min(LsRead(count, destination), count); }

u16 DiscardChunk(const TLowerTransportState& lt) {
  return static_cast<u16>(std::min<unsigned>(lt.ToRead, sizeof lt.DiscardBuffer));
}

// Skips the next `octets` octets of the stream without keeping them: the packet they belong to
// is not delivered, but the stream stays in step.
void StartDiscard(TLowerTransportState& lt, u16 octets) {
  lt.OriBuf = nullptr;
  lt.State = kReaderDiscard;
  lt.ToRead = octets;
  lt.Buf = lt.DiscardBuffer;
}

// A packet buffer for `dataOctets` more octets behind `headerOctets` already in ReadBuffer.
// Without memory the packet's octets are discarded instead (TlAllocBuf has told the host).
void StartPacket(TLowerTransportState& lt, TReaderState state, u16 dataOctets, u16 start,
                 u16 headerOctets, unsigned allocExtra) {
  lt.ToRead = dataOctets;
  lt.OriBuf = TlAllocBuf(dataOctets + allocExtra, start, dataOctets + headerOctets);
  if (lt.OriBuf == nullptr) {
    StartDiscard(lt, dataOctets);
    return;
  }
  u8* data = TlBufData(lt.OriBuf);
  std::memcpy(data, lt.ReadBuffer, headerOctets);
  lt.Buf = data + headerOctets;
  lt.State = state;
}

void Deliver(TStackBuffer* packet, bool event) {
  const TLtPacketSinks& sinks = Lt().Sinks;
  if (event) {
    (sinks.Event != nullptr ? sinks.Event : InterpretHCIEvent)(packet);
  } else {
    (sinks.Acl != nullptr ? sinks.Acl : L2CAP_IncomingPacket)(packet);
  }
}

}  // namespace

void StartLTL() {
  TLowerTransportState& lt = Lt();
  lt.LtStopped = false;
  lt.LtBM2BTVirgin = true;
  LsNeedToRead(kLtFirstHeaderOctets, lt.ReadBuffer);
}

void LtSetPacketSinks(const TLtPacketSinks* sinks) {
  Lt().Sinks = sinks != nullptr ? *sinks : TLtPacketSinks{};
}

u16 LtMaxAclDataLength() {
  unsigned bound = std::max<unsigned>(TellACLBufferSize(), kLeastAclDataBound);
  return static_cast<u16>(std::min(bound, kMostAclDataBound));
}

void LtReadDataAvailable() {
  TLowerTransportState& lt = Lt();

  if (lt.LtBM2BTVirgin) {
    // First read since the transport was started: begin with a fresh header.
    lt.LtBM2BTVirgin = false;
    TlFreeBuf(lt.OriBuf);  // a packet cut off by a restart (none in normal operation)
    ExpectNextHeader(lt);
    // A fresh start forgets a hold on the writer. Merely clearing the flag would leave a held
    // packet waiting for a write completion that never comes, so the writer looks at its head
    // again: it writes it, or holds it anew while the controller still has no buffer.
    if (lt.ACLFullHold) LtACLBuffersFreed();
  }

  // Header phase: runs until a packet buffer exists or a read has been armed.
  bool armed = false;
  while (lt.OriBuf == nullptr && !armed) {
    switch (lt.State) {
      case kReaderHeader: {
        u16 n = TakeRead(lt.ToRead, lt.Buf);
        lt.Buf += n;
        lt.ToRead = static_cast<u16>(lt.ToRead - n);
        // The host is closing the port: reading ends here and no further read is armed (it
        // goes on only when the octets just read equal the number still wanted).
        if (lt.LtStopped && n != lt.ToRead) return;
        if (lt.ToRead > 0) {
          LsNeedToRead(lt.ToRead, lt.Buf);
          armed = true;
          break;
        }
        lt.State = kReaderIndicator;
        break;
      }
      case kReaderIndicator:
        switch (lt.ReadBuffer[0]) {
          case kIndicatorEvent:
            // ReadBuffer holds the whole event header; the parameter length is one octet, so
            // any value is acceptable.
            StartPacket(lt, kReaderEvent, lt.ReadBuffer[2], kStartReceivedEvent, kLtEventHeaderOctets,
                        kEventAllocExtra);
            break;
          case kIndicatorAcl:
            lt.Buf = lt.ReadBuffer + kLtFirstHeaderOctets;
            lt.ToRead = kLtAclHeaderOctets - kLtFirstHeaderOctets;
            lt.State = kReaderAcl;
            break;
          default:
            lt.State = kReaderResync;
            break;
        }
        break;
      case kReaderAcl: {
        u16 n = TakeRead(lt.ToRead, lt.Buf);
        lt.Buf += n;
        lt.ToRead = static_cast<u16>(lt.ToRead - n);
        if (lt.ToRead > 0) {
          LsNeedToRead(lt.ToRead, lt.Buf);
          armed = true;
          break;
        }
        // The data length comes from the controller: a packet longer than we ever accept is
        // skipped whole, so that its data is not taken for the next packet's header.
        u16 dataLength = ReadLE16(lt.ReadBuffer + 3);
        if (dataLength > LtMaxAclDataLength()) {
          StartDiscard(lt, dataLength);
        } else {
          StartPacket(lt, kReaderAcl, dataLength, kStartReceivedAcl, kLtAclHeaderOctets, kAclAllocExtra);
        }
        break;
      }
      case kReaderResync:
        // Not an indicator: drop the first octet and try the next one in its place.
        lt.ReadBuffer[0] = lt.ReadBuffer[1];
        lt.ReadBuffer[1] = lt.ReadBuffer[2];
        lt.ToRead = 1;
        lt.Buf = lt.ReadBuffer + 2;
        lt.State = kReaderHeader;
        break;
      case kReaderDiscard: {
        u16 n = TakeRead(DiscardChunk(lt), lt.DiscardBuffer);
        lt.ToRead = static_cast<u16>(lt.ToRead - n);
        if (lt.ToRead > 0) {
          LsNeedToRead(DiscardChunk(lt), lt.DiscardBuffer);
        } else {
          ExpectNextHeader(lt);
          LsNeedToRead(lt.ToRead, lt.Buf);
        }
        armed = true;
        break;
      }
      default:
        // Not a state the reader ever sets; start over on a fresh header.
        ExpectNextHeader(lt);
        break;
    }
  }
  if (armed) return;

  // Payload phase: the packet buffer exists and is being filled.
  u16 n = TakeRead(lt.ToRead, lt.Buf);
  lt.ToRead = static_cast<u16>(lt.ToRead - n);
  lt.Buf += n;
  if (lt.ToRead > 0) {
    LsNeedToRead(lt.ToRead, lt.Buf);
    return;
  }
  TStackBuffer* packet = lt.OriBuf;
  bool event = lt.State == kReaderEvent;
  ExpectNextHeader(lt);
  Deliver(packet, event);
  // A receiver that restarted the transport has armed the first read itself.
  if (!lt.LtBM2BTVirgin) LsNeedToRead(lt.ToRead, lt.Buf);
}
