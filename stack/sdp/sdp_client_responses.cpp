// The responses of a remote SDP server, and the procedures they drive. Every field is read
// within the PDU, and the PDU within its parameter length: a response that does not hold what it
// claims, or that does not answer the request in flight, ends the query, since no later answer
// to that transaction will come.
#include <algorithm>
#include <cstring>

#include "stack/core/byte_reader.h"
#include "stack/core/host_interface.h"
#include "stack/sdp/sdp_client_records.h"
#include "stack/sdp/sdp_data_element.h"

namespace {

// A continuation state: a length octet of at most 16 and that many octets. It must end the
// parameters exactly.
bool ReadContinuationAtEnd(TByteReader& r, TSdpContinuation* continuation) {
  const u8 length = r.U8();
  if (!r.ok || length > kSdpMaxContinuationLength) return false;
  const u8* octets = r.Octets(length);
  if (octets == nullptr || r.Remaining() != 0) return false;
  continuation->length = length;
  if (length != 0) std::memcpy(continuation->octets, octets, length);
  return true;
}

void Malformed(TTSDPRemoteService* query) { AbandonQuery(query, kSdpReasonMalformedResponse); }

void AskAttributeOfState(TTSDPRemoteService* query) {
  if (!ServiceAttributeRequest(query, AttributeOfState(query->state), TSdpContinuation{})) {
    AbandonQuery(query, kSdpReasonRequestNotSent);
  }
}

// Starts on the record of handles[handleCount - 1] with its service class.
void AskNextRecord(TTSDPRemoteService* query) {
  ClearServiceResult(&query->result);
  query->state = kSdpQueryAskClass;
  AskAttributeOfState(query);
}

void OnSearchResponse(TTSDPRemoteService* query, TByteReader& r) {
  if (query->state != kSdpQuerySearchSent) {
    Malformed(query);
    return;
  }
  r.U16BE();  // TotalServiceRecordCount: the handles listed are what counts
  const u16 current = r.U16BE();
  // The listed handles must be there, before the continuation state.
  const u8* handles = r.ok && current <= r.Remaining() / 4 ? r.Octets(4u * current) : nullptr;
  TSdpContinuation continuation{};
  if (handles == nullptr || !ReadContinuationAtEnd(r, &continuation)) {
    Malformed(query);
    return;
  }
  // The continuation state is not followed: the first 64 handles are all the client examines.
  TByteReader list(handles, 4u * current);
  for (u16 i = 0; i < current && query->handleCount < kSdpMaxHandles; ++i) {
    query->handles[query->handleCount++] = list.U32BE();
  }
  if (query->handleCount == 0) {
    CloseConnection(query);
    return;
  }
  AskNextRecord(query);
}

// Reads the element at `data` as the caller's one attribute list.
bool ReadTopElement(const u8* data, u32 length, TSdpElement* element) {
  TByteReader r(data, length);
  return SdpReadElement(r, element) == kSdpReadOk;
}

void Deliver(TTSDPRemoteService* query) {
  if (query->resultCallback != nullptr) query->resultCallback(&query->result);
}

// One attribute of one record has been gathered (one-attribute-at-a-time procedure).
void OnAttributeGathered(TTSDPRemoteService* query, const u8* data, u32 length) {
  TSdpElement list{};
  if (ReadTopElement(data, length, &list)) ProcessAttributeList(list, &query->result);
  switch (query->state) {
    case kSdpQueryAskClass:
      query->state = kSdpQueryAskProtocols;
      break;
    case kSdpQueryAskProtocols:
      query->state = kSdpQueryAskName;
      break;
    case kSdpQueryAskName:
      query->state = kSdpQueryAskDescription;
      break;
    case kSdpQueryAskDescription:
      query->state = kSdpQueryAskProvider;
      break;
    default:
      // The record is complete; handles are worked from the last one collected to the first.
      Deliver(query);
      if (--query->handleCount == 0) {
        CloseConnection(query);
      } else {
        AskNextRecord(query);
      }
      return;
  }
  AskAttributeOfState(query);
}

// Every record's attribute list has been gathered (search-attribute procedures).
void OnAttributeListsGathered(TTSDPRemoteService* query, const u8* data, u32 length) {
  TSdpElement lists{};
  TSdpSequenceReader walker{TByteReader(nullptr, 0), 0};
  if (ReadTopElement(data, length, &lists) && SdpEnterSequence(lists, &walker) == kSdpReadOk) {
    TSdpElement list{};
    while (SdpMoreElements(walker) && SdpNextElement(walker, &list) == kSdpReadOk &&
           list.type == kSdpTypeSequence) {
      ProcessAttributeList(list, &query->result);
      Deliver(query);
      ClearServiceResult(&query->result);
    }
  }
  CloseConnection(query);
}

// Appends `length` octets to the query's save buffer (creating it). False when the gathered
// total would pass the limit or memory runs out.
bool SaveOctets(TTSDPRemoteService* query, const u8* data, u32 length) {
  const u32 total = static_cast<u32>(query->saveLength) + length;
  if (total > kSdpMaxGatheredOctets) return false;
  auto* grown = static_cast<u8*>(HsAllocMem(std::max<u32>(total, 1)));
  if (grown == nullptr) return false;
  if (query->saveLength != 0) std::memcpy(grown, query->saveBuffer, query->saveLength);
  if (length != 0) std::memcpy(grown + query->saveLength, data, length);
  HsFreeMem(query->saveBuffer);
  query->saveBuffer = grown;
  query->saveLength = static_cast<u16>(total);
  return true;
}

bool RepeatWithContinuation(TTSDPRemoteService* query, const TSdpContinuation& continuation) {
  if (query->mode == kSdpModeNormal) {
    return ServiceAttributeRequest(query, AttributeOfState(query->state), continuation);
  }
  return ServiceSearchAttributeRequest(
      query, query->mode == kSdpModeSearchAttrLong ? kSdpAllAttributes : kSdpShortAttributeRange, continuation);
}

// ServiceAttributeResponse and ServiceSearchAttributeResponse: a byte count, that many octets
// of attribute list, a continuation state.
void OnAttributeResponse(TTSDPRemoteService* query, TByteReader& r, bool searchAttribute) {
  const bool expected = searchAttribute
                            ? query->mode != kSdpModeNormal && query->state == kSdpQueryAskProvider
                            : query->mode == kSdpModeNormal && query->state >= kSdpQueryAskProtocols &&
                                  query->state <= kSdpQueryAskProvider;
  const u16 byteCount = r.U16BE();
  const u8* octets = r.Octets(byteCount);
  TSdpContinuation continuation{};
  if (!expected || octets == nullptr || !ReadContinuationAtEnd(r, &continuation)) {
    Malformed(query);
    return;
  }
  if (query->saveBuffer != nullptr || continuation.length != 0) {
    if (!SaveOctets(query, octets, byteCount)) {
      Malformed(query);
      return;
    }
  }
  if (continuation.length != 0) {
    // A server may hand out continuation states without end: the rounds are bounded too.
    if (++query->continuationRounds > kSdpMaxContinuationRounds) {
      Malformed(query);
      return;
    }
    if (!RepeatWithContinuation(query, continuation)) AbandonQuery(query, kSdpReasonRequestNotSent);
    return;
  }
  // The whole list is there: take it out of the query, which the next request starts afresh.
  u8* gathered = query->saveBuffer;
  const u32 gatheredLength = query->saveLength;
  query->saveBuffer = nullptr;
  query->saveLength = 0;
  query->continuationRounds = 0;
  const u8* list = gathered != nullptr ? gathered : octets;
  const u32 listLength = gathered != nullptr ? gatheredLength : byteCount;
  if (searchAttribute) {
    OnAttributeListsGathered(query, list, listLength);
  } else {
    OnAttributeGathered(query, list, listLength);
  }
  HsFreeMem(gathered);
}

}  // namespace

