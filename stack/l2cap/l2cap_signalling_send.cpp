// The commands the stack sends on the signalling channel.
#include <cstring>

#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_signalling.h"

namespace {

constexpr u16 kMtuOptionLength = 4;  // type, length, value (2)

// Starts a request of `kind` for the channel; its identifier goes into the channel's pendingId.
u8 StartRequest(TUsedCIDs* channel, TReqSent kind) {
  const u8 identifier = NewEventEx(kRequestSeconds, channel->lcid, kind);
  channel->pendingId = identifier;
  return identifier;
}

}  // namespace

void SendSignalling(u16 handle, TStackBuffer* packet) {
  if (packet == nullptr) return;
  const u16 fragmentSize = TellACLBufferSize();
  if (fragmentSize != 0 && packet->length > fragmentSize) {
    // Longer than the controller's buffer (a controller with very small buffers): sent in
    // pieces like any other frame, whose header L2SendFrame writes again.
    TlAdjBufStart(packet, kL2capHeaderLength);
    if (!L2SendFrame(packet, handle, kL2SignallingChannel, 0, fragmentSize)) TlFreeBuf(packet);
    return;
  }
  HCI_DataPacket(packet, handle, kAclFlagsFirst, 0);
}

void SendConnectReq(TUsedCIDs* channel) {
  const u8 identifier = StartRequest(channel, ConnectReqSent);
  channel->state = ChW4ConnectRsp;
  TStackBuffer* packet = SetupLPBuffer(kL2ConnectionRequest, identifier, 4);
  if (packet == nullptr) return;  // the request's timer ends the channel
  u8* d = L2SignallingData(packet);
  WriteLE16(d, channel->psm);
  WriteLE16(d + 2, channel->lcid);
  SendSignalling(channel->handle, packet);
}

void SendConnectRsp(u16 handle, u8 identifier, u16 dcid, u16 scid, u16 result, u16 status) {
  TStackBuffer* packet = SetupLPBuffer(kL2ConnectionResponse, identifier, 8);
  if (packet == nullptr) return;
  u8* d = L2SignallingData(packet);
  WriteLE16(d, dcid);
  WriteLE16(d + 2, scid);
  WriteLE16(d + 4, result);
  WriteLE16(d + 6, status);
  SendSignalling(handle, packet);
}

void LP_EmptyConfigureRequest(TUsedCIDs* channel) {
  if (channel == nullptr) return;
  const u8 identifier = StartRequest(channel, ConfigReqSent);
  // The receive MTU is always stated, the default one too: a request without it means 672,
  // but some peers then assume the least MTU (48) and send tiny frames.
  TStackBuffer* packet = SetupLPBuffer(kL2ConfigurationRequest, identifier, static_cast<u16>(4 + kMtuOptionLength));
  if (packet == nullptr) return;
  u8* d = L2SignallingData(packet);
  WriteLE16(d, channel->rcid);
  WriteLE16(d + 2, 0);  // flags: no continuation
  d[4] = kL2OptionMtu;
  d[5] = 2;
  WriteLE16(d + 6, channel->localMTU);
  SendSignalling(channel->handle, packet);
}

void SendDisconnectReq(TUsedCIDs* channel) {
  const u8 identifier = StartRequest(channel, DisconnectReqSent);
  TStackBuffer* packet = SetupLPBuffer(kL2DisconnectionRequest, identifier, 4);
  if (packet == nullptr) return;
  u8* d = L2SignallingData(packet);
  WriteLE16(d, channel->rcid);
  WriteLE16(d + 2, channel->lcid);
  SendSignalling(channel->handle, packet);
}

void SendDisconnectRsp(u16 handle, u8 identifier, u16 dcid, u16 scid) {
  TStackBuffer* packet = SetupLPBuffer(kL2DisconnectionResponse, identifier, 4);
  if (packet == nullptr) return;
  u8* d = L2SignallingData(packet);
  WriteLE16(d, dcid);
  WriteLE16(d + 2, scid);
  SendSignalling(handle, packet);
}

void SendCommandReject(u16 handle, u8 identifier, u16 reason, const u8* data, u16 dataLength) {
  TStackBuffer* packet = SetupLPBuffer(kL2CommandReject, identifier, static_cast<u16>(2 + dataLength));
  if (packet == nullptr) return;
  u8* d = L2SignallingData(packet);
  WriteLE16(d, reason);
  if (dataLength > 0) std::memcpy(d + 2, data, dataLength);
  SendSignalling(handle, packet);
}
