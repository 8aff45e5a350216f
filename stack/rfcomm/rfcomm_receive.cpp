// Received frames: each is read and checked whole by the frame codec, then handled by its type.
// SABM opens DLCI 0 or a data link to a registered server channel; UA and DM answer the head
// step of the next-step queue and act only when they name its DLCI; DISC closes a link; UIH
// carries multiplexer commands on DLCI 0 and data on the data links.
#include "stack/core/stack_frame.h"
#include "stack/l2cap/l2cap.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "stack/stack_instance.h"

namespace {

// Open steps waiting in the queue behind the head.
bool OpenStepQueuedBehindHead(const _TRfSM* mux) {
  for (u32 i = 1; i < mux->nextStepCount; ++i) {
    if (mux->nextSteps[i].tag == kStepOpen) return true;
  }
  return false;
}

// After the last data link of a multiplexer has gone, DLCI 0 is closed as well, unless another
// open is waiting to use the multiplexer.
void CloseMuxWhenUnused(_TRfSM* mux) {
  if (mux->dlciCount <= 1 && FindDLCI(mux, 0) != nullptr && !OpenStepQueuedBehindHead(mux)) {
    AddNS(mux, kStepClose, 0, 0, nullptr);
  }
}

void HeadStepMatches(const _TRfSM* mux, u8 dlci, TNextStepTag tag, TNextStep* copy, bool* matches) {
  const TNextStep* head = HeadStep(mux);
  *matches = head != nullptr && head->started != 0 && head->dlci == dlci && head->tag == tag;
  if (*matches) *copy = *head;
}

void OnSabmForMux(_TRfSM* mux) {
  // Without a server channel there is nothing a remote could reach through the multiplexer.
  _TDLCI* control = Rf().AnzahlRegs > 0 ? NewDLCI(mux, 0, false) : nullptr;
  if (control == nullptr) {
    SendResponseFrame(mux, 0, kFrameDM, 1, nullptr);
    return;
  }
  control->state = kDlciOpen;
  const BD_ADDR* remote = L2CID2BD_ADDR(mux->lcid);
  mux->bdAddr = remote != nullptr ? *remote : InvalidBD_ADDR;
  SendResponseFrame(mux, 0, kFrameUA, 1, nullptr);
}

void OnSabmForLink(_TRfSM* mux, u8 dlci) {
  const u8 channel = static_cast<u8>(dlci >> 1);
  const _TDLCI* control = FindDLCI(mux, 0);
  _TDLCI* existing = FindDLCI(mux, dlci);
  // A data link needs the multiplexer open first, a DLCI links use, and a registered server
  // channel in range on this side: the direction bit of a link to a server of ours is 1 when we
  // opened the multiplexer and 0 when the peer did (the other value names a server of the peer's).
  const bool ourSide = (dlci & 1) == (mux->initiator != 0 ? 1 : 0);
  const bool refuse = control == nullptr || control->state != kDlciOpen || dlci > kRfHighestDlci || !ourSide ||
                      !ValidServerChannel(channel) || GetRegisteredResponder(channel) == nullptr ||
                      (existing != nullptr && existing->state != kDlciIdle);
  _TDLCI* link = refuse ? nullptr : NewDLCI(mux, dlci, false, true);
  if (link == nullptr) {
    SendResponseFrame(mux, dlci, kFrameDM, 1, nullptr);
    return;
  }
  link->state = kDlciOpen;
  SendResponseFrame(mux, dlci, kFrameUA, 1, nullptr);
  ReportLinkOpen(link, link->port);
}

void GotUA4SABM(_TRfSM* mux, const TNextStep& step) {
  _TDLCI* link = NewDLCI(mux, step.dlci, true);
  DeleteNS(mux);
  if (link != nullptr) {
    link->state = kDlciOpen;
    link->connectTime = StackTimeStamp();
    if (step.dlci != 0) ReportLinkOpen(link, step.port);
  }
  if (MuxAlive(mux)) DoNS(mux);
}

void GotUA4DISC(_TRfSM* mux, const TNextStep& step) {
  if (step.dlci == 0) {
    const bool reopen = OpenStepQueuedBehindHead(mux);
    const u16 lcid = mux->lcid;
    DelDLCI(mux, 0);
    if (!reopen) {
      DelRFCOMMHandle(mux);
      L2CA_DisconnectReq(lcid);
      return;
    }
    // An open arrived while DLCI 0 was closing: the channel goes and is connected again, and
    // the open of DLCI 0 waits for it (held by stepBusy until the new channel is there).
    DeleteNS(mux);
    AddNSImmediate(mux, kStepOpen, 0, 0, nullptr);
    mux->stepBusy = 1;
    L2CA_DisconnectReq(lcid);
    return;
  }
  _TDLCI* link = FindDLCI(mux, step.dlci);
  const BD_ADDR address = mux->bdAddr;
  RFCOMMCallbacks* callbacks = link != nullptr ? link->callbacks : nullptr;
  const u8 port = link != nullptr ? link->port : 0;
  if (link != nullptr) DelDLCI(mux, step.dlci);
  CloseMuxWhenUnused(mux);
  DeleteNS(mux);
  if (callbacks != nullptr) callbacks->Closed(port, kRfReasonLocalDisc, &address);
  if (MuxAlive(mux)) DoNS(mux);
}

void OnUA(_TRfSM* mux, const TRfFrame& frame) {
  if (frame.pf == 0) return;
  TNextStep step{};
  bool matches = false;
  HeadStepMatches(mux, frame.dlci, kStepOpen, &step, &matches);
  if (matches) {
    GotUA4SABM(mux, step);
    return;
  }
  HeadStepMatches(mux, frame.dlci, kStepClose, &step, &matches);
  if (matches) GotUA4DISC(mux, step);
}

void OnDM(_TRfSM* mux, const TRfFrame& frame) {
  TNextStep step{};
  bool matches = false;
  // A DM answering our DISC says the link is already gone: the close is done.
  HeadStepMatches(mux, frame.dlci, kStepClose, &step, &matches);
  if (matches) {
    GotUA4DISC(mux, step);
    return;
  }
  // Only a DM on the DLCI being opened refuses that open; any other DM leaves the head alone.
  HeadStepMatches(mux, frame.dlci, kStepOpen, &step, &matches);
  if (!matches) return;
  if (frame.dlci == 0) {
    const u16 lcid = mux->lcid;
    ClosePendingConnections(mux, kRfReasonRefused);
    DelRFCOMMHandle(mux);
    L2CA_DisconnectReq(lcid);
    return;
  }
  DelDLCI(mux, frame.dlci);
  CloseMuxWhenUnused(mux);
  DeleteNS(mux);
  if (step.callbacks != nullptr) step.callbacks->Failed(step.port, kRfReasonRefused);
  if (MuxAlive(mux)) DoNS(mux);
}

void OnDISC(_TRfSM* mux, const TRfFrame& frame) {
  const u8 dlci = frame.dlci;
  TNextStep step{};
  bool crossed = false;
  HeadStepMatches(mux, dlci, kStepClose, &step, &crossed);
  if (crossed) DeleteNS(mux);
  bool stepEnded = false;

  _TDLCI* link = FindDLCI(mux, dlci);
  if (link != nullptr && (link->state == kDlciOpen || link->state == kDlciClosing)) {
    SendResponseFrame(mux, dlci, kFrameUA, 1, nullptr);
    if (dlci == 0) {
      DelRFCOMMHandle(mux);
      return;
    }
    const BD_ADDR address = mux->bdAddr;
    RFCOMMCallbacks* callbacks = link->callbacks;
    const u8 port = link->port;
    DelDLCI(mux, dlci);
    callbacks->Closed(port, kRfReasonRemoteDisc, &address);
  } else {
    if (link != nullptr && link->state == kDlciOpening && dlci != 0) {
      RFCOMMCallbacks* callbacks = link->callbacks;
      const u8 port = link->port;
      // The remote refuses the link we are opening: that open is over, the multiplexer stays.
      TNextStep open{};
      bool opening = false;
      HeadStepMatches(mux, dlci, kStepOpen, &open, &opening);
      if (opening) {
        DelDLCI(mux, dlci);
        DeleteNS(mux);
        stepEnded = true;
      } else {
        link->state = kDlciIdle;
      }
      SendResponseFrame(mux, dlci, kFrameDM, 1, nullptr);
      callbacks->Failed(port, kRfReasonRemoteDisc);
    } else {
      SendResponseFrame(mux, dlci, kFrameDM, 1, nullptr);
    }
  }
  if (!MuxAlive(mux)) return;
  if (crossed || stepEnded) {
    if (mux->initiator != 0 && mux->dlciCount == 1 && FindDLCI(mux, 0) != nullptr && AnzahlOpenInNS(mux) == 0) {
      AddNS(mux, kStepClose, 0, 0, nullptr);
    }
    DoNS(mux);
  }
}

void OnUIH(_TRfSM* mux, const TRfFrame& frame, TStackBuffer* buffer) {
  if (frame.dlci == 0) {
    IncomingCommand(mux, frame.information, frame.informationLength);
    TlFreeBuf(buffer);
    return;
  }
  _TDLCI* link = FindDLCI(mux, frame.dlci);
  // Data only on a link that is open; anything else is dropped.
  if (link == nullptr || link->state != kDlciOpen) {
    TlFreeBuf(buffer);
    return;
  }
  ReceiveLinkData(link, frame, buffer);
}

}  // namespace

