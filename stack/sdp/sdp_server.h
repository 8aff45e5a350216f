// The server's own pieces, shared by its files: building and sending responses, reading the
// lists a request carries, and the three request transactions.
#pragma once

#include "stack/core/byte_reader.h"
#include "stack/core/stack_buffer.h"
#include "stack/sdp/sdp.h"
#include "stack/sdp/sdp_database.h"
#include "stack/sdp/sdp_matching.h"

// Room the response buffers keep in front of the PDU for the L2CAP and ACL headers.
inline constexpr u16 kSdpResponseStart = 20;
// A response's octets besides its parameters: the buffer header room and the PDU header.
inline constexpr u16 kSdpResponseOverhead = 27;
// The smallest MaximumAttributeByteCount a request may give: the attribute list header and
// one short attribute.
inline constexpr u16 kSdpMinAttributeByteCount = 7;
// The most attribute octets one ServiceAttributeResponse carries.
inline constexpr u16 kSdpMaxAttributeResponseBytes = 1024;
// The most record handles one ServiceSearchResponse lists.
inline constexpr u16 kSdpMaxHandlesPerResponse = 12;
// The most IDs and ranges an AttributeIDList may hold: far more than any client needs (a range
// covers any number of attributes), and a fixed bound on the work one request can cause.
inline constexpr u32 kSdpMaxAttributeIdRanges = 64;
// The attribute list header the server writes: a sequence with a 2-octet length.
inline constexpr u32 kSdpListHeaderLength = 3;

// ---- Responses (sdp_server.cpp) ----

// A buffer for a response PDU with `parameterLength` octets of parameters, its header written;
// null when no memory is left.
TStackBuffer* NewResponse(u8 pduId, u16 transactionId, u16 parameterLength);
// Sets the parameter length of a response built in a larger buffer, and the buffer's length.
void SetResponseParameterLength(TStackBuffer* response, u16 parameterLength);
// The most parameter octets a response on `lcid` may carry: the channel's payload size less the
// PDU header.
u32 ResponseParameterRoom(u16 lcid);
// Sends a response on `lcid`; a response L2CAP does not take is freed.
void SendResponse(u16 lcid, TStackBuffer* response);
void ErrorResponse(u16 lcid, u16 transactionId, u16 code);

// ---- Lists inside requests (sdp_server_lists.cpp) ----

// Big-endian fields of a response being built.
inline void WriteBigEndian16(u8* p, u16 value) {
  p[0] = static_cast<u8>(value >> 8);
  p[1] = static_cast<u8>(value);
}
inline void WriteBigEndian32(u8* p, u32 value) {
  WriteBigEndian16(p, static_cast<u16>(value >> 16));
  WriteBigEndian16(p + 2, static_cast<u16>(value));
}

struct TSdpSearchPattern {
  u32 count;
  u8 uuids[kSdpMaxPatternUUIDs][16];  // widened to 128 bits
};

struct TSdpIdRange {
  u16 low;
  u16 high;
};

struct TSdpAttributeIdList {
  u32 count;
  TSdpIdRange ranges[kSdpMaxAttributeIdRanges];
};

// Reads the ServiceSearchPattern at the reader: 0 with the pattern and the reader after it, or
// the error code to answer.
u16 ExtractUUIDList(TByteReader& parameters, TSdpSearchPattern* pattern);
// Reads the AttributeIDList at the reader: 0, or the error code to answer.
u16 ExtractAttributeIDList(TByteReader& parameters, TSdpAttributeIdList* ids);
// Reads the continuation state that ends a ServiceSearchRequest, which is always answered whole:
// 0 for an empty one, or the error code to answer.
u16 CheckContinuationState(TByteReader& parameters);

// A continuation state as a request carries it, read but not yet judged.
struct TSdpContinuationState {
  u8 length;
  const u8* octets;
};
// The longest continuation state a request may carry.
inline constexpr u8 kSdpMaxContinuationStateLength = 16;
// Reads the continuation state that ends an attribute request: 0 with `state` filled in, or the
// error code to answer.
u16 ReadContinuationState(TByteReader& parameters, TSdpContinuationState* state);

// Writes the attributes of `record` named by `ids` as an attribute list into `out`, which has
// `room` octets; `length` receives the list's length (header included). The first attribute
// that does not fit ends the list, and `complete` (when given) says whether every attribute
// fitted. False when not even the header fits.
bool IDList2AttributeList(const TTSR* record, const TSdpAttributeIdList& ids, u8* out, u32 room, u32* length,
                          bool* complete = nullptr);

// What an attribute request asks to be listed: the named attributes of one record, or, without a
// record, of every record that matches the pattern.
struct TSdpListSource {
  const TTSR* record;
  const TSdpSearchPattern* pattern;
  const TSdpAttributeIdList* ids;
};
// Writes the list (or the list of lists) of `source` into `out`, which has `room` octets, at
// least a list header; `length` receives its length. False when it was cut because it did not
// fit.
bool WriteAttributeLists(const TSdpListSource& source, u8* out, u32 room, u32* length);

// ---- Transactions (sdp_server_requests.cpp) ----
// Each gets the request's parameters, already checked to be as long as the header says.

void SSRequest(u16 lcid, u16 transactionId, TByteReader parameters);
void SARequest(u16 lcid, u16 transactionId, TByteReader parameters);
void SSARequest(u16 lcid, u16 transactionId, TByteReader parameters);

// ---- Attribute responses, in parts where needed (sdp_server_continuation.cpp) ----

// An attribute request whose every field was read and found sound.
struct TSdpAttributeRequest {
  u16 lcid;
  u16 transactionId;
  u8 pduId;
  const u8* parameters;    // the request's parameters up to its continuation state
  u32 parametersLength;
  u32 maximumByteCount;    // list octets one response may carry, the request's own cap applied
};

// The most attribute list octets the server gathers for one request; the list of a request
// asking for more is cut at the last whole attribute that fits. The list's header counts its
// content in 16 bits, so no list may be longer.
inline constexpr u32 kSdpMaxGatheredList = 0xFFFF;

// Answers `request`: without a continuation state, with the list of `source` (the first part
// of it and a continuation state when it does not fit one response); with one, with the next
// part of the list the same request began on the channel, or error 5 when the state is not the
// one handed out last there.
void AnswerAttributeRequest(const TSdpAttributeRequest& request, const TSdpListSource& source,
                            const TSdpContinuationState& state);
// The channel has gone: its transaction in parts, if any, ends.
void SdpServerChannelClosed(u16 lcid);
// Ends every transaction in parts (reset and shutdown).
void FreeAllPendingLists();
