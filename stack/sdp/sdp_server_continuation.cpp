// Attribute responses, in parts where a list is longer than one response may carry. The whole
// list is gathered when the request comes, kept for the channel with a copy of the request, and
// answered part by part: each part but the last carries a continuation state, which the client
// sends back with the same request to get the next one. The state is a token the server only
// compares with the one it handed out last on the channel; the offset of the next part is the
// server's own, so a client cannot point a response anywhere.
#include <algorithm>
#include <cstring>

#include "stack/core/host_interface.h"
#include "stack/sdp/sdp_server.h"
#include "stack/stack_instance.h"

namespace {

// Response parameters besides the attribute list octets: the byte count and the continuation
// state length.
constexpr u32 kAttributeResponseFixed = 2 + 1;

// Room for list octets in a response with `request`'s byte count and a continuation state of
// `stateLength` octets.
u32 PartRoom(const TSdpAttributeRequest& request, u32 stateLength) {
  const u32 parameters = ResponseParameterRoom(request.lcid);
  const u32 fixed = kAttributeResponseFixed + stateLength;
  return std::min(request.maximumByteCount, parameters > fixed ? parameters - fixed : 0);
}

// Sends `length` list octets with the continuation state `state` (of `stateLength` octets).
// False when no buffer was left for the response.
bool SendAttributePart(const TSdpAttributeRequest& request, const u8* octets, u32 length, const u8* state,
                       u8 stateLength) {
  const u32 parameterLength = kAttributeResponseFixed + length + stateLength;
  TStackBuffer* response =
      NewResponse(static_cast<u8>(request.pduId + 1), request.transactionId, static_cast<u16>(parameterLength));
  if (response == nullptr) return false;
  u8* out = TlBufData(response) + kSdpPduHeaderLength;
  WriteBigEndian16(out, static_cast<u16>(length));
  std::memcpy(out + 2, octets, length);
  out[2 + length] = stateLength;
  if (stateLength != 0) std::memcpy(out + 3 + length, state, stateLength);
  SendResponse(request.lcid, response);
  return true;
}

TSdpPendingList* FindPendingList(u16 lcid) {
  for (TSdpPendingList& pending : Sdp().pending) {
    if (pending.octets != nullptr && pending.lcid == lcid) return &pending;
  }
  return nullptr;
}

void FreePendingList(TSdpPendingList* pending) {
  HsFreeMem(pending->octets);
  *pending = TSdpPendingList{};
}

// A free slot, made by ending the oldest transaction when every slot is taken.
TSdpPendingList* FreeSlot() {
  TSdpState& sdp = Sdp();
  TSdpPendingList* oldest = &sdp.pending[0];
  for (TSdpPendingList& pending : sdp.pending) {
    if (pending.octets == nullptr) return &pending;
    if (sdp.stateSerial - pending.started > sdp.stateSerial - oldest->started) oldest = &pending;
  }
  FreePendingList(oldest);
  return oldest;
}

// Keeps `request` and its whole list for the channel; null when no memory is left.
TSdpPendingList* KeepPendingList(const TSdpAttributeRequest& request, const u8* list, u32 listLength) {
  auto* octets = static_cast<u8*>(HsAllocMem(request.parametersLength + listLength));
  if (octets == nullptr) return nullptr;
  std::memcpy(octets, request.parameters, request.parametersLength);
  std::memcpy(octets + request.parametersLength, list, listLength);
  TSdpPendingList* pending = FreeSlot();
  *pending = TSdpPendingList{.octets = octets,
                             .requestLength = request.parametersLength,
                             .listLength = listLength,
                             .offset = 0,
                             .started = Sdp().stateSerial,
                             .lcid = request.lcid,
                             .pduId = request.pduId,
                             .state = {}};
  return pending;
}

// Sends the next part of the list kept in `pending`: the rest with an empty state when it fits
// one response, else as much as fits with a new state. The transaction ends with its last part.
void SendNextPart(const TSdpAttributeRequest& request, TSdpPendingList* pending) {
  const u8* list = pending->octets + pending->requestLength;
  const u32 left = pending->listLength - pending->offset;
  if (left <= PartRoom(request, 0)) {
    if (SendAttributePart(request, list + pending->offset, left, nullptr, 0)) FreePendingList(pending);
    return;
  }
  const u32 part = PartRoom(request, kSdpServerStateLength);
  if (part == 0) return;  // the channel cannot carry a part with its state
  // The state of each part is new, so that a state once used, or one of an ended transaction,
  // is not taken again.
  const u32 serial = Sdp().stateSerial + 1;
  const u32 next = pending->offset + part;
  u8 state[kSdpServerStateLength];
  WriteBigEndian32(state, serial);
  WriteBigEndian32(state + 4, next);
  if (!SendAttributePart(request, list + pending->offset, part, state, kSdpServerStateLength)) return;
  Sdp().stateSerial = serial;
  pending->offset = next;
  std::memcpy(pending->state, state, kSdpServerStateLength);
}

// A continuation is served only for the channel's transaction, the same request octet for octet
// and the state handed out last.
bool ContinuesPendingList(const TSdpAttributeRequest& request, const TSdpContinuationState& state,
                          const TSdpPendingList* pending) {
  return pending != nullptr && pending->pduId == request.pduId &&
         pending->requestLength == request.parametersLength &&
         std::memcmp(pending->octets, request.parameters, request.parametersLength) == 0 &&
         state.length == kSdpServerStateLength && std::memcmp(pending->state, state.octets, state.length) == 0;
}

// Gathers the whole list of `source` (up to kSdpMaxGatheredList octets) and answers its first
// part.
void AnswerInParts(const TSdpAttributeRequest& request, const TSdpListSource& source) {
  auto* gathered = static_cast<u8*>(HsAllocMem(kSdpMaxGatheredList));
  if (gathered == nullptr) return;
  u32 length = 0;
  WriteAttributeLists(source, gathered, kSdpMaxGatheredList, &length);  // cut at the bound
  TSdpPendingList* pending = KeepPendingList(request, gathered, length);
  HsFreeMem(gathered);
  if (pending != nullptr) SendNextPart(request, pending);
}

}  // namespace

