// Received data of a port: queued as it came from RFCOMM, one buffer per frame, until the
// device reads it. The queue's fill level stops and restarts the remote (on links without
// credit flow; with credit flow, reading a whole frame gives its credit back).
#include <algorithm>
#include <cstring>

#include "stack/core/stack_records.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "stack/vcomm/vcomm.h"

namespace {

bool LinkIsUp(const TvCOMM& entry) {
  return entry.dlci != nullptr && (entry.state == vCOMMConnected || entry.state == vCOMMSuspended);
}

// Lets the remote send again, when this side had stopped it.
void Resume(TvCOMM& entry) {
  if (entry.dlci == nullptr) return;
  entry.readQueue.stopped = 0;
  RfFlowControl(entry.dlci, true);
}

// A frame the device will never read still gives its credit back.
void ReturnCredit(TvCOMM& entry) {
  if (LinkIsUp(entry)) RfIncreaseCredits(entry.dlci);
}

}  // namespace

void EmptyReadQueue(TvCOMM& entry, bool returnCredits) {
  TReadQueue& q = entry.readQueue;
  while (TReadQueueNode* node = q.first) {
    q.first = node->next;
    TlFreeBuf(node->buffer);
    FreeStackRecord(node);
    if (returnCredits) ReturnCredit(entry);
  }
  q.last = nullptr;
  q.count = 0;
  q.bytes = 0;
}

bool HtBT2PC(u8 port, TStackBuffer* buffer) {
  TvCOMM* entry = vCOMMPtr(port);
  if (entry == nullptr) {
    TlFreeBuf(buffer);
    return false;
  }
  TReadQueue& q = entry->readQueue;
  // A remote that is not held back by credits and ignores being stopped loses what goes beyond
  // the hard cap, rather than filling the memory.
  const bool creditFlow = entry->dlci != nullptr && entry->dlci->creditFlow != 0;
  auto* node = (creditFlow || q.bytes + buffer->length <= kReadQueueHardCap) ? NewStackRecord<TReadQueueNode>()
                                                                             : nullptr;
  if (node == nullptr) {
    TlFreeBuf(buffer);
    ReturnCredit(*entry);
    return true;
  }
  node->buffer = buffer;
  if (q.last != nullptr) {
    q.last->next = node;
  } else {
    q.first = node;
  }
  q.last = node;
  q.count += 1;
  q.bytes += buffer->length;
  if (entry->state != vCOMMConnected && entry->state != vCOMMSuspended) return true;  // waits in the queue
  if (port != kControlPort && entry->dlci != nullptr) {
    if (q.bytes >= kReadQueueStopLevel && !q.stopped) {
      q.stopped = 1;
      RfFlowControl(entry->dlci, false);
    } else if (q.bytes <= kReadQueueResumeLevel && q.stopped) {
      Resume(*entry);
    }
  }
  if (!HsReadAvailable(port, TlBufData(buffer), buffer->length)) {
    // No open device takes the data: it is dropped, and the remote may send again.
    EmptyReadQueue(*entry, true);
    Resume(*entry);
  }
  return true;
}

u16 HtRead(u8 port, u16 maximum, u8* destination) {
  TvCOMM* entry = vCOMMPtr(port);
  if (entry == nullptr || entry->readQueue.first == nullptr) return 0;
  TReadQueue& q = entry->readQueue;
  TReadQueueNode* node = q.first;
  const u16 n = std::min(maximum, node->buffer->length);
  if (n > 0) std::memcpy(destination, TlBufData(node->buffer), n);
  q.bytes -= n;
  if (n < node->buffer->length) {
    TlAdjBufStart(node->buffer, n);
    return n;
  }
  q.first = node->next;
  if (q.first == nullptr) q.last = nullptr;
  q.count -= 1;
  TlFreeBuf(node->buffer);
  FreeStackRecord(node);
  if (LinkIsUp(*entry)) {
    RfIncreaseCredits(entry->dlci);  // one received frame consumed
    if (q.bytes <= kReadQueueResumeLevel && q.stopped) Resume(*entry);
  }
  return n;
}

u32 HtNbrOfBytesInReceiveQ(u8 port) {
  const TvCOMM* entry = vCOMMPtr(port);
  return entry != nullptr ? static_cast<u32>(entry->readQueue.bytes) : 0;
}

void HtFlushReceiveQ(u8 port) {
  TvCOMM* entry = vCOMMPtr(port);
  if (entry == nullptr) return;
  EmptyReadQueue(*entry, true);
  Resume(*entry);
}
