// The three transactions. Each reads every field of its request within the parameters first and
// answers the first problem with an error. A search is answered from the database in one
// response that fits the channel's payload size; the attribute requests are answered in
// sdp_server_continuation.cpp, in parts when their lists are long.
#include <algorithm>

#include "stack/sdp/sdp_server.h"
#include "stack/stack_instance.h"

namespace {

// Response parameters besides the handles of a ServiceSearchResponse: the two counts and the
// continuation state length.
constexpr u32 kSearchResponseFixed = 2 + 2 + 1;
}  // namespace

void SSRequest(u16 lcid, u16 transactionId, TByteReader parameters) {
  TSdpSearchPattern pattern{};
  u16 error = ExtractUUIDList(parameters, &pattern);
  const u16 maximumRecordCount = parameters.U16BE();
  if (error == 0 && !parameters.ok) error = kSdpErrorInvalidPduSize;
  if (error == 0) error = CheckContinuationState(parameters);
  if (error != 0) {
    ErrorResponse(lcid, transactionId, error);
    return;
  }
  // As many handles as a response on this channel can carry, at most twelve. The others are
  // counted but not listed: a search is never continued (a client asks for fewer, or for the
  // attributes of every match at once).
  const u32 parameterRoom = ResponseParameterRoom(lcid);
  const u32 channelHandles = parameterRoom > kSearchResponseFixed ? (parameterRoom - kSearchResponseFixed) / 4 : 0;
  const u32 listed = std::min<u32>(kSdpMaxHandlesPerResponse, channelHandles);
  u32 handles[kSdpMaxHandlesPerResponse];

  const u32 limit = std::min<u32>(maximumRecordCount, Sdp().TotalSRCount);
  u32 found = 0;
  for (const TTSR* record = Sdp().RootSR; record != nullptr && found < limit; record = record->nextRecord) {
    u32 handle = 0;
    if (record->valid == 0 || !UUIDListInSR(pattern.count, pattern.uuids, record, &handle)) continue;
    if (found < listed) handles[found] = handle;
    ++found;
  }
  const u32 current = std::min(found, listed);
  TStackBuffer* response =
      NewResponse(kSdpServiceSearchResponse, transactionId, static_cast<u16>(kSearchResponseFixed + 4 * current));
  if (response == nullptr) return;
  u8* out = TlBufData(response) + kSdpPduHeaderLength;
  WriteBigEndian16(out, static_cast<u16>(found));
  WriteBigEndian16(out + 2, static_cast<u16>(current));
  for (u32 i = 0; i < current; ++i) WriteBigEndian32(out + 4 + 4 * i, handles[i]);
  out[4 + 4 * current] = 0;  // no continuation state
  SendResponse(lcid, response);
}

void SARequest(u16 lcid, u16 transactionId, TByteReader parameters) {
  const u8* begin = parameters.pos;
  const u32 handle = parameters.U32BE();
  const u16 maximumByteCount = parameters.U16BE();
  u16 error = parameters.ok ? 0 : kSdpErrorInvalidPduSize;
  TSdpAttributeIdList ids{};
  if (error == 0) error = ExtractAttributeIDList(parameters, &ids);
  const u8* end = parameters.pos;
  TSdpContinuationState state{};
  if (error == 0) error = ReadContinuationState(parameters, &state);
  // A continuation goes on with what the request began, whatever became of the record since.
  const bool fresh = state.length == 0;
  // No response could carry even the shortest attribute.
  if (error == 0 && fresh && maximumByteCount < kSdpMinAttributeByteCount) error = kSdpErrorInvalidSyntax;
  const TTSR* record = error == 0 && fresh ? SRHandle2SR(handle) : nullptr;
  if (error == 0 && fresh && record == nullptr) error = kSdpErrorInvalidRecordHandle;
  if (error != 0) {
    ErrorResponse(lcid, transactionId, error);
    return;
  }
  const TSdpAttributeRequest request{lcid, transactionId, kSdpServiceAttributeRequest, begin,
                                     static_cast<u32>(end - begin),
                                     std::min<u32>(maximumByteCount, kSdpMaxAttributeResponseBytes)};
  AnswerAttributeRequest(request, TSdpListSource{record, nullptr, &ids}, state);
}

void SSARequest(u16 lcid, u16 transactionId, TByteReader parameters) {
  const u8* begin = parameters.pos;
  TSdpSearchPattern pattern{};
  u16 error = ExtractUUIDList(parameters, &pattern);
  const u16 maximumByteCount = parameters.U16BE();
  if (error == 0 && !parameters.ok) error = kSdpErrorInvalidPduSize;
  TSdpAttributeIdList ids{};
  if (error == 0) error = ExtractAttributeIDList(parameters, &ids);
  const u8* end = parameters.pos;
  TSdpContinuationState state{};
  if (error == 0) error = ReadContinuationState(parameters, &state);
  if (error == 0 && state.length == 0 && maximumByteCount < kSdpMinAttributeByteCount) error = kSdpErrorInvalidSyntax;
  if (error != 0) {
    ErrorResponse(lcid, transactionId, error);
    return;
  }
  const TSdpAttributeRequest request{lcid, transactionId, kSdpServiceSearchAttributeRequest, begin,
                                     static_cast<u32>(end - begin), maximumByteCount};
  AnswerAttributeRequest(request, TSdpListSource{nullptr, &pattern, &ids}, state);
}
