// StackHost: the lower serial port as the lower transport uses it. One port read and one write
// are outstanding at most; their completions enter the stack under the lock. A port read takes
// whatever has arrived, and the stack's exact-count reads are served from what it took, each
// handed over once the stack has returned from the one before (never from inside the stack).
// The completions are also where a running packet capture sees the octets that crossed the line.
#include "platform/host/stack_host.h"

#include <algorithm>
#include <cstring>

#include "platform/host/packet_capture.h"
#include "platform/nt/dispatcher.h"
#include "stack/hci/lower_transport.h"

namespace host {

void StackHost::LsNeedToRead(u16 count, u8* destination) {
  readDestination_ = destination;
  readCount_ = count;
  if (delivering_) return;  // the delivery under way serves it when the stack returns
  if (bufferedBegin_ < bufferedEnd_) {
    // Octets are waiting, but the stack cannot be told from inside itself: on the next turn.
    if (deliveryPosted_) return;
    deliveryPosted_ = true;
    dispatcher_.Post([this] {
      Entry entry(*this);
      deliveryPosted_ = false;
      if (StackRunning()) DeliverBuffered();
    });
    return;
  }
  StartPortRead();
}

// Called with the buffer empty. The port refuses a second read; one outstanding already lands
// its octets at the buffer's start and serves the stack's read.
void StackHost::StartPortRead() {
  bufferedBegin_ = bufferedEnd_ = 0;
  port_.ReadSome(readBuffer_.get(), kReadBufferSize,
                 [this](const std::error_code& error, std::size_t n) { ReadCompleted(error, n); });
}

void StackHost::ForgetBufferedOctets() {
  bufferedBegin_ = bufferedEnd_ = 0;
  readDestination_ = nullptr;
  readDuringWrite_ = deliverAfterWrite_ = false;
  writtenNow_ = 0;
}

u16 StackHost::LsRead(u16 count, u8* /*destination*/) {
  const u16 n = std::min(lastReadCount_, count);
  lastReadCount_ = 0;
  return n;
}

u16 StackHost::LsWrite(u16 count, const u8* source) {
  if (count == 0 || source == nullptr) return 0;
  // Written straight from the stack's buffer: the stack keeps it until LtWriteDone. A closed
  // port takes nothing either way (WriteNow writes nothing, Write refuses).
  std::size_t now = 0;
  if (delivering_) {
    // Asked from inside a delivery, on the dispatcher: what the line takes at once is told when
    // the stack has returned, before anything else reaches it, without a turn of the event loop
    // (a packet answered by the controller costs a completion less).
    now = port_.WriteNow(source, count);
    if (now == count) {
      writeSource_ = source;
      writtenNow_ = count;
      return count;
    }
  }
  if (!port_.Write(source + now, count - now, [this, now](const std::error_code& error, std::size_t n) {
        WriteCompleted(error, now + n);
      })) {
    return 0;
  }
  writeSource_ = source;
  return count;
}

void StackHost::ReadCompleted(const std::error_code& error, std::size_t count) {
  Entry entry(*this);
  count = std::min(count, kReadBufferSize);
  // Whatever arrived crossed the line, whether or not the stack still takes it; it is in our
  // own buffer, which stays valid.
  if (capture_ && count > 0) capture_->Received(readBuffer_.get(), count);
  // A failed read is not reported and starts nothing: reception stops until the port reopens.
  if (error || !StackRunning()) return;
  bufferedBegin_ = 0;
  bufferedEnd_ = count;
  readDuringWrite_ = port_.WriteOutstanding();
  DeliverBuffered();
}

// Hands the buffered octets to the stack's reads, one read at a time, and starts the next port
// read once the buffer is empty and the stack waits for more.
//
// Octets read while a write was outstanding wait for that write's completion: they may hold the
// controller's answer to it (Number Of Completed Packets), and its completion may not have had
// its turn yet. The stack must hear of the write first, or it would take the answer for one to a
// packet it never wrote and lose the controller's buffer for good. The completion goes on.
void StackHost::DeliverBuffered() {
  delivering_ = true;
  for (;;) {
    TellWrittenNow();
    if (readDestination_ == nullptr || bufferedBegin_ >= bufferedEnd_ || !StackRunning()) break;
    if (readDuringWrite_) {
      deliverAfterWrite_ = true;
      break;
    }
    const std::size_t n = std::min<std::size_t>(readCount_, bufferedEnd_ - bufferedBegin_);
    if (n == 0) break;  // a read of nothing: nothing to hand over
    std::memcpy(readDestination_, readBuffer_.get() + bufferedBegin_, n);
    bufferedBegin_ += n;
    readDestination_ = nullptr;
    lastReadCount_ = static_cast<u16>(n);
    LtReadDataAvailable();  // may arm the next read (LsNeedToRead), served by this loop
  }
  delivering_ = false;
  if (readDestination_ != nullptr && bufferedBegin_ == bufferedEnd_ && StackRunning()) StartPortRead();
}

// The octets that went out are read from the stack's buffer, which it keeps until it is told
// of the write or shuts down.
void StackHost::CaptureSent(std::size_t count) {
  if (capture_ && count > 0 && instance_.frame.StackInitialized) capture_->Sent(writeSource_, count);
}

void StackHost::TellWritten(std::size_t count) {
  CaptureSent(count);
  if (StackRunning()) LtWriteDone(static_cast<u16>(count));
}

// Telling the stack may start its next write, taken at once too: told in turn.
void StackHost::TellWrittenNow() {
  while (writtenNow_ != 0) {
    const u16 count = writtenNow_;
    writtenNow_ = 0;
    TellWritten(count);
  }
}

void StackHost::WriteCompleted(const std::error_code& error, std::size_t count) {
  Entry entry(*this);
  if (error) {
    CaptureSent(count);  // a failed write is not reported to the stack, but what went out did
  } else {
    TellWritten(count);
  }
  readDuringWrite_ = false;
  if (deliverAfterWrite_) {
    deliverAfterWrite_ = false;
    if (StackRunning()) DeliverBuffered();
  }
}

}  // namespace host
