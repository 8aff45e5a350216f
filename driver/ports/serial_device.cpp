/*
 * Answers serial device-control requests: it checks the buffer lengths, decodes little-endian
 * input, reads or changes the port's settings under the lock, and encodes the reply into the same
 * buffer. DeviceControl picks the case; the Ioctl methods do the work and return a status, and
 * DeviceControl then completes the request with it. Wait-mask requests and codes the switch does
 * not know are passed on uncompleted, so whoever receives them must complete them. Input and
 * output share systemBuffer, so input has to be read before an Output is built over it.
 */
#include "driver/ports/serial_device.h"

#include <array>
#include <cstring>

namespace driver {

namespace {

// Builds the number from its highest octet down, with i running 3, 2, 1, 0: the octets 00 C2 01 00
// give 0x0001C200, which is 115200. There is no bounds check, so the caller must first have made
// sure that offset + 4 octets were given.
std::uint32_t U32At(const nt::IoRequest& request, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;) value = (value << 8) | request.systemBuffer[offset + i];
  return value;
}

// Writes little-endian numbers into a request's output.
class Output {
 public:
  // Clears the reply area, which wipes any input still lying there. Fields that are not written
  // afterwards therefore read as zero, and nothing of the request's input is left in the reply.
  Output(nt::IoRequest& request, std::size_t size) : request_(request), size_(size) {
    if (request_.systemBuffer.size() < size) request_.systemBuffer.resize(size);
    std::memset(request_.systemBuffer.data(), 0, size);
  }
  Output& U8(std::uint8_t value) { return Put(value, 1); }
  Output& U16(std::uint16_t value) { return Put(value, 2); }
  Output& U32(std::uint32_t value) { return Put(value, 4); }
  // The size asked for at construction, not the octets written so far, so a reply with zero
  // padding at its end is still reported at full length.
  std::size_t Size() const { return size_; }

