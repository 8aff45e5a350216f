// The next-step queue of a multiplexer: every SABM, DISC and PN exchange this side starts goes
// through it, and only the head step runs, so the exchanges on one multiplexer never overlap.
// A step completes on its answer (UA, DM, PN response) and the next one starts then. The
// acknowledgement timer bounds how long the remote may keep a SABM or DISC unanswered.
#include "stack/core/stack_frame.h"
#include "stack/l2cap/l2cap.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "stack/stack_instance.h"

namespace {
constexpr u32 kAckTimeoutSeconds = 20;
// An L2CAP payload holds the frame header (at most 5 octets with credits) and the FCS.
constexpr u16 kFrameOverhead = 6;
}  // namespace

bool AddNS(_TRfSM* mux, TNextStepTag tag, u8 dlci, u8 port, RFCOMMCallbacks* callbacks) {
  if (mux->nextStepCount >= kRfMaxNextSteps) {
    TlSetLastError(kRfErrorQueueFull);
    return false;
  }
  mux->nextSteps[mux->nextStepCount++] = TNextStep{tag, dlci, port, callbacks, 0};
  return true;
}

bool AddNSImmediate(_TRfSM* mux, TNextStepTag tag, u8 dlci, u8 port, RFCOMMCallbacks* callbacks) {
  if (mux->nextStepCount >= kRfMaxNextSteps) {
    TlSetLastError(kRfErrorQueueFull);
    return false;
  }
  for (u32 i = mux->nextStepCount; i > 0; --i) mux->nextSteps[i] = mux->nextSteps[i - 1];
  mux->nextSteps[0] = TNextStep{tag, dlci, port, callbacks, 0};
  ++mux->nextStepCount;
  return true;
}

const TNextStep* HeadStep(const _TRfSM* mux) {
  return mux != nullptr && mux->nextStepCount > 0 ? &mux->nextSteps[0] : nullptr;
}

void DeleteNS(_TRfSM* mux) {
  if (mux->nextStepCount == 0) return;
  const TNextStepTag tag = mux->nextSteps[0].tag;
  if (tag == kStepOpen || tag == kStepClose) TimerClearList(&mux->ackTimers);
  for (u32 i = 1; i < mux->nextStepCount; ++i) mux->nextSteps[i - 1] = mux->nextSteps[i];
  --mux->nextStepCount;
  mux->nextSteps[mux->nextStepCount] = TNextStep{};
  mux->stepBusy = 0;
}

void CompleteStep(_TRfSM* mux) {
  DeleteNS(mux);
  DoNS(mux);
}

void RfStartAckTimer(_TRfSM* mux) {
  if (TTimerHandleStruct* t = NewTimer(&mux->ackTimers, kAckTimeoutSeconds)) t->ptr = mux;
}

namespace {

void StartOpen(_TRfSM* mux, const TNextStep& step) {
  RfStartAckTimer(mux);
  if (_TDLCI* link = FindDLCI(mux, step.dlci)) link->state = kDlciOpening;
  SendCommandFrame(mux, step.dlci, kFrameSABM, 1, nullptr);
}

void StartClose(_TRfSM* mux, const TNextStep& step) {
  _TDLCI* link = FindDLCI(mux, step.dlci);
  if (link != nullptr) {
    link->state = kDlciClosing;
    RfClearAllResponseTimers(link);
    const u32 elapsed = StackTimeStamp() - link->connectTime;
    if (link->minimumDuration != 0 && elapsed < link->minimumDuration) {
      SendCommandFrameDelayed(link->minimumDuration - elapsed, link, kFrameDISC, 1);
      return;
    }
  }
  RfStartAckTimer(mux);
  SendCommandFrame(mux, step.dlci, kFrameDISC, 1, nullptr);
}

}  // namespace

void DoNS(_TRfSM* mux) {
  // Nothing runs before the multiplexer's channel exists: the steps start when it opens.
  if (mux == nullptr || mux->nextStepCount == 0 || mux->stepBusy != 0 || mux->lcid == 0) return;
  mux->stepBusy = 1;
  TNextStep& step = mux->nextSteps[0];
  step.started = 1;
  switch (step.tag) {
    case kStepOpen:
      StartOpen(mux, step);
      break;
    case kStepClose:
      StartClose(mux, step);
      break;
    case kStepNegotiate: {
      const u16 payload = L2GetPayloadSize(mux->lcid);
      const u16 n1 = payload > kFrameOverhead ? static_cast<u16>(payload - kFrameOverhead) : 1;
      if (_TDLCI* link = FindDLCI(mux, step.dlci)) {
        RfSendPN(link, n1);
      } else {
        CompleteStep(mux);  // the link went while the step waited
      }
      break;
    }
    default:
      mux->stepBusy = 0;
      break;
  }
}

void RfAckTimerExpired(TTimerHandleStruct* element) {
  auto* mux = static_cast<_TRfSM*>(element->ptr);
  if (!MuxAlive(mux)) return;
  const u16 lcid = mux->lcid;
  DeleteNS(mux);
  DelRFCOMMHandle(mux);
  if (lcid != 0) L2CA_DisconnectReq(lcid);
}
