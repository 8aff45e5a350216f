// Plays a remote device on the signalling channel of a started stack: the fuzz input becomes
// ACL packets on channel 0x0001 of the one link, in between the operations of the channels'
// user, the link going and coming, and the clock moving on so that request, configuration,
// security and idle timers run out. Checks what the fuzz controller checks on every packet the
// stack writes, that every payload fits its channel, and that nothing leaks when the stack is
// shut down.
//
// Before the input the stack has:
//   - the link to the remote device, which made it;
//   - channel 0x0040, open, to PSM 0x1001, whose remote channel id is 0x0070 (opened by the
//     remote device; the remote device's own Configuration Request had identifier 0x52);
//   - channel 0x0041, the stack's own Connection Request to PSM 0x1001 outstanding
//     (identifier 2), so that responses have something to match.
//
// Input:
//   octet 0         options:
//                     bits 0-1  the host's answer to channels the remote device opens: refuse,
//                               accept, ask the user, accept
//                     bit 2     the host wants those channels authenticated
//                     bit 3     the host wants them encrypted
//                     bits 4-5  how the controller ends authentication and encryption:
//                               success, failure, never, success
//                     bit 6     allocations fail after the number of successful ones given in
//                               octet 1
//   [octet 1]       that number, present only with bit 6
//   then records    kind octet, then by kind & 0x07:
//                     0, 6, 7  n, n octets: one signalling frame with them as its commands
//                     1        length (2, little-endian), n, n octets: the same, with the
//                              frame's L2CAP length stated by the input
//                     2        n, n octets: a continuation packet on the link
//                     3        s: the clock moves on s seconds
//                     4        operation octet: bits 0-2 what the channels' user does, bits
//                              3-7 its argument a:
//                                0  asks for a channel to PSM 0x1001 of the remote device
//                                1  closes channel 0x0040 + a
//                                2  writes a * 13 octets on channel 0x0040 + a % 4
//                                3  answers the user's authorization: granted when a is odd
//                                4  answers a configuration on channel 0x0040 + a % 4, with
//                                   MTU 48 << a / 4
//                                5  answers the remote device's Connection Request for channel
//                                   0x0040 + a % 4 with result a / 4
//                                other: nothing
//                     5        reason: the link goes with that reason, or, when it is gone,
//                              the remote device makes it again
//                   (a record cut short by the end of the input is taken as far as it goes)
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/l2cap_fuzz_stack.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_signalling.h"

