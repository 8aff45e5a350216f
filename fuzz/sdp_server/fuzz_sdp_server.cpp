// Plays a remote device that asks the SDP server of a started stack: the fuzz input becomes PDUs
// on an open PSM 1 channel (requests with any lists, byte counts and continuation states, and
// PDUs that are no request), in between changes to the database. Every answer is checked: it
// fits the channel, carries the request's transaction ID, says its own length right, and its
// attribute lists read back as well-formed elements; a list answered in parts is joined as a
// client would join it and then read back. Nothing may leak when the stack shuts down.
//
// Before the input the database holds the root record and three more (see AddRecords): a
// visible serial port record, an invisible one with 128-bit UUIDs, and a visible one with a
// nested profile list and a long text.
//
// Input:
//   octet 0         options:
//                     bit 0  allocations fail after the number of successful ones in octet 1
//                     bit 1  the channel's payload size is 48 + 4 * (next octet) instead of
//                            the stack's default
//   [octet 1]       that number, present only with bit 0
//   [octet]         that payload size, present only with bit 1
//   then records    kind octet, then by kind & 0x03:
//                     0     n (2, little-endian), n octets: one PDU on the channel; with kind
//                           bit 2 its parameter length field is set to fit (when it has one)
//                     2     the last attribute request that was answered with a continuation
//                           state is sent again with the last state handed out (nothing
//                           before the first such answer)
//                     1     operation octet: bits 0-1 what happens to the database, bits 2-7
//                           its argument a:
//                             0  a serial port record on server channel a is added (visible)
//                             1  record 0x10000 + a is deleted
//                             2  record 0x10000 + a is hidden
//                             3  record 0x10000 + a is shown
//                     3     s: the clock moves on s seconds
//   (a record cut short by the end of the input is taken as far as it goes)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/l2cap_fuzz_stack.h"
#include "stack/core/byte_reader.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_channels.h"
#include "stack/sdp/sdp.h"
#include "stack/sdp/sdp_data_element.h"
#include "stack/stack_instance.h"

