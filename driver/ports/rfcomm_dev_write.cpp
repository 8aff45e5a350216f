// RFCommDev: the write path. Writes (and flushes, which wait behind them) go through the write
// queue; the write in progress is handed to the stack in pieces of at most 65535 octets, each
// taken frame by frame as the stack reports the previous one sent. A write total time-out
// bounds it.
#include <algorithm>
#include <limits>

#include "driver/ports/port_timeouts.h"
#include "driver/ports/rfcomm_dev.h"
#include "stack/vcomm/vcomm.h"

namespace driver {

nt::NTSTATUS RFCommDev::Write(nt::IoRequest& request) {
  const nt::NTSTATUS refused = Locked([&]() -> nt::NTSTATUS {
    if (!clientPort_ || state_ == PortState::Connected || state_ == PortState::Connecting) return nt::STATUS_PENDING;
    if (state_ == PortState::Failed && !ReconnectsForWrite()) return nt::STATUS_CANCELLED;
    // Not connected: start connecting without waiting; the write waits in the queue.
    StartConnecting();
    return nt::STATUS_PENDING;
  });
  if (refused != nt::STATUS_PENDING) {
    request.Complete(refused);
    return refused;
  }
  return writeQueue_->Insert(request);
}

nt::NTSTATUS RFCommDev::Flush(nt::IoRequest& request) { return writeQueue_->Insert(request); }

// The write queue's start routine, inside the stack.
void RFCommDev::StartWrite(nt::IoRequest& request) {
  if (request.majorFunction == nt::IRP_MJ_FLUSH_BUFFERS) {
    if (state_ == PortState::Failed) state_ = PortState::NotConnected;
    request.Complete(nt::STATUS_SUCCESS);
    writeQueue_->StartNext();
    return;
  }
  const std::size_t length = std::min<std::size_t>(request.length, request.systemBuffer.size());
  if (length == 0) {
    request.Complete(request.length == 0 ? nt::STATUS_SUCCESS : nt::STATUS_UNSUCCESSFUL);
    writeQueue_->StartNext();
    return;
  }
  currentWrite_ = &request;
  writeDone_ = 0;
  writeUnconfirmed_ = 0;
  request.SetCancelRoutine([this](nt::IoRequest& cancelled) { Locked([&] { CancelWrite(cancelled); }); });
  if (request.IsCancelled()) {
    CompleteCurrentWrite(nt::STATUS_CANCELLED);
    return;
  }
  if (timeouts_.writeTotalTimeoutMultiplier != 0 || timeouts_.writeTotalTimeoutConstant != 0) {
    const std::uint64_t ms =
        TotalTimeoutMs(timeouts_.writeTotalTimeoutMultiplier, length, timeouts_.writeTotalTimeoutConstant);
    writeTotalTimer_.Set(TimerDuration(ms));
  }
  DoWrite();
}

// Hands the next piece to the stack when the link can take it.
void RFCommDev::DoWrite() {
  if (currentWrite_ == nullptr) return;
  if (state_ == PortState::Connecting) {
    writeDeferred_ = true;
    return;
  }
  if (state_ != PortState::Connected) {
    CompleteCurrentWrite(nt::STATUS_DEVICE_NOT_CONNECTED);
    return;
  }
  if (transmitHold_ != 0) return;  // resumed when the hold ends
  const std::size_t length = std::min<std::size_t>(currentWrite_->length, currentWrite_->systemBuffer.size());
  const std::size_t piece = std::min(length - writeDone_, kMaxWritePiece);
  int error = 0;
  const u16 taken =
      context_.stack.Write(Identity(), currentWrite_->systemBuffer.data() + writeDone_, static_cast<u16>(piece), error);
  if (taken > 0) {
    writeDone_ += taken;
    writeUnconfirmed_ += taken;
    statistics_.transmittedCount += taken;
    if (IsControlPort() && writeDone_ == length) CompleteCurrentWrite(nt::STATUS_SUCCESS);
    return;  // the rest follows when the stack reports this piece sent
  }
  if (error == kHtErrorWriteBusy || error == kHtErrorSuspended) return;  // tried again when sent
  // Any other refusal ends the write as not connected, with the octets that did go: the link is
  // gone, or the channel below refuses its frames (waiting would be for ever, and a shorter
  // write would fare no better, so the program is told the link cannot carry its data).
  CompleteCurrentWrite(nt::STATUS_DEVICE_NOT_CONNECTED);
}

void RFCommDev::BtWriteCompleted() {
  if (currentWrite_ == nullptr) return;
  // The stack reports the frame in flight sent (or, with none in flight, that it may send again).
  writeUnconfirmed_ = 0;
  const std::size_t length = std::min<std::size_t>(currentWrite_->length, currentWrite_->systemBuffer.size());
  if (writeDone_ < length) {
    DoWrite();
  } else {
    CompleteCurrentWrite(nt::STATUS_SUCCESS);
  }
}

// Ends the write in progress with `status` and the octets sent; the next queued request starts.
// A cancellation under way at the same moment finds it no longer current and leaves it alone
// (a request completes once).
void RFCommDev::CompleteCurrentWrite(nt::NTSTATUS status) {
  nt::IoRequest* request = currentWrite_;
  if (request == nullptr) return;
  currentWrite_ = nullptr;
  writeDeferred_ = false;
  writeTotalTimer_.Cancel();
  request->SetCancelRoutine({});
  request->Complete(status, writeDone_);
  writeQueue_->StartNext();
}

// A frame the stack took but never reported sent is lost with the link: the application learns
// how much went, so that it knows what to send again.
void RFCommDev::EndWriteCutOffByLostLink() {
  if (currentWrite_ == nullptr) return;
  writeDone_ -= std::min(writeUnconfirmed_, writeDone_);
  writeUnconfirmed_ = 0;
  CompleteCurrentWrite(nt::STATUS_SUCCESS);
}

void RFCommDev::CancelWrite(nt::IoRequest& request) {
  if (currentWrite_ == &request) CompleteCurrentWrite(nt::STATUS_CANCELLED);
}

void RFCommDev::WriteTimerExpired() {
  if (currentWrite_ == nullptr) return;
  const nt::NTSTATUS reason = WriteExpiredReason();
  CompleteCurrentWrite(reason != 0 ? reason : nt::STATUS_TIMEOUT);
}

void RFCommDev::PurgeWrites(bool queued, bool current) {
  if (queued) writeQueue_->RemoveByFile(nullptr);
  if (current) Locked([&] { CompleteCurrentWrite(nt::STATUS_SUCCESS); });
}

std::uint32_t RFCommDev::BytesNotYetWritten() const {
  if (currentWrite_ == nullptr) return 0;
  const std::size_t length = std::min<std::size_t>(currentWrite_->length, currentWrite_->systemBuffer.size());
  return static_cast<std::uint32_t>(length - writeDone_);
}

void RFCommDev::SetTransmitHold(std::uint32_t holdReasons) {
  const bool wasHeld = transmitHold_ != 0;
  transmitHold_ = holdReasons;
  if (wasHeld && transmitHold_ == 0 && currentWrite_ != nullptr) DoWrite();
}

}  // namespace driver
