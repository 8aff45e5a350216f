/*
 * Builds RFCOMM frames octet by octet and uses them to bring the stack to an open data link. A
 * multiplexer command goes from MuxCommand through BuildFrame to Deliver, which adds the L2CAP
 * header and hands the packet to the controller. Start stores the channel id that Deliver writes
 * into each packet, so frames can be sent only after the channel is open. The constructor installs
 * the check on outgoing frames before that, so the setup exchange is checked too.
 */
#include "fuzz/support/rfcomm_fuzz_stack.h"

#include <algorithm>

#include "stack/rfcomm/rfcomm.h"
#include "stack/rfcomm/rfcomm_commands.h"
#include "stack/rfcomm/rfcomm_frame.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "stack/vcomm/vcomm.h"

namespace {

constexpr u8 kRemoteFrameSize = 0x7F;  // the N1 the remote proposes for the data link

// The FCS of a UIH frame leaves out the length field, that of other frames includes it. The P/F
// bit is masked off first, so a UIH frame with it set still counts as UIH.
bool CoversLength(u8 control) { return (control & static_cast<u8>(~kRfControlPF)) != kFrameUIH; }

}  // namespace

u8 RemoteAddress(u8 dlci, bool command) {
  // DLCI 2 gives 0x0B for a command and 0x09 for a response.
  return static_cast<u8>(dlci << 2 | (command ? kRfAddressCR : 0) | kRfAddressEA);
}

std::vector<u8> BuildFrame(u8 address, u8 control, const std::vector<u8>& information, bool longLength, int credits,
                           bool rightFcs, u8 fcs) {
  const std::size_t n = information.size();
  std::vector<u8> frame;
  frame.reserve(kRfLongestHeader + n + 1);
  frame.push_back(address);
  frame.push_back(control);
  if (!longLength && n <= kRfShortLengthLimit) {
    frame.push_back(static_cast<u8>(n << 1 | kRfLengthEA));
  } else {
    // The long form keeps the low 7 bits above a clear EA bit, then the rest in a second octet:
    // 200 becomes 0x90, 0x01.
    frame.push_back(static_cast<u8>((n & 0x7F) << 1));
    frame.push_back(static_cast<u8>(n >> 7));
  }
  const u8 covered = CoversLength(control) ? 3 : 2;
  const u8 right = CalcFCS(frame.data(), covered);
  // The credit octet is counted neither in the length field nor in the FCS; -1 leaves it out.
  if (credits >= 0 && credits <= 0xFF) frame.push_back(static_cast<u8>(credits));
  frame.insert(frame.end(), information.begin(), information.end());
  frame.push_back(rightFcs ? right : fcs);
  return frame;
}

std::vector<u8> MuxCommand(u8 type, const std::vector<u8>& values, bool longLength) {
  const std::size_t n = values.size();
  std::vector<u8> command;
  command.reserve(3 + n);
  command.push_back(type);
  if (!longLength && n <= kRfShortLengthLimit) {
    // This length counts the values alone: the 8 values of a PN give 0x11, and the enclosing frame
    // then counts 10 octets.
    command.push_back(static_cast<u8>(n << 1 | kRfLengthEA));
  } else {
    command.push_back(static_cast<u8>((n & 0x7F) << 1));
    command.push_back(static_cast<u8>(n >> 7));
  }
  command.insert(command.end(), values.begin(), values.end());
  return command;
}

RfcommFuzzStack::RfcommFuzzStack() {
  controller.onChannelFrame = [this](u16, const u8* payload, std::size_t length) {
    framesSent++;
    TRfFrame frame{};
    // Whether the frame carries a credit octet depends on its link; the FCS and length are
    // checked either way.
    if (RfParseFrame(payload, length, false, &frame) != TRfParseResult::kOk &&
        RfParseFrame(payload, length, true, &frame) != TRfParseResult::kOk) {
      FuzzFinding("the stack sent an RFCOMM frame that does not read back");
    }
  };
}

bool RfcommFuzzStack::Start() {
  if (!l2cap.Start()) return false;
  // The server must be listening before the remote asks for its channel below.
  const bool registered = host.Enter([] { return HtRegisterResponder(kFuzzServerPort, kPsmRfcomm, kFuzzServerChannel); });
  if (!registered) return false;
  controller.Serve();
  lcid = l2cap.OpenChannelFromRemote(kFuzzRfcommRemoteCid, kPsmRfcomm);
  if (lcid == 0) return false;

  const u8 sabm = kFrameSABM | kRfControlPF;
  // Opening DLCI 0 first makes the remote the initiator, which is why its commands carry C/R = 1.
  Deliver(BuildFrame(RemoteAddress(0, true), sabm, {}, false, -1));
  // PN for DLCI 2 offering credit flow: DLCI, CL = credit offer, priority, T1, N1, N2, k.
  DeliverMuxCommand(MuxCommand(static_cast<u8>(kRfCmdPN | kRfCommandCR),
                               {kFuzzDataDlci, kRfClCreditOffer << 4, 0, 0, kRemoteFrameSize, 0, 0, kFuzzInitialCredits}));
  // PN has to come before this SABM, because the link opens with the parameters already
  // negotiated.
  Deliver(BuildFrame(RemoteAddress(kFuzzDataDlci, true), sabm, {}, false, -1));
  // The stack's modem status for the new link is answered, and the remote sends its own.
  DeliverMuxCommand(MuxCommand(kRfCmdMSC, {RemoteAddress(kFuzzDataDlci, true), 0x8D}));
  DeliverMuxCommand(MuxCommand(static_cast<u8>(kRfCmdMSC | kRfCommandCR), {RemoteAddress(kFuzzDataDlci, true), 0x8D}));

  // Start also fails if the stack has already spent one of the granted credits, so targets begin
  // from an exact count.
  return host.Enter([] {
    const TvCOMM* port = vCOMMPtr(kFuzzServerPort);
    return port != nullptr && port->state == vCOMMConnected && port->dlci != nullptr && port->dlci->creditFlow != 0 &&
           port->dlci->txCredits == kFuzzInitialCredits;
  });
}

void RfcommFuzzStack::Deliver(const std::vector<u8>& payload) {
  std::vector<u8> packet(4 + payload.size());
  // The length leaves out these 4 header octets: a bare SABM frame of 4 octets makes an 8-octet
  // packet.
  WriteLE16(packet.data(), static_cast<u16>(payload.size()));
  WriteLE16(packet.data() + 2, lcid);
  std::copy(payload.begin(), payload.end(), packet.begin() + 4);
  controller.DeliverAcl(true, packet.data(), packet.size());
}

void RfcommFuzzStack::DeliverMuxCommand(const std::vector<u8>& information) {
  Deliver(BuildFrame(RemoteAddress(0, true), kFrameUIH, information, false, -1));
}
