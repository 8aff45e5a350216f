// Plays a remote SDP server to the stack's SDP client: a query is started and its channel to
// PSM 1 opened, then the fuzz input becomes response PDUs on that channel (built with the right
// transaction id and parameter length, or sent as they are), continuation chains, the channel or
// the link going, more queries, and the clock moving on. Checks that every PDU the stack writes
// on the channel is whole, that no query's final notification comes twice (never more
// finals than queries), that every text handed out ends within its allocation, and that nothing
// leaks when the stack is shut down.
//
// Input:
//   octet 0         options:
//                     bits 0-1  the client's mode (3 counts as 2)
//                     bit 2     the query names a 128-bit service class (else any service)
//                     bit 3     the query also asks the device's name
//   then records    kind octet, then by kind & 0x07:
//                     0     id, n (2, little-endian), n octets: a response PDU with that id and
//                           those parameters, answering the request in flight
//                     1     n (2, little-endian), n octets: a payload sent as it is
//                     2     n (2), n octets, c, c octets: the attribute response that answers
//                           the request in flight (search-attribute or attribute), carrying n
//                           octets of list and continuation state c
//                     3     k, then k handles of 4 octets: a search response listing them
//                     4     the remote closes the channel
//                     5     reason: the link goes with that reason
//                     6     a second query of the same device; its channel is accepted when the
//                           client asks for it
//                     7     s: the clock moves on s seconds
//   (a record cut short by the end of the input is taken as far as it goes)
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/l2cap_fuzz_stack.h"
#include "stack/l2cap/l2cap.h"
#include "stack/sdp/sdp.h"
#include "stack/sdp/sdp_client.h"