void ReportLinkOpen(_TDLCI* link, u8 port) {
  link->port = port;
  SendLinkModemStatus(link, true);
  link->callbacks->Established(port, link);
}

void RFCOMM_IncomingPacket(u16 lcid, u16 length, TStackBuffer* buffer) {
  if (buffer == nullptr) return;
  _TRfSM* mux = CID2RFCOMMHandle(lcid);
  const u8* data = TlBufData(buffer);
  const std::size_t size = length < buffer->length ? length : buffer->length;
  // Whether a UIH frame carries a credit octet depends on its link, named by the first octet.
  const _TDLCI* named = size > 0 ? FindDLCI(mux, static_cast<u8>(data[0] >> 2)) : nullptr;
  TRfFrame frame{};
  if (mux == nullptr || RfParseFrame(data, size, named != nullptr && named->creditFlow != 0, &frame) != TRfParseResult::kOk) {
    TlFreeBuf(buffer);
    return;
  }
  // No link ever uses a DLCI above 60. A SABM asking for one is refused below like any other
  // link that cannot be opened, so that the peer is not left waiting; anything else is dropped.
  if (frame.dlci > kRfHighestDlci && !(frame.type == kFrameSABM && frame.pf != 0)) {
    TlFreeBuf(buffer);
    return;
  }
  switch (frame.type) {
    case kFrameSABM:
      if (frame.pf != 0) {
        if (frame.dlci == 0) {
          OnSabmForMux(mux);
        } else {
          OnSabmForLink(mux, frame.dlci);
        }
      }
      break;
    case kFrameUA:
      OnUA(mux, frame);
      break;
    case kFrameDM:
      OnDM(mux, frame);
      break;
    case kFrameDISC:
      OnDISC(mux, frame);
      break;
    case kFrameUIH:
      OnUIH(mux, frame, buffer);
      return;  // the buffer has gone its way
  }
  TlFreeBuf(buffer);
}
