// RFCommDev: the radio was lost. The stack is shut down next without telling the port's link
// anything, so the port ends here whatever waits on its connection, as a lost link ends it, and
// forgets what the stack kept for it: its server channel and service record go with the stack.
#include "driver/ports/rfcomm_dev.h"

namespace driver {

void RFCommDev::RadioLost() {
  const bool hadLink = state_ == PortState::Connected || state_ == PortState::Closing;
  StopReadTimers();
  writeTotalTimer_.Cancel();
  // Nothing more arrives for the read in progress, and the write has sent all it ever will.
  if (currentRead_ != nullptr) CompleteCurrentRead(nt::STATUS_DEVICE_NOT_CONNECTED);
  writeDeferred_ = false;
  if (currentWrite_ != nullptr) CompleteCurrentWrite(nt::STATUS_SUCCESS);
  // The held wait ends before the peer's signals drop, so that it ends as cancelled; the
  // dropped signals stay pending for the next wait.
  if (heldWait_ != nullptr) {
    nt::IoRequest* wait = heldWait_;
    heldWait_ = nullptr;
    if (wait->SetCancelRoutine({})) wait->Complete(nt::STATUS_CANCELLED);
  }
  heardFromPeer_ = false;
  registered_ = false;
  localServiceRecord_ = 0;
  // An open waiting for its connection fails, a close waiting for its disconnection ends at
  // once, and so does a request waiting for an acknowledgement or a test answer.
  ReleaseWaiters();
  if (IsControlPort()) return;
  state_ = PortState::Failed;
  PeerModemStatus(0);
  if (hadLink) {
    context_.owner.ConnectionEvent(
        RFDeviceType() == kParallelPortType ? kMessageParallelLinkLost : kMessageSerialLinkLost, peerAddress_);
  }
}

}  // namespace driver
