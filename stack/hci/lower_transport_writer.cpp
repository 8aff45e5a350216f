// The writer half of the lower transport: a FIFO of packets written to the serial port one at a
// time, straight from their buffers. An ACL packet is started only while the controller has a
// free ACL buffer, and while it waits it holds everything queued behind it.
#include <algorithm>

#include "stack/core/byte_reader.h"
#include "stack/core/host_interface.h"
#include "stack/core/stack_frame.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/lower_transport.h"
#include "stack/stack_instance.h"

namespace {

void FreeMember(_TQueueMember* member) {
  TlFreeBuf(member->buffer);
  HsFreeMem(member);
}

void AddMember(TLowerTransportState& lt, _TQueueMember* member) {
  member->next = nullptr;
  if (lt.Queue0 == nullptr) {
    lt.Queue0 = member;
  } else {
    lt.QueueLast->next = member;
  }
  lt.QueueLast = member;
}

// Writes what is left of the head packet.
void WriteHead(TLowerTransportState& lt) {
  TStackBuffer* buffer = lt.Queue0->buffer;
  LsWrite(buffer->length, TlBufData(buffer));
}

// Starts the head packet, or holds the queue while the head is an ACL packet and the
// controller has no buffer for it. Commands are never held. ACLFullHold is set exactly while
// the head waits, so a set flag also says that no write is outstanding.
void DoWrite() {
  TLowerTransportState& lt = Lt();
  if (lt.Queue0 == nullptr) {
    lt.ACLFullHold = false;
    return;
  }
  if (lt.Queue0->kind == kQueueKindAcl && L2TellFreeACLBuffers() == 0) {
    lt.ACLFullHold = true;
    return;
  }
  lt.ACLFullHold = false;
  WriteHead(lt);
}

void FreeQueue(TLowerTransportState& lt) {
  _TQueueMember* member = lt.Queue0;
  while (member != nullptr) {
    _TQueueMember* next = member->next;
    FreeMember(member);
    member = next;
  }
  lt.Queue0 = nullptr;
  lt.QueueLast = nullptr;
  lt.ACLFullHold = false;
}

}  // namespace

void ResetLTL() {
  TLowerTransportState& lt = Lt();
  // Normally there is nothing left to free here: shutdown has emptied the queue.
  FreeQueue(lt);
  TlFreeBuf(lt.OriBuf);
  lt.OriBuf = nullptr;
  lt.LtBM2BTVirgin = true;
  lt.LtStopped = false;
  lt.ACLFullHold = false;
}

void ShutdownLTL() {
  TLowerTransportState& lt = Lt();
  FreeQueue(lt);
  // A packet the reader was still filling belongs to the transport too.
  TlFreeBuf(lt.OriBuf);
  lt.OriBuf = nullptr;
}

void LtStop() { Lt().LtStopped = true; }

void LtAddLsOutQueue(TStackBuffer* buffer, u16 cookie) {
  if (buffer == nullptr) return;
  // An empty packet cannot be written (the port reports no write for 0 octets), and would
  // block the queue for good.
  if (buffer->length == 0) {
    TlFreeBuf(buffer);
    return;
  }
  auto* member = static_cast<_TQueueMember*>(HsAllocMem(sizeof(_TQueueMember)));
  if (member == nullptr) {
    // The packet cannot be queued; it is dropped and the host is told we ran out of memory.
    StackError(kStackErrorNoMemory);
    TlFreeBuf(buffer);
    return;
  }
  member->buffer = buffer;
  TByteReader header(TlBufData(buffer), buffer->length);
  if (header.U8() == kIndicatorAcl) {
    member->kind = kQueueKindAcl;
    member->handle = static_cast<u16>(header.U16() & kAclHandleMask);
    member->cookie = cookie;
  } else {
    member->kind = kQueueKindCommand;
    member->handle = 0;
    member->cookie = 0;
  }
  TLowerTransportState& lt = Lt();
  bool wasEmpty = lt.Queue0 == nullptr;
  AddMember(lt, member);
  if (wasEmpty) DoWrite();
}

void LtWriteDone(u16 written) {
  TLowerTransportState& lt = Lt();
  // No write is outstanding while the queue is empty or its head is held: nothing to complete.
  if (lt.Queue0 == nullptr || lt.ACLFullHold) return;
  _TQueueMember* head = lt.Queue0;
  TStackBuffer* buffer = head->buffer;
  TlAdjBufStart(buffer, std::min(written, buffer->length));
  if (buffer->length > 0) {
    // The rest of a packet already begun goes out whatever the controller's buffer count: the
    // controller has to see the whole packet before anything else.
    WriteHead(lt);
    return;
  }
  if (head->kind == kQueueKindAcl) {
    L2DecrementACLBuffers(head->handle);
    HcPacketDone(head->handle, head->cookie, buffer->tag);
    // The sender's completion handler may queue more (appended behind the head) but must not
    // have torn the transport down; if it did, the head is gone already.
    if (lt.Queue0 != head) return;
  }
  lt.Queue0 = head->next;
  if (lt.Queue0 == nullptr) lt.QueueLast = nullptr;
  FreeMember(head);
  DoWrite();
}

void LtACLBuffersFreed() {
  TLowerTransportState& lt = Lt();
  // Only a held writer is restarted; otherwise a write is outstanding (or nothing is queued)
  // and its completion carries on.
  if (lt.Queue0 == nullptr || !lt.ACLFullHold) return;
  lt.ACLFullHold = false;
  DoWrite();
}

void LtFlush(u16 handle) {
  TLowerTransportState& lt = Lt();
  if (lt.Queue0 == nullptr) return;
  const bool headHeld = lt.ACLFullHold;
  // The head is being written unless it is held; a packet begun must be finished.
  _TQueueMember* previous = headHeld ? nullptr : lt.Queue0;
  _TQueueMember* member = headHeld ? lt.Queue0 : lt.Queue0->next;
  while (member != nullptr) {
    _TQueueMember* next = member->next;
    if (member->kind == kQueueKindAcl && member->handle == (handle & kAclHandleMask)) {
      if (previous == nullptr) {
        lt.Queue0 = next;
      } else {
        previous->next = next;
      }
      if (lt.QueueLast == member) lt.QueueLast = previous;
      FreeMember(member);
    } else {
      previous = member;
    }
    member = next;
  }
  // A held head that was flushed no longer holds the queue: the new head (a command, or ACL
  // data that may find a buffer) is looked at again. With the head held no write is
  // outstanding, so this cannot start a second one.
  if (headHeld) DoWrite();
}
