// The writer half of the lower transport: a FIFO of packets written to the serial port one at a
// time, straight from their buffers. An ACL packet is started only while the controller has a
// free ACL buffer; while it waits it holds the ACL data behind it, but never a command: a
// controller that hands out no buffers must still receive the reset, and the PIN and link key
// answers, that can bring it back.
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

void FreeMember(TLowerTransportState& lt, _TQueueMember* member) {
  if (member->kind == kQueueKindAcl) {
    lt.QueuedAcl -= 1;
  } else {
    lt.QueuedCommands -= 1;
  }
  TlFreeBuf(member->buffer);
  HsFreeMem(member);
}

bool RoomFor(const TLowerTransportState& lt, u8 kind) {
  return kind == kQueueKindAcl ? lt.QueuedAcl < kOutQueueMaxAcl : lt.QueuedCommands < kOutQueueMaxCommands;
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

// Moves the first command queued behind the (waiting) head to the front. False when there is
// none.
bool CommandToFront(TLowerTransportState& lt) {
  _TQueueMember* previous = lt.Queue0;
  for (_TQueueMember* member = lt.Queue0->next; member != nullptr; previous = member, member = member->next) {
    if (member->kind != kQueueKindCommand) continue;
    previous->next = member->next;
    if (lt.QueueLast == member) lt.QueueLast = previous;
    member->next = lt.Queue0;
    lt.Queue0 = member;
    return true;
  }
  return false;
}

// Starts the head packet. An ACL packet at the head waits while the controller has no buffer
// for it; a command queued behind it then goes first. ACLFullHold is set exactly while the
// head waits, so a set flag also says that no write is outstanding.
void DoWrite() {
  TLowerTransportState& lt = Lt();
  if (lt.Queue0 == nullptr) {
    lt.ACLFullHold = false;
    return;
  }
  if (lt.Queue0->kind == kQueueKindAcl && L2TellFreeACLBuffers() == 0 && !CommandToFront(lt)) {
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
    FreeMember(lt, member);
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

bool LtAddLsOutQueue(TStackBuffer* buffer, u16 cookie) {
  if (buffer == nullptr) return false;
  // An empty packet cannot be written (the port reports no write for 0 octets), and would
  // block the queue for good.
  if (buffer->length == 0) {
    TlFreeBuf(buffer);
    return false;
  }
  TLowerTransportState& lt = Lt();
  TByteReader header(TlBufData(buffer), buffer->length);
  const u8 kind = header.U8() == kIndicatorAcl ? kQueueKindAcl : kQueueKindCommand;
  if (!RoomFor(lt, kind)) {
    StackError(kStackErrorOutQueueFull);
    TlFreeBuf(buffer);
    return false;
  }
  auto* member = static_cast<_TQueueMember*>(HsAllocMem(sizeof(_TQueueMember)));
  if (member == nullptr) {
    // The packet cannot be queued; it is dropped and the host is told we ran out of memory.
    StackError(kStackErrorNoMemory);
    TlFreeBuf(buffer);
    return false;
  }
  member->buffer = buffer;
  member->kind = kind;
  if (kind == kQueueKindAcl) {
    member->handle = static_cast<u16>(header.U16() & kAclHandleMask);
    member->cookie = cookie;
    lt.QueuedAcl += 1;
  } else {
    member->handle = 0;
    member->cookie = 0;
    lt.QueuedCommands += 1;
  }
  const bool wasEmpty = lt.Queue0 == nullptr;
  AddMember(lt, member);
  // A command joining a queue whose head waits for a controller buffer goes out at once.
  if (wasEmpty || (lt.ACLFullHold && kind == kQueueKindCommand)) DoWrite();
  return true;
}

bool LtAclRoomFor(int packets) { return Lt().QueuedAcl + packets <= kOutQueueMaxAcl; }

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
  FreeMember(lt, head);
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

namespace {

// Unlinks and frees every queued ACL packet `drop` selects, leaving the head alone while it is
// being written (a packet begun must be finished).
template <class Predicate>
void FlushAcl(Predicate drop) {
  TLowerTransportState& lt = Lt();
  if (lt.Queue0 == nullptr) return;
  const bool headHeld = lt.ACLFullHold;
  // The head is being written unless it is held; a packet begun must be finished.
  _TQueueMember* previous = headHeld ? nullptr : lt.Queue0;
  _TQueueMember* member = headHeld ? lt.Queue0 : lt.Queue0->next;
  while (member != nullptr) {
    _TQueueMember* next = member->next;
    if (member->kind == kQueueKindAcl && drop(*member)) {
      if (previous == nullptr) {
        lt.Queue0 = next;
      } else {
        previous->next = next;
      }
      if (lt.QueueLast == member) lt.QueueLast = previous;
      FreeMember(lt, member);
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

}  // namespace

void LtFlush(u16 handle) {
  FlushAcl([handle](const _TQueueMember& member) { return member.handle == (handle & kAclHandleMask); });
}

void LtFlushAllAcl() {
  FlushAcl([](const _TQueueMember&) { return true; });
}