void AnswerAttributeRequest(const TSdpAttributeRequest& request, const TSdpListSource& source,
                            const TSdpContinuationState& state) {
  TSdpPendingList* pending = FindPendingList(request.lcid);
  if (state.length != 0) {
    if (ContinuesPendingList(request, state, pending)) {
      SendNextPart(request, pending);
    } else {
      ErrorResponse(request.lcid, request.transactionId, kSdpErrorInvalidContinuation);
    }
    return;
  }
  // A new request on the channel ends the transaction it had.
  if (pending != nullptr) FreePendingList(pending);
  const u32 room = PartRoom(request, 0);
  if (room < kSdpListHeaderLength) return;  // the channel cannot carry even an empty list
  // Most lists fit one response: they are written straight into it.
  TStackBuffer* response = NewResponse(static_cast<u8>(request.pduId + 1), request.transactionId,
                                       static_cast<u16>(room + kAttributeResponseFixed));
  if (response == nullptr) return;
  u8* parameters = TlBufData(response) + kSdpPduHeaderLength;
  u32 length = 0;
  if (!WriteAttributeLists(source, parameters + 2, room, &length)) {
    TlFreeBuf(response);
    AnswerInParts(request, source);
    return;
  }
  WriteBigEndian16(parameters, static_cast<u16>(length));
  parameters[2 + length] = 0;  // no continuation state
  SetResponseParameterLength(response, static_cast<u16>(length + kAttributeResponseFixed));
  SendResponse(request.lcid, response);
}

void SdpServerChannelClosed(u16 lcid) {
  if (TSdpPendingList* pending = FindPendingList(lcid)) FreePendingList(pending);
}

void FreeAllPendingLists() {
  for (TSdpPendingList& pending : Sdp().pending) {
    if (pending.octets != nullptr) FreePendingList(&pending);
  }
}
