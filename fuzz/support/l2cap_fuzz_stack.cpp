/*
 * Plays the remote device against the stack. Commands are packed into ACL packets for the
 * controller, replies are read back from its sentSignalling list, and channel state is looked up
 * inside host.Enter. Start comes first, then channels may be opened and payloads delivered, and
 * Finish ends the run. The receive callback finds its object through the static current_, so one
 * object may exist at a time.
 */
#include "fuzz/support/l2cap_fuzz_stack.h"

#include <cstdlib>

#include "stack/core/stack_buffer.h"
#include "stack/l2cap/l2cap.h"

namespace {

constexpr u8 kRemoteConnectId = 0x51;
constexpr u8 kRemoteConfigId = 0x52;

void Put16(std::vector<u8>& v, u16 value) {
  v.push_back(static_cast<u8>(value & 0xFF));
  v.push_back(static_cast<u8>(value >> 8));
}

}  // namespace

L2capFuzzStack* L2capFuzzStack::current_ = nullptr;

L2capFuzzStack::L2capFuzzStack() { current_ = this; }
L2capFuzzStack::~L2capFuzzStack() { current_ = nullptr; }

void L2capFuzzStack::ReadData(u16 lcid, u16 length, TStackBuffer* buffer) {
  const TUsedCIDs* channel = FindCID(lcid);
  // The lines below dereference channel and buffer, so they count on FuzzFinding not returning.
  if (buffer == nullptr || channel == nullptr || length != buffer->length) {
    FuzzFinding("a payload for no channel, or not as long as said");
  }
  if (length > channel->localMTU) FuzzFinding("a payload longer than the channel's receive MTU");
  L2capFuzzStack* self = current_;
  self->payloads++;
  if (self->onPayload) self->onPayload(lcid, TlBufData(buffer), length);
  // The callback owns the buffer and frees it here, so onPayload must not keep the pointer it was
  // given.
  TlFreeBuf(buffer);
}

bool L2capFuzzStack::Start(u16 receiveMtu) {
  host.acceptAnswer = kHostAnswerNow;
  host.Start();
  controller.Serve();
  const bool registered = host.Enter([&] {
    TCBStruct callbacks{};
    callbacks.ReadData = &L2capFuzzStack::ReadData;
    if (!L2RegisterHL(kFuzzPsm, &callbacks)) return false;
    if (receiveMtu != 0) L2SetReceiveMtu(kFuzzPsm, receiveMtu);
    return true;
  });
  return registered && controller.AcceptLinkFrom(kFuzzRemote);
}

void L2capFuzzStack::SendCommand(u8 code, u8 identifier, const std::vector<u8>& data) {
  std::vector<u8> frame;
  // The L2CAP length counts the 4-octet command header (code, identifier, data length) but not its
  // own header: 4 octets of data give 8 here, 4 in the inner length and a 12-octet frame.
  Put16(frame, static_cast<u16>(data.size() + 4));
  Put16(frame, kL2SignallingChannel);
  frame.push_back(code);
  frame.push_back(identifier);
  Put16(frame, static_cast<u16>(data.size()));
  frame.insert(frame.end(), data.begin(), data.end());
  controller.DeliverAcl(true, frame.data(), frame.size());
}

u16 L2capFuzzStack::OpenChannelFromRemote(u16 remoteCid) { return OpenChannelFromRemote(remoteCid, kFuzzPsm); }

u16 L2capFuzzStack::OpenChannelFromRemote(u16 remoteCid, u16 psm) {
  // Remembers where this request's answers begin, so the success response of a channel opened
  // earlier is not taken for this one.
  const std::size_t before = controller.sentSignalling.size();
  std::vector<u8> request;
  Put16(request, psm);
  Put16(request, remoteCid);
  SendCommand(kL2ConnectionRequest, kRemoteConnectId, request);
  // The stack answers with its channel id and asks for its configuration at once.
  u16 lcid = 0;
  for (std::size_t i = before; i < controller.sentSignalling.size(); ++i) {
    const FuzzController::SentCommand& c = controller.sentSignalling[i];
    // The response holds two channel ids, then the result at offset 4 and the status at 6; a
    // pending or refused result leaves lcid at 0.
    if (c.code == kL2ConnectionResponse && c.data.size() >= 8 && ReadLE16(&c.data[4]) == kConnectSuccess) {
      lcid = ReadLE16(&c.data[0]);
    }
  }
  // The answer must repeat the identifier of the stack's own request. No valid command uses
  // identifier 0, so 0 means there is none to answer.
  const u8 configId = controller.LastIdentifier(kL2ConfigurationRequest);
  if (lcid == 0 || configId == 0) return 0;
  std::vector<u8> response;
  // Both configuration commands name the receiver's end of the channel, hence lcid and not
  // remoteCid.
  Put16(response, lcid);
  Put16(response, 0);  // flags
  Put16(response, 0);  // success
  SendCommand(kL2ConfigurationResponse, configId, response);
  std::vector<u8> config;
  Put16(config, lcid);
  Put16(config, 0);  // flags, no options
  SendCommand(kL2ConfigurationRequest, kRemoteConfigId, config);
  const bool open = host.Enter([&] {
    const TUsedCIDs* channel = FindCID(lcid);
    return channel != nullptr && channel->state == ChOpen;
  });
  return open ? lcid : 0;
}

void L2capFuzzStack::Finish() {
  host.failAllocationsAfter = -1;
  host.Shutdown();
  // Counted only after Shutdown, since a running stack still holds memory.
  if (host.LiveAllocations() != 0) FuzzFinding("the stack did not give back every allocation");
}
