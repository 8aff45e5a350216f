// Plays a remote device sending multiplexer control commands: each record of the fuzz input is
// the information field of one UIH frame on DLCI 0 (PN, MSC, RPN, RLS, Test, FCon, FCoff, NSC or
// any other type octet; either length form; any C/R bits; length octets that disagree with the
// values), wrapped here into a frame with the right FCS and sent on the RFCOMM channel. The
// port user's commands and the clock give the remote's responses something to answer. Checks
// what the fuzz controller checks on every packet the stack writes, that every frame the stack
// sends reads back, and that nothing leaks when the stack is shut down.
//
// Before the input the stack has what RfcommFuzzStack describes: DLCI 0 open, the data link on
// DLCI 2 open with credit flow (port 5, server channel 1).
//
// Input: records, each
//   flags octet   bit 0: the frame's address has C/R = 0 (as on the remote's responses)
//                 bit 1: the frame's length field in its two-octet form
//                 bit 2: before the frame, port 5 asks for port settings (an RPN request)
//                 bit 3: before the frame, port 5 sends its modem status (an MSC command)
//                 bit 4: after the frame, the clock moves on 21 seconds (response timers)
//   n, n octets   the information field
//   (a record cut short by the end of the input is taken as far as it goes)
#include <cstdint>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/rfcomm_fuzz_stack.h"
#include "stack/rfcomm/rfcomm_frame.h"
#include "stack/vcomm/vcomm.h"

namespace {

constexpr std::uint8_t kResponseAddress = 0x01;
constexpr std::uint8_t kLongLength = 0x02;
constexpr std::uint8_t kAskPortSettings = 0x04;
constexpr std::uint8_t kSendModemStatus = 0x08;
constexpr std::uint8_t kClockAfter = 0x10;
constexpr u32 kPastResponseTimeout = 21;
constexpr u8 kSignalsRtcRtr = 0x0C;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  RfcommFuzzStack stack;
  if (!stack.Start()) FuzzFinding("the stack did not reach its starting point");

  while (in.More()) {
    const std::uint8_t flags = in.Octet();
    const std::vector<u8> information = in.Octets(in.Octet());
    if ((flags & kAskPortSettings) != 0) {
      const TRPS settings{};
      stack.User([&] { HtSetRPN(kFuzzServerPort, &settings); });
    }
    if ((flags & kSendModemStatus) != 0) stack.User([] { HtSetMSC(kFuzzServerPort, kSignalsRtcRtr, 0); });
    const u8 address = RemoteAddress(0, (flags & kResponseAddress) == 0);
    stack.Deliver(BuildFrame(address, kFrameUIH, information, (flags & kLongLength) != 0, -1));
    if ((flags & kClockAfter) != 0) {
      stack.host.AdvanceSeconds(kPastResponseTimeout);
      stack.controller.Serve();
    }
  }
  stack.Finish();
  return 0;
}
