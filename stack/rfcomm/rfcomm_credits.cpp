// The data path of a data link. With credit flow each side may send only as many frames as the
// other has granted: a received frame takes one place of this side's window until the user has
// consumed it, and credits go back once half the window is free again. Counts saturate instead
// of wrapping, and a frame that arrives without a credit outstanding is dropped, so a remote
// that ignores the credits cannot make this side hold more than its window.
#include <algorithm>

#include "stack/core/stack_frame.h"
#include "stack/rfcomm/rfcomm_commands.h"
#include "stack/stack_instance.h"

namespace {

constexpr u16 kTxCreditsCeiling = 0xFFFF;
// A frame without information that carries only credits: its buffer and header room.
constexpr unsigned kEmptyDataSize = 22;

bool SendEmptyData(_TDLCI* link) {
  TStackBuffer* buffer = TlAllocBuf(kEmptyDataSize, kStartRfcommFrame, 0);
  if (buffer == nullptr) return false;
  if (SendCommandFrame(link->mux, link->dlci, kFrameUIH, 0, buffer)) return true;
  TlFreeBuf(buffer);
  return false;
}

}  // namespace

bool MaySendCredits(_TDLCI* link) {
  if (link->creditFlow == 0 || link->rxWindow == 0 || link->rxCreditsOut > link->rxWindow / 2) return false;
  return SendEmptyData(link);
}

void RfIncreaseCredits(_TDLCI* link) {
  if (link == nullptr || link->creditFlow == 0) return;
  link->rxWindow = std::min<u16>(static_cast<u16>(link->rxWindow + 1), kRfMaxWindow);
  MaySendCredits(link);
}

void ReceiveLinkData(_TDLCI* link, const TRfFrame& frame, TStackBuffer* buffer) {
  if (link->creditFlow != 0 && frame.hasCredits != 0 && frame.credits != 0) {
    link->txCredits = static_cast<u16>(std::min<u32>(u32{link->txCredits} + frame.credits, kTxCreditsCeiling));
    link->callbacks->Suspend(link->port, false);
  }
  if (frame.informationLength == 0) {
    TlFreeBuf(buffer);
    return;
  }
  if (link->creditFlow != 0) {
    // The remote sends beyond its credits: there is no place for the frame.
    if (link->rxCreditsOut == 0 || link->rxWindow == 0) {
      TlFreeBuf(buffer);
      return;
    }
    --link->rxWindow;
    --link->rxCreditsOut;
    MaySendCredits(link);
  }
  TlAdjBufStart(buffer, static_cast<s32>(frame.information - TlBufData(buffer)));
  buffer->length = frame.informationLength;
  link->callbacks->DataReceived(link->port, buffer);
}

bool RfSendData(_TDLCI* link, TStackBuffer* buffer) {
  if (link == nullptr || buffer == nullptr || link->state != kDlciOpen) return false;
  if (link->mux->mayTransmit == 0) {
    TlSetLastError(kRfErrorAggregateFlowOff);
    return false;
  }
  if (link->remoteAllowsSend == 0) {
    TlSetLastError(kRfErrorRemoteStopped);
    return false;
  }
  // No frame beyond the agreed size, and none without a credit to spend.
  if (buffer->length > link->frameSize) return false;
  if (link->creditFlow != 0 && link->txCredits == 0 && buffer->length != 0) return false;
  return SendCommandFrame(link->mux, link->dlci, kFrameUIH, 0, buffer);
}
