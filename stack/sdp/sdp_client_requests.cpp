// The requests the client sends: each is one L2CAP payload of PDU id, transaction id,
// parameter length and parameters, integers most significant octet first. Every request takes
// a new transaction id, which the query then expects in the answer.
#include <cstring>

#include "stack/core/stack_buffer.h"
#include "stack/l2cap/l2cap.h"
#include "stack/sdp/sdp_client_records.h"
#include "stack/sdp/sdp_data_element.h"
#include "stack/stack_instance.h"

namespace {

// Header room in front of a request for the L2CAP and ACL headers.
constexpr u16 kSdpRequestStart = 20;
// The longest request: header, a 128-bit pattern, a handle, the byte count, a range list and a
// full continuation state.
constexpr std::size_t kSdpLongestRequest = kSdpPduHeaderLength + 19 + 4 + 2 + 7 + 1 + kSdpMaxContinuationLength;

void PutBE16(TSdpWriter& w, u16 value) {
  if (!w.ok || w.end - w.pos < 2) {
    w.ok = false;
    return;
  }
  w.pos[0] = static_cast<u8>(value >> 8);
  w.pos[1] = static_cast<u8>(value);
  w.pos += 2;
}

void PutBE32(TSdpWriter& w, u32 value) {
  PutBE16(w, static_cast<u16>(value >> 16));
  PutBE16(w, static_cast<u16>(value));
}

void PutOctets(TSdpWriter& w, const u8* octets, std::size_t n) {
  if (!w.ok || static_cast<std::size_t>(w.end - w.pos) < n) {
    w.ok = false;
    return;
  }
  if (n != 0) std::memcpy(w.pos, octets, n);
  w.pos += n;
}

bool IsAnyService(const u8 uuid[16]) {
  for (int i = 0; i < 16; ++i) {
    if (uuid[i] != 0) return false;
  }
  return true;
}

// The search pattern: the query's class, or L2CAP (which every record names) for any service.
void WriteSearchPattern(TSdpWriter& w, const TTSDPRemoteService* query) {
  const TSdpSequenceMark pattern = SdpBeginSequence(w);
  if (IsAnyService(query->searchUuid)) {
    SdpWriteUUID16(w, kSdpUuidL2cap);
  } else {
    SdpWriteUUID128(w, query->searchUuid);
  }
  SdpEndSequence(w, pattern);
}

void WriteContinuation(TSdpWriter& w, const TSdpContinuation& continuation) {
  const u8 length = continuation.length <= kSdpMaxContinuationLength ? continuation.length : 0;
  PutOctets(w, &length, 1);
  PutOctets(w, continuation.octets, length);
}

// Writes the PDU header in front of the parameters the builder wrote after it, and sends it.
bool SendRequest(TTSDPRemoteService* query, u8 pduId, u8* pdu, TSdpWriter& w) {
  if (!w.ok) return false;
  const std::size_t total = SdpWrittenLength(w);
  const u16 tid = ++SdpClient().GlobalTID;
  pdu[0] = pduId;
  pdu[1] = static_cast<u8>(tid >> 8);
  pdu[2] = static_cast<u8>(tid);
  const u16 parameterLength = static_cast<u16>(total - kSdpPduHeaderLength);
  pdu[3] = static_cast<u8>(parameterLength >> 8);
  pdu[4] = static_cast<u8>(parameterLength);
  TStackBuffer* buffer = TlAllocBuf(kSdpRequestStart + total, kSdpRequestStart, total);
  if (buffer == nullptr) return false;
  std::memcpy(TlBufData(buffer), pdu, total);
  if (!L2CA_WriteData(query->lcid, buffer)) {
    TlFreeBuf(buffer);
    return false;
  }
  query->expectedTid = tid;
  return true;
}

}  // namespace

bool ServiceSearchRequest(TTSDPRemoteService* query) {
  u8 pdu[kSdpLongestRequest];
  TSdpWriter w = SdpWriterOver(pdu, sizeof pdu);
  w.pos += kSdpPduHeaderLength;
  WriteSearchPattern(w, query);
  PutBE16(w, kSdpClientMaxRecordCount);
  WriteContinuation(w, TSdpContinuation{});
  return SendRequest(query, kSdpServiceSearchRequest, pdu, w);
}

bool ServiceAttributeRequest(TTSDPRemoteService* query, u16 attributeId, const TSdpContinuation& continuation) {
  if (query->handleCount == 0 || query->handleCount > kSdpMaxHandles) return false;
  u8 pdu[kSdpLongestRequest];
  TSdpWriter w = SdpWriterOver(pdu, sizeof pdu);
  w.pos += kSdpPduHeaderLength;
  PutBE32(w, query->handles[query->handleCount - 1]);
  PutBE16(w, kSdpClientMaxAttributeBytes);
  const TSdpSequenceMark ids = SdpBeginSequence(w);
  SdpWriteUint16(w, attributeId);
  SdpEndSequence(w, ids);
  WriteContinuation(w, continuation);
  return SendRequest(query, kSdpServiceAttributeRequest, pdu, w);
}

bool ServiceSearchAttributeRequest(TTSDPRemoteService* query, u32 attributeRange,
                                   const TSdpContinuation& continuation) {
  u8 pdu[kSdpLongestRequest];
  TSdpWriter w = SdpWriterOver(pdu, sizeof pdu);
  w.pos += kSdpPduHeaderLength;
  WriteSearchPattern(w, query);
  PutBE16(w, kSdpClientMaxAttributeBytes);
  const TSdpSequenceMark ids = SdpBeginSequence(w);
  SdpWriteUint32(w, attributeRange);
  SdpEndSequence(w, ids);
  WriteContinuation(w, continuation);
  return SendRequest(query, kSdpServiceSearchAttributeRequest, pdu, w);
}

u16 AttributeOfState(int state) {
  switch (state) {
    case kSdpQueryAskClass:
      return kSdpClientAttrServiceClassIDList;
    case kSdpQueryAskProtocols:
      return kSdpClientAttrProtocolDescriptorList;
    case kSdpQueryAskName:
      return kSdpClientAttrServiceName;
    case kSdpQueryAskDescription:
      return kSdpClientAttrServiceDescription;
    default:
      return kSdpClientAttrProviderName;
  }
}

void StartQueryProcedure(TTSDPRemoteService* query) {
  query->mode = SdpClient().SDP_ClientMode;
  bool sent;
  if (query->mode == kSdpModeNormal) {
    // Ask4SRHandle: the handles first, then their attributes one at a time.
    query->state = kSdpQuerySearchSent;
    sent = ServiceSearchRequest(query);
  } else {
    // Ask4AllAttributes: every record's attributes in one exchange.
    query->state = kSdpQueryAskProvider;
    sent = ServiceSearchAttributeRequest(
        query, query->mode == kSdpModeSearchAttrLong ? kSdpAllAttributes : kSdpShortAttributeRange, TSdpContinuation{});
  }
  // A request that could not be sent would leave the query waiting for an answer for good.
  if (!sent) AbandonQuery(query, kSdpReasonRequestNotSent);
}