namespace {

constexpr std::uint8_t kFailAllocations = 0x01;
constexpr std::uint8_t kPayloadSize = 0x02;
constexpr std::uint8_t kFixParameterLength = 0x04;
constexpr u16 kRemoteCid = 0x0070;
constexpr u16 kRemoteMtu = 2048;

enum Kind : std::uint8_t { kPdu = 0, kDatabase = 1, kEcho = 2, kClock = 3 };
enum DatabaseOperation : std::uint8_t { kAdd = 0, kDelete = 1, kHide = 2, kShow = 3 };

void Add(u32 handle, u16 id, std::initializer_list<u8> element) {
  const std::vector<u8> octets(element);
  SdAddAttribute(handle, id, octets.data(), static_cast<u32>(octets.size()));
}

u32 AddSerialPortRecord(u8 channel) {
  const u32 handle = SdAddSR();
  Add(handle, 0x0001, {0x35, 0x03, 0x19, 0x11, 0x01});
  Add(handle, 0x0004, {0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, channel});
  Add(handle, 0x0100, {0x25, 0x03, 'C', 'O', 'M'});
  SdSetValid(handle);
  return handle;
}

void AddRecords() {
  AddSerialPortRecord(1);
  const u32 hidden = SdAddSR();
  Add(hidden, 0x0001, {0x35, 0x11, 0x1C, 0x00, 0x00, 0x11, 0x03, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F,
                       0x9B, 0x34, 0xFB});
  Add(hidden, 0x0005, {0x35, 0x05, 0x1A, 0x00, 0x00, 0x10, 0x02});
  const u32 nested = SdAddSR();
  Add(nested, 0x0009, {0x35, 0x0A, 0x35, 0x08, 0x35, 0x03, 0x19, 0x11, 0x05, 0x09, 0x01, 0x00});
  std::vector<u8> text{0x26, 0x01, 0x2C};
  text.resize(3 + 300, 'd');
  SdAddAttribute(nested, 0x0101, text.data(), static_cast<u32>(text.size()));
  SdAddAttributeINT(nested, 0x0200, 0x0A, 0x12345678);
  SdSetValid(nested);
}

void DatabaseChange(L2capFuzzStack& stack, std::uint8_t operation) {
  const u8 a = operation >> 2;
  const u32 handle = 0x10000u + a;
  stack.host.Enter([&] {
    switch (operation & 0x03) {
      case kAdd: AddSerialPortRecord(a); break;
      case kDelete: SdDeleteSR(handle); break;
      case kHide: SdSetInvalid(handle); break;
      default: SdSetValid(handle); break;
    }
  });
}

u16 Big16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

// An attribute list (or a list of them) reads back as exactly one well-formed element.
void CheckList(const u8* list, u16 length) {
  TByteReader reader(list, length);
  if (SdpCheckElement(reader) != kSdpReadOk || reader.Remaining() != 0 || list[0] != kSdpDES16) {
    FuzzFinding("an attribute list that does not read back");
  }
}

// How an attribute request ends: where its continuation state starts, and its length.
struct RequestShape {
  bool attributeRequest = false;  // a ServiceAttribute or ServiceSearchAttribute request read whole
  std::size_t stateAt = 0;        // offset of the continuation state's length octet in the PDU
  u8 stateLength = 0;
};

// Reads the fields of an attribute request as the server does, skipping its lists.
RequestShape ShapeOf(const std::vector<u8>& pdu) {
  RequestShape shape;
  if (pdu.size() < kSdpPduHeaderLength) return shape;
  const u8 id = pdu[0];
  if (id != kSdpServiceAttributeRequest && id != kSdpServiceSearchAttributeRequest) return shape;
  TByteReader r(pdu.data() + kSdpPduHeaderLength, pdu.size() - kSdpPduHeaderLength);
  if (id == kSdpServiceAttributeRequest) {
    r.Octets(6);  // handle and byte count
  } else if (SdpCheckElement(r) == kSdpReadOk) {
    r.Octets(2);
  } else {
    return shape;
  }
  if (!r.ok || SdpCheckElement(r) != kSdpReadOk) return shape;
  shape.stateAt = static_cast<std::size_t>(r.pos - pdu.data());
  shape.stateLength = r.U8();
  shape.attributeRequest = r.ok;
  return shape;
}

// The attribute list the server is answering in parts, as the peer follows it.
struct Chain {
  bool gathering = false;  // the parts so far are in `joined`
  std::vector<u8> joined;
  std::vector<u8> request;  // the last request answered with a state, up to its state
  std::vector<u8> state;    // the last state handed out, its length octet first
};

struct Exchange {
  u16 payloadSize = 0;      // the most the channel carries
  bool haveHeader = false;  // the request had a transaction ID
  u16 transactionId = 0;
  std::size_t responses = 0;
  std::vector<u8> request;  // the PDU sent
  RequestShape shape;
  Chain chain;
};

// Follows the parts of attribute lists: a part to a request without a state starts a list, a
// part to a continuation adds to it, and the last part (an empty state) ends it, whose joined
// octets must read back as a list.
void FollowParts(Exchange& exchange, const u8* list, u16 listLength, const u8* state) {
  Chain& chain = exchange.chain;
  const bool last = state[0] == 0;
  if (!exchange.shape.attributeRequest) {  // not read as the server read it: the chain is lost
    chain.gathering = false;
    return;
  }
  if (!last) {
    const auto stateAt = static_cast<std::ptrdiff_t>(exchange.shape.stateAt);
    chain.request.assign(exchange.request.begin(), exchange.request.begin() + stateAt);
    chain.state.assign(state, state + 1 + state[0]);
  }
  if (exchange.shape.stateLength == 0) {
    chain.joined.assign(list, list + listLength);
    chain.gathering = true;
  } else if (chain.gathering) {
    chain.joined.insert(chain.joined.end(), list, list + listLength);
  } else {
    return;
  }
  if (last) {
    chain.gathering = false;
    if (chain.joined.size() > 0xFFFF) FuzzFinding("a list joined from parts longer than any list");
    CheckList(chain.joined.data(), static_cast<u16>(chain.joined.size()));
  }
}

void CheckResponse(Exchange& exchange, u16 cid, const u8* pdu, std::size_t length) {
  if (cid != kRemoteCid) FuzzFinding("an answer on another channel");
  ++exchange.responses;
  if (exchange.responses > 1) FuzzFinding("more than one answer to one PDU");
  if (length > exchange.payloadSize) FuzzFinding("an answer larger than the channel carries");
  if (length < kSdpPduHeaderLength + 1) FuzzFinding("an answer shorter than its header");
  const u16 parameters = Big16(pdu + 3);
  if (parameters + std::size_t{kSdpPduHeaderLength} != length) FuzzFinding("an answer's length field is wrong");
  if (!exchange.haveHeader || Big16(pdu + 1) != exchange.transactionId) {
    FuzzFinding("an answer without the request's transaction ID");
  }
  const u8* p = pdu + kSdpPduHeaderLength;
  switch (pdu[0]) {
    case kSdpErrorResponse:
      if (parameters != 2 || Big16(p) < kSdpErrorInvalidRecordHandle || Big16(p) > kSdpErrorInvalidContinuation) {
        FuzzFinding("an error answer with an unknown code");
      }
      return;
    case kSdpServiceSearchResponse: {
      if (parameters < 5) FuzzFinding("a search answer too short");
      const u16 total = Big16(p);
      const u16 current = Big16(p + 2);
      if (current > total || current > 12 || 4u * current + 5u != parameters || p[parameters - 1] != 0) {
        FuzzFinding("a search answer whose counts do not fit");
      }
      return;
    }
    case kSdpServiceAttributeResponse:
    case kSdpServiceSearchAttributeResponse: {
      if (parameters < 4) FuzzFinding("an attribute answer too short");
      const u16 listLength = Big16(p);
      if (listLength == 0 || listLength + 3u > parameters) FuzzFinding("an attribute answer miscounted");
      const u8* state = p + 2 + listLength;
      if (state[0] > 16 || listLength + 3u + state[0] != parameters) FuzzFinding("an attribute answer miscounted");
      if (pdu[0] == kSdpServiceAttributeResponse && listLength > 1024) FuzzFinding("more than 1024 attribute octets");
      if (exchange.request.empty() || pdu[0] != exchange.request[0] + 1) FuzzFinding("an attribute answer to another request");
      FollowParts(exchange, p + 2, listLength, state);
      return;
    }
    default:
      FuzzFinding("an answer that is no response PDU");
  }
}

// Whether the server must answer `pdu`: every request, and every PDU of an unknown ID whose
// length is right; responses and wrongly sized PDUs of other IDs go unanswered.
bool NeedsAnswer(const std::vector<u8>& pdu) {
  if (pdu.size() < kSdpPduHeaderLength || pdu.size() > kL2DefaultMtu) return false;
  const u8 id = pdu[0];
  if (id == kSdpServiceSearchRequest || id == kSdpServiceAttributeRequest || id == kSdpServiceSearchAttributeRequest) {
    return true;
  }
  const bool response = id == kSdpErrorResponse || id == kSdpServiceSearchResponse ||
                        id == kSdpServiceAttributeResponse || id == kSdpServiceSearchAttributeResponse;
  return !response && Big16(&pdu[3]) + std::size_t{kSdpPduHeaderLength} == pdu.size();
}

void SendPdu(L2capFuzzStack& stack, u16 lcid, Exchange& exchange, std::vector<u8> pdu, bool fixLength,
             bool allocationsWork) {
  if (fixLength && pdu.size() >= kSdpPduHeaderLength) {
    const std::size_t parameters = std::min<std::size_t>(pdu.size() - kSdpPduHeaderLength, 0xFFFF);
    pdu[3] = static_cast<u8>(parameters >> 8);
    pdu[4] = static_cast<u8>(parameters);
  }
  exchange.request = pdu;
  exchange.shape = ShapeOf(pdu);
  exchange.haveHeader = pdu.size() >= 3;
  exchange.transactionId = exchange.haveHeader ? Big16(&pdu[1]) : 0;
  exchange.responses = 0;
  std::vector<u8> frame(4 + pdu.size());
  WriteLE16(&frame[0], static_cast<u16>(pdu.size()));
  WriteLE16(&frame[2], lcid);
  std::copy(pdu.begin(), pdu.end(), frame.begin() + 4);
  stack.controller.DeliverAcl(true, frame.data(), frame.size());
  if (allocationsWork && NeedsAnswer(pdu) && exchange.responses != 1) FuzzFinding("a request went unanswered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzInput in(data, size);
  const std::uint8_t options = in.Octet();
  const int failAfter = in.AllocationLimit((options & kFailAllocations) != 0);

  L2capFuzzStack stack;
  // Answers of every size come in one ACL packet, so that each is checked whole.
  stack.controller.aclLength = 1100;
  if (!stack.Start()) FuzzFinding("the stack did not start");
  if ((options & kPayloadSize) != 0) {
    const u16 payload = static_cast<u16>(48 + 4 * in.Octet());
    stack.host.Enter([&] { L2().DefaultPayloadSize = payload; });
  }
  stack.host.Enter(AddRecords);
  const u16 lcid = stack.OpenChannelFromRemote(kRemoteCid, kSdpPsm);
  if (lcid == 0) FuzzFinding("the SDP channel did not open");
  // The remote takes payloads of up to 2048 octets, as if its configuration had said so: the
  // stack's own payload size limits the answers, and L2CAP, which cuts frames at the remote's
  // MTU, sends each in one ACL packet, where it is checked whole.
  stack.host.Enter([&] { FindCID(lcid)->peerMTU = kRemoteMtu; });

  Exchange exchange;
  exchange.payloadSize = stack.host.Enter([&] { return L2GetPayloadSize(lcid); });
  stack.controller.onChannelFrame = [&](u16 cid, const u8* payload, std::size_t length) {
    CheckResponse(exchange, cid, payload, length);
  };
  stack.host.failAllocationsAfter = failAfter;

  while (in.More()) {
    const std::uint8_t kind = in.Octet();
    switch (kind & 0x03) {
      case kDatabase: DatabaseChange(stack, in.Octet()); break;
      case kClock:
        stack.host.AdvanceSeconds(in.Octet());
        stack.controller.Serve();
        break;
      case kEcho: {
        if (exchange.chain.state.empty()) break;
        std::vector<u8> pdu = exchange.chain.request;
        pdu.insert(pdu.end(), exchange.chain.state.begin(), exchange.chain.state.end());
        SendPdu(stack, lcid, exchange, pdu, /*fixLength=*/true, failAfter < 0);
        break;
      }
      default: {
        const u16 n = in.Le16();
        SendPdu(stack, lcid, exchange, in.Octets(n), (kind & kFixParameterLength) != 0, failAfter < 0);
        break;
      }
    }
  }
  stack.controller.onChannelFrame = nullptr;
  stack.Finish();
  return 0;
}
