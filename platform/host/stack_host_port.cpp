// StackHost: the lower serial port as the lower transport uses it. One read of an exact count
// and one write are outstanding at most; their completions enter the stack under the lock.
// The completions are also where a running packet capture sees the octets that crossed the line.
#include "platform/host/stack_host.h"

#include <algorithm>
#include <cstring>

#include "platform/host/packet_capture.h"
#include "stack/hci/lower_transport.h"

namespace host {

void StackHost::LsNeedToRead(u16 count, u8* destination) {
  // A second read while one is outstanding would reuse our buffer under the first; the lower
  // transport never asks for one, so it is ignored.
  if (port_.ReadOutstanding()) return;
  readDestination_ = destination;
  readCount_ = count;
  port_.Read(readBuffer_.get(), count,
             [this](const std::error_code& error, std::size_t n) { ReadCompleted(error, n); });
}

u16 StackHost::LsRead(u16 count, u8* /*destination*/) {
  const u16 n = std::min(lastReadCount_, count);
  lastReadCount_ = 0;
  return n;
}

u16 StackHost::LsWrite(u16 count, const u8* source) {
  if (count == 0 || source == nullptr || !port_.IsOpen()) return 0;
  // Written straight from the stack's buffer: the stack keeps it until LtWriteDone.
  if (!port_.Write(source, count,
                   [this](const std::error_code& error, std::size_t n) { WriteCompleted(error, n); })) {
    return 0;
  }
  writeSource_ = source;
  return count;
}

void StackHost::ReadCompleted(const std::error_code& error, std::size_t count) {
  Entry entry(*this);
  // Whatever arrived crossed the line, whether or not the stack still takes it; it is in our
  // own buffer, which stays valid.
  if (capture_ && count > 0) capture_->Received(readBuffer_.get(), std::min<std::size_t>(count, readCount_));
  // A failed read is not reported and starts nothing: reception stops until the port reopens.
  if (error || !StackRunning() || readDestination_ == nullptr) return;
  const std::size_t n = std::min<std::size_t>(count, readCount_);
  std::memcpy(readDestination_, readBuffer_.get(), n);
  readDestination_ = nullptr;
  lastReadCount_ = static_cast<u16>(n);
  LtReadDataAvailable();
}

void StackHost::WriteCompleted(const std::error_code& error, std::size_t count) {
  Entry entry(*this);
  // The octets that went out are read from the stack's buffer, which it keeps until it is told
  // of the write or shuts down.
  if (capture_ && count > 0 && instance_.frame.StackInitialized) capture_->Sent(writeSource_, count);
  // A failed write is not reported to the stack.
  if (error || !StackRunning()) return;
  LtWriteDone(static_cast<u16>(count));
}

}  // namespace host