namespace {

constexpr std::uint8_t kAnswerMask = 0x03;
constexpr std::uint8_t kAskAuthentication = 0x04;
constexpr std::uint8_t kWantEncryption = 0x08;
constexpr int kSecurityOutcomeShift = 4;
constexpr std::uint8_t kFailAllocations = 0x40;

constexpr u16 kOpenChannelRemoteCid = 0x0070;
constexpr u16 kFirstChannel = 0x0040;
constexpr u8 kPageScanRepetitionR1 = 0x01;

enum Kind : std::uint8_t {
  kFrame = 0,
  kFrameStatedLength = 1,
  kContinuation = 2,
  kClock = 3,
  kUserOperation = 4,
  kLink = 5,
};

enum Operation : std::uint8_t {
  kConnect = 0,
  kDisconnect = 1,
  kWrite = 2,
  kAuthorize = 3,
  kConfigAnswer = 4,
  kConnectAnswer = 5,
};

FuzzController::Outcome SecurityOutcome(std::uint8_t options) {
  switch ((options >> kSecurityOutcomeShift) & 0x03) {
    case 1: return FuzzController::Outcome::kFailure;
    case 2: return FuzzController::Outcome::kNever;
    default: return FuzzController::Outcome::kSuccess;
  }
}

int HostAnswer(std::uint8_t options) {
  switch (options & kAnswerMask) {
    case 0: return kHostAnswerNo;
    case 2: return kHostAnswerPending;
    default: return kHostAnswerNow;
  }
}

void SendFrame(L2capFuzzStack& stack, u16 statedLength, const std::vector<u8>& commands) {
  std::vector<u8> frame(4 + commands.size());
  WriteLE16(frame.data(), statedLength);
  WriteLE16(frame.data() + 2, kL2SignallingChannel);
  std::copy(commands.begin(), commands.end(), frame.begin() + 4);
  stack.controller.DeliverAcl(true, frame.data(), frame.size());
}

void RequestChannel(L2capFuzzStack& stack) {
  stack.host.Enter([] {
    L2CA_ConnectReq(kFuzzPsm, &kFuzzRemote, 0, kPageScanRepetitionR1, 0, 0, 1, false, false, false);
  });
  stack.controller.Serve();
}

void UserOperation(L2capFuzzStack& stack, std::uint8_t operation) {
  const u8 a = operation >> 3;
  const u16 someChannel = static_cast<u16>(kFirstChannel + a % 4);
  switch (operation & 0x07) {
    case kConnect: RequestChannel(stack); return;
    case kDisconnect: stack.host.Enter([&] { L2CA_DisconnectReq(static_cast<u16>(kFirstChannel + a)); }); break;
    case kWrite:
      stack.host.Enter([&] {
        const u16 length = static_cast<u16>(a * 13);
        TStackBuffer* buffer = TlAllocBuf(kStartL2capFragment + length, kStartL2capFragment, length);
        if (buffer == nullptr) return;
        for (u16 i = 0; i < length; ++i) TlBufData(buffer)[i] = static_cast<u8>(i);
        if (!L2CA_WriteData(someChannel, buffer)) TlFreeBuf(buffer);
      });
      break;
    case kAuthorize: stack.host.Enter([&] { L2AuthorizeDev(&kFuzzRemote, kFuzzPsm, (a & 1) != 0); }); break;
    case kConfigAnswer:
      stack.host.Enter([&] {
        L2CA_ConfigRsp(someChannel, static_cast<u16>(kL2MinimumMtu << (a / 4)), L2DefaultFlow());
      });
      break;
    case kConnectAnswer:
      stack.host.Enter([&] {
        const TUsedCIDs* channel = FindCID(someChannel);
        if (channel != nullptr) L2CA_ConnectRsp(channel->connReqId, someChannel, static_cast<u16>(a / 4), 0);
      });
      break;
    default: return;
  }
  stack.controller.Serve();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzInput in(data, size);
  const std::uint8_t options = in.Octet();
  const int failAfter = in.AllocationLimit((options & kFailAllocations) != 0);

  L2capFuzzStack stack;
  if (!stack.Start() || stack.OpenChannelFromRemote(kOpenChannelRemoteCid) != kFirstChannel) {
    FuzzFinding("the stack did not reach its starting point");
  }
  RequestChannel(stack);

  stack.host.acceptAnswer = HostAnswer(options);
  stack.host.askAuthentication = (options & kAskAuthentication) != 0;
  stack.host.wantEncryption = (options & kWantEncryption) != 0;
  stack.controller.authentication = SecurityOutcome(options);
  stack.controller.encryption = SecurityOutcome(options);
  stack.host.failAllocationsAfter = failAfter;

  while (in.More()) {
    const std::uint8_t kind = in.Octet() & 0x07;
    switch (kind) {
      case kFrameStatedLength: {
        const u16 stated = in.Le16();
        const std::vector<u8> commands = in.Octets(in.Octet());
        SendFrame(stack, stated, commands);
        break;
      }
      case kContinuation: {
        const std::vector<u8> octets = in.Octets(in.Octet());
        stack.controller.DeliverAcl(false, octets.data(), octets.size());
        break;
      }
      case kClock:
        stack.host.AdvanceSeconds(in.Octet());
        stack.controller.Serve();
        break;
      case kUserOperation: UserOperation(stack, in.Octet()); break;
      case kLink: {
        const u8 reason = in.Octet();
        if (stack.controller.LinkOpen()) {
          stack.controller.DropLink(reason);
        } else {
          stack.controller.AcceptLinkFrom(kFuzzRemote);
        }
        break;
      }
      default: {
        const std::vector<u8> commands = in.Octets(in.Octet());
        SendFrame(stack, static_cast<u16>(commands.size()), commands);
        break;
      }
    }
  }
  stack.Finish();
  return 0;
}
