// Plays a remote device on the RFCOMM channel of a started stack: the fuzz input becomes RFCOMM
// frames (any DLCI, type, length form, credit octet, FCS right or wrong) in L2CAP payloads on
// that channel, in between the port user's operations, the link going, and the clock moving on
// so that the multiplexer's response timers and its next-step queue run. Checks what the fuzz
// controller checks on every packet the stack writes, that every frame the stack sends reads
// back, and that nothing leaks when the stack is shut down.
//
// Before the input the stack has what RfcommFuzzStack describes: DLCI 0 open, the data link on
// DLCI 2 open with credit flow (port 5, server channel 1), the remote holding 7 credits.
//
// Input:
//   octet 0         options:
//                     bit 0  the port device takes received data (it waits in the read queue
//                            for reads); otherwise received data is dropped
//                     bit 1  allocations fail after the number of successful ones given in
//                            octet 1
//   [octet 1]       that number, present only with bit 1
//   then records    kind octet, then by kind & 0x07:
//                     0, 6  address, control, flags, [credits], n, n octets, [fcs]: a frame
//                           built here. flags bit 0: the two-octet length form; bit 1: a credit
//                           octet follows; bit 2: the FCS octet follows and is sent as it is
//                           (otherwise the right one is)
//                     1     n (2, little-endian), n octets: sent as they are; with kind bit 3
//                           their last octet is replaced by the right FCS for the frame they
//                           start with
//                     2     s: the clock moves on s seconds
//                     3     operation octet: bits 0-2 what the port user does, bits 3-7 its
//                           argument a:
//                             0  writes a * 23 + 1 octets on port 5
//                             1  reads up to a * 16 + 1 octets from port 5
//                             2  closes port 5 (a even) or port 6 (a odd)
//                             3  flushes port 5's read queue
//                             4  sets the modem status of port 5: signals a << 3, break a & 7
//                             5  asks the remote for port settings on port 5 (from a)
//                             6  connects port 6 to server channel a % 32 of the remote
//                             7  port 5 listens on server channel 1 again (a even) or stops
//                                listening (a odd)
//                     4     credits, n, n octets: data from the remote on DLCI 2 with the
//                           right FCS, with a credit octet unless credits is 0
//                     5     reason: the link goes with that reason; when it is gone, the
//                           remote makes it again, reopens the channel and DLCI 0
//                     7     n, n octets: a multiplexer command (UIH on DLCI 0, right FCS)
//   (a record cut short by the end of the input is taken as far as it goes)
#include <cstdint>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/rfcomm_fuzz_stack.h"
#include "stack/rfcomm/rfcomm_frame.h"
#include "stack/vcomm/vcomm.h"

namespace {

constexpr std::uint8_t kTakeReadData = 0x01;
constexpr std::uint8_t kFailAllocations = 0x02;
constexpr std::uint8_t kFixFcs = 0x08;

constexpr u8 kLongLength = 0x01;
constexpr u8 kWithCredits = 0x02;
constexpr u8 kGivenFcs = 0x04;
constexpr u8 kPageScanRepetitionR1 = 1;

enum Kind : std::uint8_t {
  kBuiltFrame = 0,
  kRawFrame = 1,
  kClock = 2,
  kUserOperation = 3,
  kData = 4,
  kLink = 5,
  kMuxCommand = 7,
};

enum Operation : std::uint8_t {
  kWrite = 0,
  kRead = 1,
  kClose = 2,
  kFlush = 3,
  kModemStatus = 4,
  kPortSettings = 5,
  kConnect = 6,
  kListen = 7,
};

void UserOperation(RfcommFuzzStack& stack, std::uint8_t operation) {
  const u8 a = operation >> 3;
  switch (operation & 0x07) {
    case kWrite: {
      std::vector<u8> data(a * 23u + 1u);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i);
      stack.User([&] { HtWrite(kFuzzServerPort, static_cast<u16>(data.size()), data.data()); });
      break;
    }
    case kRead: {
      std::vector<u8> into(a * 16u + 1u);
      stack.User([&] { HtRead(kFuzzServerPort, static_cast<u16>(into.size()), into.data()); });
      break;
    }
    case kClose: stack.User([&] { HtCloseCon((a & 1) != 0 ? kFuzzOutgoingPort : kFuzzServerPort); }); break;
    case kFlush: stack.User([] { HtFlushReceiveQ(kFuzzServerPort); }); break;
    case kModemStatus: stack.User([&] { HtSetMSC(kFuzzServerPort, static_cast<u8>(a << 3), a & 7); }); break;
    case kPortSettings: {
      const TRPS settings{static_cast<u8>(a & 7), static_cast<u8>(a >> 3), static_cast<u8>(a), 0x11, 0x13,
                          static_cast<u16>(a * 0x0801)};
      stack.User([&] { HtSetRPN(kFuzzServerPort, &settings); });
      break;
    }
    case kConnect:
      stack.User([&] {
        HtCreateCon(kFuzzOutgoingPort, &kFuzzRemote, kPsmRfcomm, a, 0, kPageScanRepetitionR1, 0, 1, false, false);
      });
      break;
    case kListen:
      stack.User([&] {
        if ((a & 1) != 0) {
          HtUnregisterResponder(kFuzzServerPort);
        } else {
          HtRegisterResponder(kFuzzServerPort, kPsmRfcomm, kFuzzServerChannel);
        }
      });
      break;
  }
}

