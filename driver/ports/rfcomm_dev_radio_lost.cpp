// RFCommDev: the radio was lost. The stack shuts down next; before it does, the port ends
// whatever waits on it (a read of a server port and a held wait too, which the end of a link
// leaves alone) and forgets what the stack kept for it: its server channel and service record
// go with the stack.
#include "driver/ports/rfcomm_dev.h"

namespace driver {

void RFCommDev::RadioLost() {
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
  // The monitor hears of a lost link from the stack's own shutdown, which ends the link with
  // the link-lost reason and its peer's address.
  state_ = PortState::Failed;
  PeerModemStatus(0);
}

}  // namespace driver
