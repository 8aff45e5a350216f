// The server on PSM 1: its registration with L2CAP, the dispatch of received PDUs (requests to
// the transactions, responses to the client or the control channel), and the response buffers.
#include "stack/sdp/sdp_server.h"

#include "stack/core/host_interface.h"
#include "stack/core/uuid_helpers.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_registrations.h"
#include "stack/sdp/sdp_client.h"
#include "stack/stack_instance.h"

namespace {

constexpr u16 kUuidServiceDiscoveryServer = 0x1000;
constexpr u16 kUuidSdp = 0x0001;

// A channel to PSM 1 has gone: the server's transaction on it ends, and the client hears of it.
void SdpServerDisconnection(u16 lcid, int reason) {
  SdpServerChannelClosed(lcid);
  SDP_Disconnection(lcid, reason);
}

// Responses need no word when they have gone out.
void SdpPacketDone(u16 /*lcid*/, u16 /*tag*/) {}

bool IsRequest(u8 pduId) {
  return pduId == kSdpServiceSearchRequest || pduId == kSdpServiceAttributeRequest ||
         pduId == kSdpServiceSearchAttributeRequest;
}

bool IsResponse(u8 pduId) {
  return pduId == kSdpErrorResponse || pduId == kSdpServiceSearchResponse || pduId == kSdpServiceAttributeResponse ||
         pduId == kSdpServiceSearchAttributeResponse;
}

// A response goes to the stack's own client when one of its queries runs on the channel, else to
// the control channel, which then owns the buffer.
void PassOnResponse(u16 lcid, u16 length, TStackBuffer* buffer) {
  if (SDPClientIncomingPacket(lcid, length, buffer)) {
    TlFreeBuf(buffer);
    return;
  }
  CiIncomingData(lcid, length, buffer);
}

void AnswerRequest(u16 lcid, u8 pduId, u16 transactionId, TByteReader parameters) {
  switch (pduId) {
    case kSdpServiceSearchRequest:
      SSRequest(lcid, transactionId, parameters);
      break;
    case kSdpServiceAttributeRequest:
      SARequest(lcid, transactionId, parameters);
      break;
    default:
      SSARequest(lcid, transactionId, parameters);
      break;
  }
}

}  // namespace

void ResetSDP() {
  FreeAllPendingLists();
  SdCreateDatabase();
  TCBStruct callbacks{};
  callbacks.DisconIndi = SdpServerDisconnection;
  callbacks.ReadData = SDP_IncomingPacket;
  callbacks.NoCon = SDP_NoCon;
  callbacks.ConEstablished = SDP_ConEstablished;
  callbacks.PacketDone = SdpPacketDone;
  callbacks.UUIDSupported = SDP_UUIDSupported;
  L2RegisterHL(kSdpPsm, &callbacks);
  ResetSDPClient();
}

void ShutdownSDP() {
  FreeAllPendingLists();
  SdFreeDatabase();
  L2UnregisterResponder(kSdpPsm);
  ShutdownSDPClient();
}

bool SDP_UUIDSupported(const u8 uuid[16]) {
  return UUIDsEqual16(uuid, kUuidServiceDiscoveryServer) || UUIDsEqual16(uuid, kUuidSdp);
}

void SDP_IncomingPacket(u16 lcid, u16 length, TStackBuffer* buffer) {
  if (buffer == nullptr) return;
  // The payload is what the buffer holds; a length that claims more is not believed.
  if (length > buffer->length) length = buffer->length;
  TByteReader pdu(TlBufData(buffer), length);
  const u8 pduId = pdu.U8();
  const u16 transactionId = pdu.U16BE();
  const u16 parameterLength = pdu.U16BE();
  if (!pdu.ok) {  // not even a PDU header: nothing to answer to
    TlFreeBuf(buffer);
    return;
  }
  if (parameterLength != pdu.Remaining()) {
    if (IsRequest(pduId)) ErrorResponse(lcid, transactionId, kSdpErrorInvalidPduSize);
    TlFreeBuf(buffer);
    return;
  }
  if (IsResponse(pduId)) {
    PassOnResponse(lcid, length, buffer);
    return;
  }
  if (IsRequest(pduId)) {
    AnswerRequest(lcid, pduId, transactionId, TByteReader(pdu.pos, parameterLength));
  } else {
    ErrorResponse(lcid, transactionId, kSdpErrorInvalidSyntax);
  }
  TlFreeBuf(buffer);
}

TStackBuffer* NewResponse(u8 pduId, u16 transactionId, u16 parameterLength) {
  const unsigned pduLength = kSdpPduHeaderLength + unsigned{parameterLength};
  TStackBuffer* response = TlAllocBuf(unsigned{parameterLength} + kSdpResponseOverhead, kSdpResponseStart, pduLength);
  if (response == nullptr) return nullptr;
  u8* pdu = TlBufData(response);
  pdu[0] = pduId;
  WriteBigEndian16(pdu + 1, transactionId);
  WriteBigEndian16(pdu + 3, parameterLength);
  return response;
}

void SetResponseParameterLength(TStackBuffer* response, u16 parameterLength) {
  WriteBigEndian16(TlBufData(response) + 3, parameterLength);
  response->length = static_cast<u16>(kSdpPduHeaderLength + parameterLength);
}

u32 ResponseParameterRoom(u16 lcid) {
  const u32 payload = L2GetPayloadSize(lcid);
  return payload > kSdpPduHeaderLength ? payload - kSdpPduHeaderLength : 0;
}

void SendResponse(u16 lcid, TStackBuffer* response) {
  if (response == nullptr) return;
  if (!L2CA_WriteData(lcid, response)) TlFreeBuf(response);
}

void ErrorResponse(u16 lcid, u16 transactionId, u16 code) {
  TStackBuffer* response = NewResponse(kSdpErrorResponse, transactionId, 2);
  if (response == nullptr) return;
  WriteBigEndian16(TlBufData(response) + kSdpPduHeaderLength, code);
  SendResponse(lcid, response);
}