// The right FCS in place of the last octet of a frame that starts with address and control.
void FixFcs(std::vector<u8>& frame) {
  if (frame.size() < 4) return;
  const bool uih = (frame[1] & static_cast<u8>(~kRfControlPF)) == kFrameUIH;
  frame.back() = CalcFCS(frame.data(), uih ? 2 : 3);
}

void LinkRecord(RfcommFuzzStack& stack, u8 reason) {
  if (stack.controller.LinkOpen()) {
    stack.controller.DropLink(reason);
    return;
  }
  if (!stack.controller.AcceptLinkFrom(kFuzzRemote)) return;
  const u16 lcid = stack.l2cap.OpenChannelFromRemote(kFuzzRfcommRemoteCid, kPsmRfcomm);
  if (lcid == 0) return;
  stack.lcid = lcid;
  stack.Deliver(BuildFrame(RemoteAddress(0, true), kFrameSABM | kRfControlPF, {}, false, -1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzInput in(data, size);
  const std::uint8_t options = in.Octet();
  const int failAfter = in.AllocationLimit((options & kFailAllocations) != 0);

  RfcommFuzzStack stack;
  if (!stack.Start()) FuzzFinding("the stack did not reach its starting point");
  stack.host.takeReadData = (options & kTakeReadData) != 0;
  stack.host.failAllocationsAfter = failAfter;

  while (in.More()) {
    const std::uint8_t kind = in.Octet();
    switch (kind & 0x07) {
      case kRawFrame: {
        std::vector<u8> frame = in.Octets(in.Le16());
        if ((kind & kFixFcs) != 0) FixFcs(frame);
        stack.Deliver(frame);
        break;
      }
      case kClock:
        stack.host.AdvanceSeconds(in.Octet());
        stack.controller.Serve();
        break;
      case kUserOperation: UserOperation(stack, in.Octet()); break;
      case kData: {
        const u8 credits = in.Octet();
        const std::vector<u8> information = in.Octets(in.Octet());
        const u8 control = credits != 0 ? kFrameUIH | kRfControlPF : kFrameUIH;
        stack.Deliver(BuildFrame(RemoteAddress(kFuzzDataDlci, true), control, information, false,
                                 credits != 0 ? credits : -1));
        break;
      }
      case kLink: LinkRecord(stack, in.Octet()); break;
      case kMuxCommand: stack.DeliverMuxCommand(in.Octets(in.Octet())); break;
      default: {
        const u8 address = in.Octet();
        const u8 control = in.Octet();
        const u8 flags = in.Octet();
        const int credits = (flags & kWithCredits) != 0 ? in.Octet() : -1;
        const std::vector<u8> information = in.Octets(in.Octet());
        const bool given = (flags & kGivenFcs) != 0;
        const u8 fcs = given ? in.Octet() : 0;
        stack.Deliver(BuildFrame(address, control, information, (flags & kLongLength) != 0, credits, !given, fcs));
        break;
      }
    }
  }
  stack.Finish();
  return 0;
}