bool SDPClientIncomingPacket(u16 lcid, u16 length, TStackBuffer* buffer) {
  TTSDPRemoteService* query = SdpQueryOnChannel(lcid);
  if (query == nullptr) return false;
  // A closing query waits only for its channel to go.
  if (buffer == nullptr || query->state == kSdpQueryClosing) return true;
  TByteReader r(TlBufData(buffer), std::min(length, buffer->length));
  const u8 pduId = r.U8();
  const u16 tid = r.U16BE();
  const u16 parameterLength = r.U16BE();
  if (!r.ok) {
    Malformed(query);
    return true;
  }
  // An answer to an earlier request (or to none) is not the one the query waits for.
  if (tid != query->expectedTid) return true;
  if (parameterLength != r.Remaining()) {
    Malformed(query);
    return true;
  }
  switch (pduId) {
    case kSdpErrorResponse:
      CloseConnection(query);
      break;
    case kSdpServiceSearchResponse:
      OnSearchResponse(query, r);
      break;
    case kSdpServiceAttributeResponse:
      OnAttributeResponse(query, r, false);
      break;
    case kSdpServiceSearchAttributeResponse:
      OnAttributeResponse(query, r, true);
      break;
    default:
      Malformed(query);  // a request, or no PDU at all, in answer to our request
      break;
  }
  return true;
}
