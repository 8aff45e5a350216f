// RFCommDev: the radio was lost. Its line failed or the controller stopped answering, and the
// stack is about to shut down. The port ends what waits on its connection here, as a lost link
// would, and for good, since nothing more can come over a radio that is gone: the read in
// progress and the held wait end too, whatever kind of port this is. What the stack still says
// of the same link as it shuts down (ConFailed, Disconnection) is then no second event. The
// port stays open; its application may close it at once, or write again once a radio is back.
#include "driver/ports/rfcomm_dev.h"

namespace driver {

// Inside the stack.
void RFCommDev::RadioLost() {
  if (IsControlPort()) return;  // its channel is the driver's own, not a link over the radio
  const PortState was = state_;
  const bool hadConnection = was == PortState::Connected || was == PortState::Connecting;
  // Failed, as after a lost link: a client port connects again on a later write.
  if (hadConnection) state_ = PortState::Failed;
  // The stack, shutting down, still tells of the links it had: that end has been dealt with here.
  endedByRadioLoss_ = true;
  heardFromPeer_ = false;

  // A write waiting for the connection to come up has sent nothing: it fails as when the
  // connection fails.
  if (writeDeferred_ && currentWrite_ != nullptr) CompleteCurrentWrite(nt::STATUS_DEVICE_NOT_CONNECTED);
  writeDeferred_ = false;
  // A write under way ends with success and the octets reported sent, as a lost link ends it:
  // the rest was never sent. The writes queued behind it find the port not connected and fail.
  EndWriteCutOffByLostLink();
  // Nothing more will arrive for the read in progress, whatever kind of port this is.
  if (currentRead_ != nullptr) CompleteCurrentRead(nt::STATUS_DEVICE_NOT_CONNECTED);
  if (heldWait_ != nullptr) {
    nt::IoRequest* wait = heldWait_;
    heldWait_ = nullptr;
    if (wait->SetCancelRoutine({})) wait->Complete(nt::STATUS_CANCELLED);
  }
  // All the peer's signals are off now; their changes are events for the next wait.
  if (hadConnection || peerModemStatus_ != 0) PeerModemStatus(0);
  // An open waiting for its connection fails, a close waiting for the disconnection ends, and
  // so do the waits for the peer's answers.
  ReleaseWaiters();

  // The server channel and the service record were the stack's that is going: a later close
  // has nothing to withdraw from it.
  registered_ = false;
  localServiceRecord_ = 0;

  if (!clientPort_) return;
  if (was == PortState::Connected) {
    context_.owner.ConnectionEvent(
        RFDeviceType() == kParallelPortType ? kMessageParallelLinkLost : kMessageSerialLinkLost, peerAddress_,
        kReasonRadioLost);
  } else if (was == PortState::Connecting) {
    context_.owner.ConnectionEvent(kMessageConnectionFailed, peerAddress_, kReasonRadioLost);
  }
}

}  // namespace driver