 private:
  // Appends the low octet first: 0x1234 as two octets is stored as 34 12. Nothing stops at size_,
  // so the fields a caller chains must not add up to more than the size it gave.
  Output& Put(std::uint32_t value, std::size_t octets) {
    for (std::size_t i = 0; i < octets; ++i) request_.systemBuffer[at_ + i] = static_cast<std::uint8_t>(value >> (8 * i));
    at_ += octets;
    return *this;
  }
  nt::IoRequest& request_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// What the port can do, as an application's properties request reads it.
constexpr std::uint16_t kPropertiesLength = 64;
constexpr std::uint16_t kPropertiesVersion = 2;
// A capability bit for the properties reply, not a rate in bits per second; baudRate_ holds the
// plain number.
constexpr std::uint32_t kMaxBaud115200 = 0x00020000;
constexpr std::uint32_t kProviderRs232 = 1;
constexpr std::uint32_t kCapabilities = 0x1CF;  // DTR/DSR, RTS/CTS, RLSD, parity, time-outs, chars
constexpr std::uint32_t kSettableParameters = 0x7F;
constexpr std::uint32_t kSettableBauds = 0x67F00;
constexpr std::uint16_t kSettableDataBits = 0x000F;
constexpr std::uint16_t kSettableStopParity = 0x1F03;
// Only reported in the properties; the limit IoctlSetQueueSize enforces is the next constant, so a
// change to one does not move the other.
constexpr std::uint32_t kReceiveQueueSize = 4096;
constexpr std::uint32_t kLargestQueueSize = 4096;

}  // namespace

nt::NTSTATUS SerialDevice::DeviceControl(nt::IoRequest& request) {
  // Completes the request and hands the same status back to the caller. The Ioctl methods only
  // return a status; one that also completed the request would complete it twice.
  const auto finish = [&](nt::NTSTATUS status, std::size_t information = 0) {
    request.Complete(status, information);
    return status;
  };
  const std::size_t room = request.outputBufferLength;
  const std::size_t given = request.inputBufferLength;
  // The buffer is made to hold the longer of input and output, so that reads up to `given` and
  // writes up to `room` both stay inside it.
  if (request.systemBuffer.size() < std::max(room, given)) request.systemBuffer.resize(std::max(room, given));
  const auto tooSmall = [&] { return finish(nt::STATUS_BUFFER_TOO_SMALL); };

  switch (request.ioControlCode) {
    case nt::IOCTL_SERIAL_SET_BAUD_RATE:
      if (given < 4) return tooSmall();
      return finish(IoctlSetBaudRate(U32At(request, 0)));
    case nt::IOCTL_SERIAL_SET_QUEUE_SIZE:
      // Two numbers must be present, though only the first, the input size, is used.
      if (given < 8) return tooSmall();
      return finish(IoctlSetQueueSize(U32At(request, 0)));
    case nt::IOCTL_SERIAL_SET_LINE_CONTROL: {
      const auto line = nt::DecodeLineControl(std::span<const std::uint8_t>(request.systemBuffer.data(), given));
      if (!line) return tooSmall();
      return finish(IoctlSetLineControl(*line));
    }
    case nt::IOCTL_SERIAL_SET_BREAK_ON: return finish(SendBreakSignal());
    case nt::IOCTL_SERIAL_SET_BREAK_OFF:
    case nt::IOCTL_SERIAL_SET_XOFF:
    case nt::IOCTL_SERIAL_SET_XON:
    case nt::IOCTL_SERIAL_XOFF_COUNTER: return finish(nt::STATUS_SUCCESS);
    case nt::IOCTL_SERIAL_IMMEDIATE_CHAR:
    case nt::IOCTL_SERIAL_LSRMST_INSERT:
    case nt::IOCTL_SERIAL_GET_COMMCONFIG:
    case nt::IOCTL_SERIAL_SET_COMMCONFIG: return finish(nt::STATUS_INVALID_PARAMETER);
    case nt::IOCTL_SERIAL_SET_TIMEOUTS: {
      const auto timeouts = nt::DecodeTimeouts(std::span<const std::uint8_t>(request.systemBuffer.data(), given));
      if (!timeouts) return tooSmall();
      // StartWrite works out its timer once, when a write starts, so a write already in progress
      // keeps its old time-out and the new values count from the next one.
      Locked([&] { timeouts_ = *timeouts; });
      return finish(nt::STATUS_SUCCESS);
    }
    case nt::IOCTL_SERIAL_GET_TIMEOUTS: {
      if (room < nt::SerialTimeouts::kSize) return tooSmall();
      const nt::SerialTimeouts t = Locked([&] { return timeouts_; });
      Output out(request, nt::SerialTimeouts::kSize);
      out.U32(t.readIntervalTimeout).U32(t.readTotalTimeoutMultiplier).U32(t.readTotalTimeoutConstant);
      out.U32(t.writeTotalTimeoutMultiplier).U32(t.writeTotalTimeoutConstant);
      return finish(nt::STATUS_SUCCESS, out.Size());
    }
    case nt::IOCTL_SERIAL_SET_DTR: return finish(IoctlSetDTR(true));
    case nt::IOCTL_SERIAL_CLR_DTR: return finish(IoctlSetDTR(false));
    case nt::IOCTL_SERIAL_SET_RTS: return finish(IoctlSetRTS(true));
    case nt::IOCTL_SERIAL_CLR_RTS: return finish(IoctlSetRTS(false));
    case nt::IOCTL_SERIAL_RESET_DEVICE: return finish(IoctlReset());
    case nt::IOCTL_SERIAL_GET_WAIT_MASK: {
      if (room < 4) return tooSmall();
      Output out(request, 4);
      out.U32(Locked([&] { return waitMask_; }));
      return finish(nt::STATUS_SUCCESS, 4);
    }
    case nt::IOCTL_SERIAL_SET_WAIT_MASK:
      if (given < 4) return tooSmall();
      if ((U32At(request, 0) & ~kSupportedEvents) != 0) return finish(nt::STATUS_INVALID_PARAMETER);
      // Not completed here: QueueWaitRequest takes the request over, and its status is returned
      // unchanged. The same holds for the wait below.
      return QueueWaitRequest(request);
    case nt::IOCTL_SERIAL_WAIT_ON_MASK:
      if (room < 4) return tooSmall();
      // With an empty mask no event is selected that could end the wait, so the request is refused
      // instead of queued.
      if (Locked([&] { return waitMask_; }) == 0) return finish(nt::STATUS_INVALID_PARAMETER);
      return QueueWaitRequest(request);
    case nt::IOCTL_SERIAL_PURGE: {
      if (given < 4) return tooSmall();
      const std::uint32_t flags = U32At(request, 0);
      // The four purge flags together make 0xF, so a larger value contains an unknown bit. Zero
      // passes and purges nothing.
      if (flags > 0xF) return finish(nt::STATUS_INVALID_PARAMETER);
      return finish(IoctlPurge(flags));
    }
    case nt::IOCTL_SERIAL_GET_BAUD_RATE: {
      if (room < 4) return tooSmall();
      Output out(request, 4);
      out.U32(Locked([&] { return baudRate_; }));
      return finish(nt::STATUS_SUCCESS, 4);
    }
    case nt::IOCTL_SERIAL_GET_LINE_CONTROL: {
      if (room < nt::SerialLineControl::kSize) return finish(nt::STATUS_INVALID_PARAMETER);
      const nt::SerialLineControl line = Locked([&] { return IoctlGetLineControl(); });
      Output out(request, nt::SerialLineControl::kSize);
      out.U8(line.stopBits).U8(line.parity).U8(line.wordLength);
      return finish(nt::STATUS_SUCCESS, out.Size());
    }
    case nt::IOCTL_SERIAL_GET_CHARS: {
      if (room < 6) return tooSmall();
      const auto chars = Locked([&] { return specialCharacters_; });
      Output out(request, 6);
      for (u8 c : chars) out.U8(c);
      return finish(nt::STATUS_SUCCESS, 6);
    }
    case nt::IOCTL_SERIAL_SET_CHARS:
      if (given < 6) return tooSmall();
      Locked([&] {
        // The last two of the six characters are XON and XOFF, and are copied into the port
        // settings as well. Their mask bits are added with OR, so parameters marked earlier stay
        // marked.
        std::memcpy(specialCharacters_.data(), request.systemBuffer.data(), 6);
        portSettings_.xon = specialCharacters_[4];
        portSettings_.xoff = specialCharacters_[5];
        portSettings_.parameterMask |= 0x0060;  // XON and XOFF characters
      });
      return finish(nt::STATUS_SUCCESS);
    case nt::IOCTL_SERIAL_GET_HANDFLOW: {
      if (room < nt::SerialHandFlow::kSize) return tooSmall();
      const nt::SerialHandFlow handFlow = Locked([&] { return handFlow_; });
      nt::EncodeHandFlow(handFlow, std::span<std::uint8_t>(request.systemBuffer.data(), room));
      return finish(nt::STATUS_SUCCESS, nt::SerialHandFlow::kSize);
    }
    case nt::IOCTL_SERIAL_SET_HANDFLOW: {
      const auto handFlow = nt::DecodeHandFlow(std::span<const std::uint8_t>(request.systemBuffer.data(), given));
      if (!handFlow) return tooSmall();
      // Refused before anything is stored: bits outside the defined ones, all DTR control bits set
      // at once, or a limit that is negative as a signed number (0xFFFFFFFF reads as -1).
      const bool invalid = (handFlow->controlHandShake & nt::SERIAL_CONTROL_INVALID) != 0 ||
                           (handFlow->flowReplace & nt::SERIAL_FLOW_INVALID) != 0 ||
                           (handFlow->controlHandShake & nt::SERIAL_DTR_MASK) == nt::SERIAL_DTR_MASK ||
                           static_cast<std::int32_t>(handFlow->xonLimit) < 0 ||
                           static_cast<std::int32_t>(handFlow->xoffLimit) < 0;
      if (invalid) return finish(nt::STATUS_INVALID_PARAMETER);
      return finish(IoctlSetHandFlow(*handFlow));
    }
    case nt::IOCTL_SERIAL_GET_MODEMSTATUS: {
      if (room < 4) return tooSmall();
      // Called without the lock, unlike IoctlGetLineControl and IoctlGetDTRRTS, so an override has
      // to take it itself for any shared state it reads.
      const std::uint32_t status = IoctlGetModemStatus();
      Output out(request, 4);
      out.U32(status);
      return finish(nt::STATUS_SUCCESS, 4);
    }
    case nt::IOCTL_SERIAL_GET_COMMSTATUS:
      if (room < 20) return tooSmall();
      PutCommStatus(request);
      return finish(nt::STATUS_SUCCESS, 20);
    case nt::IOCTL_SERIAL_GET_PROPERTIES:
      if (room < kPropertiesLength) return tooSmall();
      PutProperties(request);
      return finish(nt::STATUS_SUCCESS, kPropertiesLength);
    case nt::IOCTL_SERIAL_GET_DTRRTS: {
      if (room < 4) return tooSmall();
      Output out(request, 4);
      out.U32(Locked([&] { return IoctlGetDTRRTS(); }));
      return finish(nt::STATUS_SUCCESS, 4);
    }
    case nt::IOCTL_SERIAL_CONFIG_SIZE: {
      if (room < 4) return tooSmall();
      Output out(request, 4);
      out.U32(0);
      return finish(nt::STATUS_SUCCESS, 4);
    }
    case nt::IOCTL_SERIAL_GET_STATS: {
      if (room < 24) return tooSmall();
      // Copied in one go under the lock, so that the six counters belong to the same moment; six
      // numbers of four octets make the 24.
      const PortStatistics s = Locked([&] { return statistics_; });
      Output out(request, 24);
      out.U32(s.receivedCount).U32(s.transmittedCount).U32(s.frameErrorCount);
      out.U32(s.serialOverrunErrorCount).U32(s.bufferOverrunErrorCount).U32(s.parityErrorCount);
      return finish(nt::STATUS_SUCCESS, 24);
    }
    case nt::IOCTL_SERIAL_CLEAR_STATS:
      Locked([&] { ClearStatistics(); });
      return finish(nt::STATUS_SUCCESS);
    default: break;
  }
  // Each case above returns, so only codes the switch does not list get here.
  return DeviceSpecificControl(request);
}

// Completes the request itself, because DeviceControl returns its result without calling finish;
// an override must do the same.
nt::NTSTATUS SerialDevice::DeviceSpecificControl(nt::IoRequest& request) {
  request.Complete(nt::STATUS_INVALID_PARAMETER);
  return nt::STATUS_INVALID_PARAMETER;
}

nt::NTSTATUS SerialDevice::IoctlSetBaudRate(std::uint32_t rate) {
  Locked([&] { baudRate_ = rate; });
  return nt::STATUS_SUCCESS;
}

// Accepts the settings without keeping them; a port that should report them back overrides this
// together with IoctlGetLineControl.
nt::NTSTATUS SerialDevice::IoctlSetLineControl(const nt::SerialLineControl& /*line*/) { return nt::STATUS_SUCCESS; }

nt::NTSTATUS SerialDevice::IoctlSetHandFlow(const nt::SerialHandFlow& handFlow) {
  Locked([&] { handFlow_ = handFlow; });
  return nt::STATUS_SUCCESS;
}

nt::NTSTATUS SerialDevice::IoctlSetDTR(bool /*on*/) { return nt::STATUS_SUCCESS; }

nt::NTSTATUS SerialDevice::IoctlSetRTS(bool /*on*/) { return nt::STATUS_SUCCESS; }

// Only the baud rate goes back to its starting value; time-outs, special characters, handshake
// settings and the wait mask stay as they are.
nt::NTSTATUS SerialDevice::IoctlReset() {
  Locked([&] { baudRate_ = 115200; });
  return nt::STATUS_SUCCESS;
}

nt::NTSTATUS SerialDevice::IoctlPurge(std::uint32_t flags) {
  // PurgeWrites takes the lock itself, so it is not held here. With 0x1 only the queued writes are
  // removed, with 0x4 only the write in progress is ended, and with 0x5 the queue goes first,
  // before ending the current write starts the next request.
  if ((flags & SERIAL_PURGE_TXABORT) != 0 || (flags & SERIAL_PURGE_TXCLEAR) != 0) {
    PurgeWrites((flags & SERIAL_PURGE_TXABORT) != 0, (flags & SERIAL_PURGE_TXCLEAR) != 0);
  }
  if ((flags & SERIAL_PURGE_RXABORT) != 0 || (flags & SERIAL_PURGE_RXCLEAR) != 0) {
    PurgeReads((flags & SERIAL_PURGE_RXABORT) != 0, (flags & SERIAL_PURGE_RXABORT) != 0,
               (flags & SERIAL_PURGE_RXCLEAR) != 0);
  }
  return nt::STATUS_SUCCESS;
}

// The receive threshold for the 80%-full event follows the input size (4096 gives 5120, the
// value a port starts with).
nt::NTSTATUS SerialDevice::IoctlSetQueueSize(std::uint32_t inSize) {
  // The limit also keeps the multiplication below small, at most 40960. Multiplying before
  // dividing keeps the precision: 1001 gives 1251. A refused size leaves the threshold unchanged.
  if (inSize > kLargestQueueSize) return nt::STATUS_INSUFFICIENT_RESOURCES;
  Locked([&] { receiveThreshold_ = inSize * 10 / 8; });
  return nt::STATUS_SUCCESS;
}

void SerialDevice::PutProperties(nt::IoRequest& request) {
  // Counts what is left of the write in progress; writes still waiting in the queue are not
  // included.
  const std::uint32_t unsent = Locked([&] { return BytesNotYetWritten(); });
  Output out(request, kPropertiesLength);
  // The fields written here and below take 52 octets (20, 20 and 12); the remaining 12 of the 64
  // stay zero from Output's constructor.
  out.U16(kPropertiesLength).U16(kPropertiesVersion).U32(1).U32(0).U32(0).U32(0);
  out.U32(kMaxBaud115200).U32(kProviderRs232).U32(kCapabilities).U32(kSettableParameters).U32(kSettableBauds);
  out.U16(kSettableDataBits).U16(kSettableStopParity).U32(unsent).U32(kReceiveQueueSize);
}

void SerialDevice::PutCommStatus(nt::IoRequest& request) {
  std::uint32_t hold = 0, waiting = 0, unsent = 0;
  // All three are read under one lock, so the stack cannot move data between them and the reply
  // describes a single moment.
  Locked([&] {
    hold = TransmitHold();
    waiting = BytesWaitingToBeRead();
    unsent = BytesNotYetWritten();
  });
  Output out(request, 20);
  // Four numbers and two single octets make 18; the last two of the 20 are padding and stay zero.
  out.U32(0).U32(hold).U32(waiting).U32(unsent).U8(0).U8(0);
}

}  // namespace driver
