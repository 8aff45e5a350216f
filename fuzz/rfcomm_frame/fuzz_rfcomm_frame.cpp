// Reads any octets as an RFCOMM frame, from memory of exactly their size so that a read past
// the received octets is caught. A frame that is accepted is built again from what was read:
// the rebuilt frame must read back the same, and must equal the received octets whenever they
// were written the way this stack writes frames (the length field matching the information
// field, in the shortest form).
//
// Input:
//   octet 0    bit 0: the link uses credit-based flow control
//   then       the received frame
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/support/fuzz_host.h"
#include "stack/core/stack_buffer.h"
#include "stack/rfcomm/rfcomm_frame.h"

namespace {

constexpr std::uint8_t kCreditFlow = 0x01;

bool SameFields(const TRfFrame& a, const TRfFrame& b) {
  return a.dlci == b.dlci && a.cr == b.cr && a.type == b.type && a.pf == b.pf && a.hasCredits == b.hasCredits &&
         a.credits == b.credits && a.informationLength == b.informationLength &&
         std::memcmp(a.information, b.information, a.informationLength) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool creditFlow = (data[0] & kCreditFlow) != 0;
  const std::size_t length = size - 1;
  std::unique_ptr<u8[]> received(new u8[length == 0 ? 1 : length]);
  if (length != 0) std::memcpy(received.get(), data + 1, length);

  TRfFrame frame{};
  if (RfParseFrame(received.get(), length, creditFlow, &frame) != TRfParseResult::kOk) return 0;
  if (frame.frameLength > length || frame.information < received.get() ||
      frame.information + frame.informationLength > received.get() + length) {
    std::abort();  // the frame claims octets that were not received
  }

  FuzzHost host;
  host.Start();
  host.CompleteWrites();
  host.Enter([&] {
    const unsigned start = kStartRfcommFrame;
    TStackBuffer* buffer = TlAllocBuf(start + frame.informationLength + 1u, start, frame.informationLength);
    if (buffer == nullptr) std::abort();
    if (frame.informationLength != 0) std::memcpy(TlBufData(buffer), frame.information, frame.informationLength);
    const s32 credits = frame.hasCredits != 0 ? frame.credits : kRfNoCredits;
    if (!RfWriteFrame(buffer, frame.dlci, frame.cr, frame.type, frame.pf, credits)) std::abort();

    TRfFrame again{};
    if (RfParseFrame(TlBufData(buffer), buffer->length, creditFlow, &again) != TRfParseResult::kOk) std::abort();
    if (!SameFields(frame, again)) std::abort();
    const bool writtenAsWeWrite =
        frame.announcedLength == frame.informationLength &&
        frame.headerLength == RfHeaderLength(frame.informationLength, frame.hasCredits != 0);
    if (writtenAsWeWrite &&
        (buffer->length != frame.frameLength || std::memcmp(TlBufData(buffer), received.get(), buffer->length) != 0)) {
      std::abort();
    }
    TlFreeBuf(buffer);
  });
  host.Shutdown();
  if (host.LiveAllocations() != 0) std::abort();
  return 0;
}
