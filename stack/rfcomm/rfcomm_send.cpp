// Frames out: the header and FCS go around the information field inside the buffer, a credit
// octet rides on every UIH frame of a credit-flow link, and the frame is handed to L2CAP.
// Credits are booked only once L2CAP has taken the frame: a refused frame stays with the
// caller exactly as it was, and neither side's credit count moves.
#include "stack/core/stack_frame.h"
#include "stack/l2cap/l2cap.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "stack/stack_instance.h"

namespace {

constexpr u32 kMaxCreditGrant = 0xFF;  // one credit octet

// Octets behind the information field that an empty frame buffer keeps for the FCS and spare.
TStackBuffer* EmptyFrameBuffer() { return TlAllocBuf(kRfEmptyFrameSize, kStartRfcommFrame, 0); }

// Puts the buffer back as the caller gave it: the header and FCS written around its data go.
void UndoFrame(TStackBuffer* buffer, u8 header, u16 informationLength) {
  TlAdjBufStart(buffer, header);
  buffer->length = informationLength;
}

}  // namespace

bool SendFrame(_TRfSM* mux, u8 dlci, u8 cr, TFrameType type, u8 pf, TStackBuffer* buffer) {
  if (dlci != 0 && mux != nullptr && mux->mayTransmit == 0 && type == kFrameUIH) {
    TlSetLastError(kRfErrorAggregateFlowOff);
    return false;
  }
  const bool ownBuffer = buffer == nullptr;
  // Without a channel nothing can go out; DM is the only frame that could be meant for one.
  if (mux == nullptr || mux->lcid == 0) return false;
  if (ownBuffer) {
    buffer = EmptyFrameBuffer();
    if (buffer == nullptr) return false;
  }
  if (type == kFrameUIH) cr = mux->initiator;

  _TDLCI* link = type == kFrameUIH ? FindDLCI(mux, dlci) : nullptr;
  const bool withCredits = link != nullptr && dlci != 0 && link->creditFlow != 0;
  u32 grant = 0;
  if (withCredits) {
    grant = link->rxWindow > link->rxCreditsOut ? link->rxWindow - link->rxCreditsOut : 0;
    if (grant > kMaxCreditGrant) grant = kMaxCreditGrant;
  }
  const u16 informationLength = buffer->length;
  if (!RfWriteFrame(buffer, dlci, cr, type, pf, withCredits ? static_cast<s32>(grant) : kRfNoCredits)) {
    if (ownBuffer) TlFreeBuf(buffer);
    return false;
  }
  const u8 header = RfHeaderLength(informationLength, withCredits);
  if (!L2CA_WriteData(mux->lcid, buffer)) {
    if (ownBuffer) {
      TlFreeBuf(buffer);
    } else {
      UndoFrame(buffer, header, informationLength);
    }
    return false;
  }
  if (withCredits) {
    link->rxCreditsOut = static_cast<u16>(link->rxCreditsOut + grant);
    if (informationLength != 0 && link->txCredits > 0) {
      --link->txCredits;
      if (link->txCredits == 0) link->callbacks->Suspend(link->port, true);
    }
  }
  return true;
}

bool SendCommandFrame(_TRfSM* mux, u8 dlci, TFrameType type, u8 pf, TStackBuffer* buffer) {
  return SendFrame(mux, dlci, mux != nullptr ? mux->initiator : 0, type, pf, buffer);
}

bool SendResponseFrame(_TRfSM* mux, u8 dlci, TFrameType type, u8 pf, TStackBuffer* buffer) {
  return SendFrame(mux, dlci, mux != nullptr && mux->initiator == 0 ? 1 : 0, type, pf, buffer);
}

// A delayed frame: the timer carries the record and the frame type; P/F in value2.
void SendCommandFrameDelayed(u32 milliseconds, _TDLCI* link, TFrameType type, u8 pf) {
  u32 seconds = (milliseconds + 999) / 1000;
  if (seconds == 0) seconds = 1;
  if (TTimerHandleStruct* t = NewTimer(&link->delayedCommands, seconds)) {
    t->ptr = link;
    t->value = type;
    t->value2 = pf;
  }
}

void RfStartDelayedCommand(TTimerHandleStruct* element) {
  auto* link = static_cast<_TDLCI*>(element->ptr);
  // The answer to a held-back DISC is awaited like any other.
  if (element->value == kFrameDISC) RfStartAckTimer(link->mux);
  SendCommandFrame(link->mux, link->dlci, static_cast<TFrameType>(element->value), static_cast<u8>(element->value2),
                   nullptr);
}