namespace {

constexpr std::uint8_t kModeBits = 0x03;
constexpr std::uint8_t kWithClass = 0x04;
constexpr std::uint8_t kAskName = 0x08;
constexpr u16 kFirstRemoteCid = 0x0050;
constexpr u8 kRemoteConfigId = 0x61;
constexpr u8 kRemoteDisconnectId = 0x62;
const u8 kSerialPortClass[16] = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00,
                                 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

enum Kind : std::uint8_t {
  kBuiltResponse = 0,
  kRawPayload = 1,
  kAttributeResponse = 2,
  kSearchResponse = 3,
  kRemoteCloses = 4,
  kLinkGoes = 5,
  kAnotherQuery = 6,
  kClock = 7,
};

void Put16(std::vector<u8>& v, u16 value) {
  v.push_back(static_cast<u8>(value & 0xFF));
  v.push_back(static_cast<u8>(value >> 8));
}
void PutBE16(std::vector<u8>& v, u16 value) {
  v.push_back(static_cast<u8>(value >> 8));
  v.push_back(static_cast<u8>(value & 0xFF));
}

// What the remote server sees and the client reports.
struct Session {
  L2capFuzzStack stack;
  u16 lcid = 0;        // the stack's end of the newest open channel
  u16 remoteCid = 0;   // the remote's end
  u16 nextRemoteCid = kFirstRemoteCid;
  std::size_t signallingSeen = 0;
  u16 lastTid = 0;
  u8 lastRequest = 0;
  int queries = 0;
  int finals = 0;
};
Session* session = nullptr;

void CheckText(const char* text) {
  if (text != nullptr) (void)std::strlen(text);  // reads up to the NUL: outside the block is a finding
}

void OnResult(const TServiceDescription* d) {
  if (d == nullptr || d->marker != 1) FuzzFinding("a result without its marker");
  CheckText(d->serviceName);
  CheckText(d->serviceDescription);
  CheckText(d->providerName);
}

void OnFinal(const TServiceDescription* d, u16) {
  if (d == nullptr || d->marker != 1) FuzzFinding("a final notification without its marker");
  if (++session->finals > session->queries) FuzzFinding("more final notifications than queries");
}

// A PDU the stack wrote on the channel: a whole PDU. Requests are the client's; responses are
// the stack's own server answering the requests the remote sends on the same channel.
void OnChannelPdu(u16 cid, const u8* payload, std::size_t length) {
  if (cid != session->remoteCid) return;
  if (length < kSdpPduHeaderLength ||
      static_cast<std::size_t>(payload[3] << 8 | payload[4]) + kSdpPduHeaderLength != length) {
    FuzzFinding("a PDU whose parameter length is not what it carries");
  }
  const u8 id = payload[0];
  if (id == 0 || id > kSdpServiceSearchAttributeResponse) FuzzFinding("the stack sent a PDU id of no PDU");
  if (id != kSdpServiceSearchRequest && id != kSdpServiceAttributeRequest && id != kSdpServiceSearchAttributeRequest) {
    return;
  }
  session->lastRequest = id;
  session->lastTid = static_cast<u16>(payload[1] << 8 | payload[2]);
}

void SendOnChannel(const std::vector<u8>& payload) {
  if (session->lcid == 0) return;
  std::vector<u8> frame;
  Put16(frame, static_cast<u16>(payload.size()));
  Put16(frame, session->lcid);
  frame.insert(frame.end(), payload.begin(), payload.end());
  session->stack.controller.DeliverAcl(true, frame.data(), frame.size());
}

void SendResponse(u8 id, const std::vector<u8>& parameters) {
  std::vector<u8> pdu{id};
  PutBE16(pdu, session->lastTid);
  PutBE16(pdu, static_cast<u16>(parameters.size()));
  pdu.insert(pdu.end(), parameters.begin(), parameters.end());
  SendOnChannel(pdu);
}

// Accepts every Connection Request to PSM 1 the stack sent since the last look, and configures
// the channel both ways.
void AcceptChannels() {
  FuzzController& controller = session->stack.controller;
  while (session->signallingSeen < controller.sentSignalling.size()) {
    const FuzzController::SentCommand c = controller.sentSignalling[session->signallingSeen++];
    if (c.code != kL2ConnectionRequest || c.data.size() != 4 || ReadLE16(&c.data[0]) != kSdpPsm) continue;
    const u16 lcid = ReadLE16(&c.data[2]);
    const u16 remoteCid = session->nextRemoteCid++;
    std::vector<u8> response;
    Put16(response, remoteCid);
    Put16(response, lcid);
    Put16(response, kConnectSuccess);
    Put16(response, 0);
    session->stack.SendCommand(kL2ConnectionResponse, c.identifier, response);
    const u8 configId = controller.LastIdentifier(kL2ConfigurationRequest);
    std::vector<u8> configResponse;
    Put16(configResponse, lcid);
    Put16(configResponse, 0);
    Put16(configResponse, 0);
    // The channel's requests go to the remote's cid from here on.
    session->lcid = lcid;
    session->remoteCid = remoteCid;
    session->stack.SendCommand(kL2ConfigurationResponse, configId, configResponse);
    std::vector<u8> config;
    Put16(config, lcid);
    Put16(config, 0);
    session->stack.SendCommand(kL2ConfigurationRequest, kRemoteConfigId, config);
    controller.Serve();
  }
}

void Ask(const u8* serviceClass, bool askName) {
  session->queries++;
  session->stack.host.Enter([&] { SDPAsk4Service(&kFuzzRemote, serviceClass, askName, OnResult, OnFinal); });
  session->stack.controller.Serve();
  AcceptChannels();
}

u8 ResponseTo(u8 request) {
  if (request == kSdpServiceSearchRequest) return kSdpServiceSearchResponse;
  if (request == kSdpServiceAttributeRequest) return kSdpServiceAttributeResponse;
  return kSdpServiceSearchAttributeResponse;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzInput in(data, size);
  const std::uint8_t options = in.Octet();

  Session s;
  session = &s;
  if (!s.stack.Start()) FuzzFinding("the stack did not reach its starting point");
  s.stack.controller.onChannelFrame = OnChannelPdu;
  const u8 mode = (options & kModeBits) == 3 ? kSdpModeSearchAttrShort : (options & kModeBits);
  s.stack.host.Enter([&] { SdpSetClientMode(mode); });
  const u8* serviceClass = (options & kWithClass) != 0 ? kSerialPortClass : nullptr;
  Ask(serviceClass, (options & kAskName) != 0);
  if (s.lcid == 0) FuzzFinding("the query's channel did not open");

  while (in.More()) {
    const std::uint8_t kind = in.Octet();
    switch (kind & 0x07) {
      case kBuiltResponse: {
        const u8 id = in.Octet();
        SendResponse(id, in.Octets(in.Le16()));
        break;
      }
      case kRawPayload: SendOnChannel(in.Octets(in.Le16())); break;
      case kAttributeResponse: {
        const std::vector<u8> list = in.Octets(in.Le16());
        const std::vector<u8> continuation = in.Octets(in.Octet());
        std::vector<u8> parameters;
        PutBE16(parameters, static_cast<u16>(list.size()));
        parameters.insert(parameters.end(), list.begin(), list.end());
        parameters.push_back(static_cast<u8>(continuation.size()));
        parameters.insert(parameters.end(), continuation.begin(), continuation.end());
        SendResponse(ResponseTo(s.lastRequest), parameters);
        break;
      }
      case kSearchResponse: {
        const u8 count = in.Octet();
        const std::vector<u8> handles = in.Octets(4u * count);
        std::vector<u8> parameters;
        PutBE16(parameters, count);
        PutBE16(parameters, count);
        parameters.insert(parameters.end(), handles.begin(), handles.end());
        parameters.push_back(0);
        SendResponse(kSdpServiceSearchResponse, parameters);
        break;
      }
      case kRemoteCloses: {
        std::vector<u8> request;
        Put16(request, s.lcid);
        Put16(request, s.remoteCid);
        s.stack.SendCommand(kL2DisconnectionRequest, kRemoteDisconnectId, request);
        break;
      }
      case kLinkGoes:
        if (s.stack.controller.LinkOpen()) s.stack.controller.DropLink(in.Octet());
        break;
      case kAnotherQuery: Ask(serviceClass, false); break;
      default:
        s.stack.host.AdvanceSeconds(in.Octet());
        break;
    }
    s.stack.controller.Serve();
    AcceptChannels();
  }
  s.stack.Finish();
  session = nullptr;
  return 0;
}
