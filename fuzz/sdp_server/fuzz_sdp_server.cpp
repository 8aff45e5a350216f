// Plays a remote device that asks the SDP server of a started stack: the fuzz input becomes PDUs
// on an open PSM 1 channel (requests with any lists, byte counts and continuation states, and
// PDUs that are no request), in between changes to the database. Every answer is checked: it
// fits the channel, carries the request's transaction ID, says its own length right, and its
// attribute lists read back as well-formed elements. Nothing may leak when the stack shuts down.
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
//                     0, 2  n (2, little-endian), n octets: one PDU on the channel; with kind
//                           bit 2 its parameter length field is set to fit (when it has one)
//                     1     operation octet: bits 0-1 what happens to the database, bits 2-7
//                           its argument a:
//                             0  a serial port record on server channel a is added (visible)
//                             1  record 0x10000 + a is deleted
//                             2  record 0x10000 + a is hidden
//                             3  record 0x10000 + a is shown
//                     3     s: the clock moves on s seconds
//   (a record cut short by the end of the input is taken as far as it goes)
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/l2cap_fuzz_stack.h"
#include "stack/core/byte_reader.h"
#include "stack/l2cap/l2cap.h"
#include "stack/sdp/sdp.h"
#include "stack/sdp/sdp_data_element.h"
#include "stack/stack_instance.h"

namespace {

constexpr std::uint8_t kFailAllocations = 0x01;
constexpr std::uint8_t kPayloadSize = 0x02;
constexpr std::uint8_t kFixParameterLength = 0x04;
constexpr u16 kRemoteCid = 0x0070;

enum Kind : std::uint8_t { kPdu = 0, kDatabase = 1, kPdu2 = 2, kClock = 3 };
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

struct Exchange {
  u16 payloadSize = 0;      // the most the channel carries
  bool haveHeader = false;  // the request had a transaction ID
  u16 transactionId = 0;
  std::size_t responses = 0;
};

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
      if (parameters < 6) FuzzFinding("an attribute answer too short");
      const u16 listLength = Big16(p);
      if (listLength + 3u != parameters || p[parameters - 1] != 0) FuzzFinding("an attribute answer miscounted");
      if (pdu[0] == kSdpServiceAttributeResponse && listLength > 1024) FuzzFinding("more than 1024 attribute octets");
      CheckList(p + 2, listLength);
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
  int failAfter = -1;
  if ((options & kFailAllocations) != 0) failAfter = in.Octet();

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
