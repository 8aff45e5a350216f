// RFCommDev: the read path. A read that can finish at once (data waiting, or time-outs that ask
// for an immediate return) does so without queueing; the others wait in the read queue, and the
// one in progress fills as data arrives, bounded by the read total time-out and the interval
// between octets.
#include <algorithm>
#include <limits>

#include "driver/ports/port_timeouts.h"
#include "driver/ports/rfcomm_dev.h"

namespace driver {

namespace {

constexpr std::uint32_t kMaxDword = std::numeric_limits<std::uint32_t>::max();

// The interval check runs every millisecond for intervals up to 20 s, every second above.
constexpr std::uint32_t kFineIntervalLimitMs = 20000;

}  // namespace

std::size_t RFCommDev::CopyReceived(nt::IoRequest& request, std::size_t offset, std::size_t maximum) {
  std::size_t copied = 0;
  while (copied < maximum) {
    const std::size_t piece = std::min(maximum - copied, kMaxReadPiece);
    const u16 got = context_.stack.Read(Identity(), request.systemBuffer.data() + offset + copied, static_cast<u16>(piece));
    if (got == 0) break;
    copied += got;
  }
  statistics_.receivedCount += static_cast<std::uint32_t>(copied);
  return copied;
}

// Interval MAXDWORD with both totals 0: a read returns at once with what is there.
bool RFCommDev::ReturnsAtOnce() const {
  return timeouts_.readIntervalTimeout == kMaxDword && timeouts_.readTotalTimeoutMultiplier == 0 &&
         timeouts_.readTotalTimeoutConstant == 0;
}

// Interval and multiplier MAXDWORD with a real constant: a read ends with the first octet that
// comes, or after the constant with none.
bool RFCommDev::EndsAtFirstOctet() const {
  return timeouts_.readIntervalTimeout == kMaxDword && timeouts_.readTotalTimeoutMultiplier == kMaxDword &&
         timeouts_.readTotalTimeoutConstant != 0 && timeouts_.readTotalTimeoutConstant != kMaxDword;
}

nt::NTSTATUS RFCommDev::Read(nt::IoRequest& request) {
  if (request.systemBuffer.size() < request.length) request.systemBuffer.resize(request.length);
  const bool done = Locked([&] {
    if (readQueue_->Current() != nullptr || readQueue_->Waiting() != 0) return false;
    const std::size_t copied = CopyReceived(request, 0, request.length);
    if (copied == 0 && !ReturnsAtOnce() && request.length != 0) return false;
    request.Complete(nt::STATUS_SUCCESS, copied);
    return true;
  });
  if (done) return nt::STATUS_SUCCESS;
  return readQueue_->Insert(request);
}

// The read queue's start routine, inside the stack.
void RFCommDev::StartRead(nt::IoRequest& request) {
  currentRead_ = &request;
  readDone_ = CopyReceived(request, 0, request.length);
  if (readDone_ == request.length) {
    CompleteCurrentRead(nt::STATUS_SUCCESS);
    return;
  }
  if (timeouts_.readIntervalTimeout == kMaxDword) {
    if (timeouts_.readTotalTimeoutMultiplier == 0 && timeouts_.readTotalTimeoutConstant == 0) {
      CompleteCurrentRead(nt::STATUS_SUCCESS);
      return;
    }
    if (EndsAtFirstOctet() && readDone_ > 0) {
      CompleteCurrentRead(nt::STATUS_SUCCESS);
      return;
    }
  }
  request.SetCancelRoutine([this](nt::IoRequest& cancelled) { Locked([&] { CancelRead(cancelled); }); });
  if (request.IsCancelled()) {
    CompleteCurrentRead(nt::STATUS_CANCELLED);
    return;
  }
  StartReadTimers();
}

void RFCommDev::StartReadTimers() {
  const nt::IoRequest& request = *currentRead_;
  const std::uint32_t interval = timeouts_.readIntervalTimeout;
  const std::uint32_t multiplier = timeouts_.readTotalTimeoutMultiplier;
  const std::uint32_t constant = timeouts_.readTotalTimeoutConstant;
  if (multiplier != 0 || constant != 0) {
    if (interval == kMaxDword && multiplier == kMaxDword) {
      readTotalTimer_.Set(TimerDuration(constant));  // the first octet, or the constant alone
    } else {
      readTotalTimer_.Set(TimerDuration(TotalTimeoutMs(multiplier, request.length - readDone_, constant)));
    }
  }
  if (interval != 0 && interval != kMaxDword) {
    lastByteTime_ = context_.clock.Monotonic().count();
    doneAtLastCheck_ = readDone_;
    intervalTimer_.Set(interval <= kFineIntervalLimitMs ? std::chrono::milliseconds(1) : std::chrono::milliseconds(1000));
  }
}

void RFCommDev::StopReadTimers() {
  readTotalTimer_.Cancel();
  intervalTimer_.Cancel();
}

// Ends the read in progress with `status` and the octets it got; the next queued read starts.
void RFCommDev::CompleteCurrentRead(nt::NTSTATUS status) {
  nt::IoRequest* request = currentRead_;
  if (request == nullptr) return;
  currentRead_ = nullptr;
  StopReadTimers();
  request->SetCancelRoutine({});
  request->Complete(status, readDone_);
  readDone_ = 0;
  readQueue_->StartNext();
}

void RFCommDev::CancelRead(nt::IoRequest& request) {
  if (currentRead_ == &request) CompleteCurrentRead(nt::STATUS_CANCELLED);
}

void RFCommDev::ReadTotalExpired() {
  if (currentRead_ != nullptr) CompleteCurrentRead(nt::STATUS_TIMEOUT);
}

// Every period while a read is in progress: more than the interval without a new octet after the
// first one ends the read.
void RFCommDev::IntervalCheck() {
  if (currentRead_ == nullptr) return;
  const std::uint32_t interval = timeouts_.readIntervalTimeout;
  if (interval == 0 || interval == kMaxDword) return;
  const std::int64_t now = context_.clock.Monotonic().count();
  if (readDone_ != doneAtLastCheck_) {
    lastByteTime_ = now;
    doneAtLastCheck_ = readDone_;
  } else if (readDone_ > 0 && now - lastByteTime_ > static_cast<std::int64_t>(interval) * 10000) {
    CompleteCurrentRead(nt::STATUS_TIMEOUT);
    return;
  }
  intervalTimer_.Set(interval <= kFineIntervalLimitMs ? std::chrono::milliseconds(1) : std::chrono::milliseconds(1000));
}

void RFCommDev::MoveReceivedIntoRead() {
  if (currentRead_ == nullptr) return;
  readDone_ += CopyReceived(*currentRead_, readDone_, std::min(currentRead_->length - readDone_, kMaxReadPiece));
  if (readDone_ == currentRead_->length || (EndsAtFirstOctet() && readDone_ > 0)) {
    CompleteCurrentRead(nt::STATUS_SUCCESS);
  }
}

// Data arrived for the port (the stack keeps it until read): events first, then the read in
// progress takes what it can.
void RFCommDev::BtReadAvailable(const u8* data, u16 length) {
  std::uint32_t events = 0;
  if ((waitMask_ & EV_RXFLAG) != 0 && data != nullptr &&
      std::find(data, data + length, specialCharacters_[3]) != data + length) {
    events |= EV_RXFLAG;
  }
  if ((waitMask_ & EV_RX80FULL) != 0 && context_.stack.BytesWaiting(Identity()) >= receiveThreshold_) {
    events |= EV_RX80FULL;
  }
  if (length > 0) events |= EV_RXCHAR;
  RaiseEvents(events);
  MoveReceivedIntoRead();
}

void RFCommDev::PurgeReads(bool queued, bool current, bool received) {
  if (queued) readQueue_->RemoveByFile(nullptr);
  Locked([&] {
    if (current && currentRead_ != nullptr) {
      readDone_ = 0;
      CompleteCurrentRead(nt::STATUS_SUCCESS);
    }
    if (received) context_.stack.FlushReceived(Identity());
  });
}

std::uint32_t RFCommDev::BytesWaitingToBeRead() { return context_.stack.BytesWaiting(Identity()); }

}  // namespace driver
