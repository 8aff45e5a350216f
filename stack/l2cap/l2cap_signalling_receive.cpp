// The handling of every command a remote device sends on the signalling channel, and of the
// stack's requests that were never answered.
//
// Every field is read within the command's own length. A response is taken only for the
// identifier of an outstanding request of the right kind, from the link the request went to,
// for the channel it was about, and in the state that waits for it; anything else is ignored.
#include <cstring>

#include "stack/core/address_helpers.h"
#include "stack/core/byte_reader.h"
#include "stack/core/stack_frame.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/hci_events.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_signalling.h"

namespace {

constexpr u16 kContinuationFlag = 0x0001;
constexpr u16 kInfoConnectionlessMtu = 1;
constexpr u16 kInfoSuccess = 0;
constexpr u16 kInfoNotSupported = 1;

bool IsResponse(u8 code) {
  return code == kL2CommandReject || code == kL2ConnectionResponse || code == kL2ConfigurationResponse ||
         code == kL2DisconnectionResponse || code == kL2EchoResponse || code == kL2InformationResponse;
}

void RejectNotUnderstood(u16 handle, const TCommand& command) {
  SendCommandReject(handle, command.identifier, kRejectNotUnderstood, nullptr, 0);
}

void RejectInvalidCid(u16 handle, u8 identifier, u16 localCid, u16 remoteCid) {
  u8 data[4];
  WriteLE16(data, localCid);
  WriteLE16(data + 2, remoteCid);
  SendCommandReject(handle, identifier, kRejectInvalidCid, data, sizeof data);
}

// The channel that the request `identifier` was for, if it is on `handle` and still waits for
// exactly this answer; null otherwise.
TUsedCIDs* ChannelAwaiting(const TUsedIDs& request, u16 handle, u16 lcid) {
  if (request.lcid != lcid) return nullptr;
  TUsedCIDs* channel = FindCIDOnLink(handle, lcid);
  if (channel == nullptr || channel->pendingId != request.identifier) return nullptr;
  return channel;
}

void EndRequest(TUsedCIDs* channel) {
  DelID(channel->pendingId);
  channel->pendingId = 0;
}

// The request ran out, or the peer rejected it: the channel cannot go on.
void AbandonChannelRequest(TUsedCIDs* channel, TReqSent kind) {
  channel->pendingId = 0;
  if (kind == DisconnectReqSent) {
    channel->callbacks.DisconnectCfm(channel->lcid, kDisconnectTimedOut);
  } else {
    channel->callbacks.TimeOutIndi(channel->lcid, 1);
  }
  TlSetLastError(kL2ErrorRequestTimeout);
  DelCID(channel, kReasonRequestTimeout, true);
}

void OnCommandReject(const TUsedIDs& request, u16 handle) {
  if (request.lcid == 0) {  // a request without channel (echo, information) simply ends
    DelID(request.identifier);
    return;
  }
  TUsedCIDs* channel = ChannelAwaiting(request, handle, request.lcid);
  if (channel == nullptr) return;  // not the link the request went to
  const TReqSent kind = request.kind;
  EndRequest(channel);
  // A rejected configuration is ended by the configuration timer. A rejected connection or
  // disconnection would otherwise wait for an answer that never comes.
  if ((kind == ConnectReqSent && channel->state == ChW4ConnectRsp) ||
      (kind == DisconnectReqSent && channel->state == ChW4DisconnectRsp)) {
    AbandonChannelRequest(channel, kind);
  }
}

void OnConnectionRequest(const TCommand& command, u16 handle) {
  TByteReader p(command.data, command.length);
  const u16 psm = p.U16();
  const u16 scid = p.U16();
  if (command.length != 4) {
    SendConnectRsp(handle, command.identifier, 0, scid, kConnectRefusedPsm, 0);
    return;
  }
  // A channel id below the dynamic range cannot name a peer's channel, and one the peer uses
  // already on this link would make its data ambiguous.
  // A peer gets a bounded number of channels on a link, however many it asks for.
  if (scid < kL2FirstDynamicChannel || FindRcidOnLink(handle, scid) != nullptr ||
      RemoteChannelsOnLink(handle) >= kMaxRemoteChannelsPerLink) {
    SendConnectRsp(handle, command.identifier, 0, scid, kConnectRefusedNoResources, 0);
    return;
  }
  TRegHL* registration = FindRegHLForIncoming(psm);
  if (registration == nullptr) {
    SendConnectRsp(handle, command.identifier, 0, scid, kConnectRefusedPsm, 0);
    return;
  }
  TUsedCIDs* channel = AddCID(handle, psm, false, registration->callbacks, registration->receiveMtu);
  if (channel == nullptr) {
    TlSetLastError(kL2ErrorNoChannelRecord);
    SendConnectRsp(handle, command.identifier, 0, scid, kConnectRefusedNoResources, 0);
    return;
  }
  channel->rcid = scid;
  channel->connReqId = command.identifier;
  const BD_ADDR* linkAddress = CH2BD_ADDR(handle);
  BD_ADDR address = linkAddress != nullptr ? *linkAddress : InvalidBD_ADDR;
  if (RoleSwitchSupported() && HcGetTryBeingMaster() && GetLinkRole(handle) == kRoleSlave) {
    HCI_Switch_Role(&address, kRoleMaster);
  }
  channel->callbacks.ConnectIndi(&address, channel->lcid, psm, command.identifier);
}

void OnConnectionResponse(const TUsedIDs& request, const TCommand& command, u16 handle) {
  if (request.kind != ConnectReqSent) return;
  TByteReader p(command.data, command.length);
  const u16 dcid = p.U16();
  const u16 scid = p.U16();
  const u16 result = p.U16();
  if (!p.ok) return;
  const u16 status = command.length == 8 ? p.U16() : 0;
  TUsedCIDs* channel = ChannelAwaiting(request, handle, scid);
  if (channel == nullptr || channel->state != ChW4ConnectRsp) return;
  if (result == kConnectSuccess) {
    EndRequest(channel);
    channel->rcid = dcid;
    EnterConfigState(channel);
    channel->callbacks.ConnectCfm(channel->lcid, kConnectSuccess, status, channel);
  } else if (result == kConnectPending) {
    ReplaceRequestTimer(request.identifier, kPendingConnectionSeconds);
    channel->callbacks.ConnectCfm(channel->lcid, kConnectPending, status, channel);
  } else {
    EndRequest(channel);
    DelCID(channel, kReasonPeerRefusedBase + result, true);
  }
}

void AnswerUnknownOptions(const TUsedCIDs& channel, u8 identifier, u16 flags, const TConfigOptions& options) {
  TStackBuffer* packet =
      SetupLPBuffer(kL2ConfigurationResponse, identifier, static_cast<u16>(6 + options.unknownLength));
  if (packet == nullptr) return;
  u8* d = L2SignallingData(packet);
  WriteLE16(d, channel.rcid);
  WriteLE16(d + 2, flags);
  WriteLE16(d + 4, kConfigUnknownOptions);
  std::memcpy(d + 6, options.unknown, options.unknownLength);
  SendSignalling(channel.handle, packet);
}

void OnConfigurationRequest(const TCommand& command, u16 handle) {
  TByteReader p(command.data, command.length);
  const u16 dcid = p.U16();
  const u16 flags = p.U16();
  if (!p.ok) {
    RejectNotUnderstood(handle, command);
    return;
  }
  TUsedCIDs* channel = FindCIDOnLink(handle, dcid);
  // Only a channel being configured, or an open one being reconfigured, takes a configuration.
  if (channel == nullptr || (channel->state != ChConfig && channel->state != ChOpen)) {
    RejectInvalidCid(handle, command.identifier, dcid, 0);
    return;
  }
  TConfigOptions options;
  if (!L2ParseConfigOptions(p.pos, static_cast<u16>(p.Remaining()), &options)) {
    RejectNotUnderstood(handle, command);  // an option runs past the command
    return;
  }
  if (channel->state == ChOpen) {
    // The peer reconfigures: it gets our (unchanged) configuration again, once, and the user is
    // not told of a new channel when it is open again.
    channel->reconfiguring = true;
    EnterConfigState(channel);
    LP_EmptyConfigureRequest(channel);
  }
  if (options.hasMtu) channel->peerMTU = options.mtu;
  if (options.hasFlushTimeout) channel->peerFlushTimeout = options.flushTimeout;
  if (options.hasFlow) channel->flow = options.flow;
  if (options.hasUnknown) {
    AnswerUnknownOptions(*channel, command.identifier, flags, options);
    return;
  }
  channel->configReqId = command.identifier;
  channel->callbacks.ConfigIndi(channel->lcid, channel->peerMTU, channel->flow, channel->peerFlushTimeout,
                                command.length == 4);
}

void OnConfigurationResponse(const TUsedIDs& request, const TCommand& command, u16 handle) {
  if (request.kind != ConfigReqSent) return;
  TByteReader p(command.data, command.length);
  const u16 scid = p.U16();
  const u16 flags = p.U16();
  const u16 result = p.U16();
  if (!p.ok) return;
  TUsedCIDs* channel = ChannelAwaiting(request, handle, scid);
  if (channel == nullptr || channel->state != ChConfig) return;
  if ((flags & kContinuationFlag) == 0) EndRequest(channel);
  // Taken before the channel may open: the user learns of the open channel first.
  const auto configCfm = channel->callbacks.ConfigCfm;
  const u16 localMtu = channel->localMTU;
  const u16 peerMtu = channel->peerMTU;
  const TQoS flow = channel->flow;
  const u16 flushTimeout = channel->peerFlushTimeout;
  if (result == kConfigSuccess) {
    channel->ourConfigAccepted = true;
    if (channel->peerConfigAccepted) EnterOpenState(channel);
  }
  configCfm(result, localMtu, peerMtu, flow, flushTimeout);
}

void OnDisconnectionRequest(const TCommand& command, u16 handle) {
  TByteReader p(command.data, command.length);
  const u16 dcid = p.U16();
  const u16 scid = p.U16();
  if (!p.ok) {
    RejectNotUnderstood(handle, command);
    return;
  }
  TUsedCIDs* channel = FindCIDOnLink(handle, dcid);
  if (channel == nullptr) {
    RejectInvalidCid(handle, command.identifier, dcid, scid);
    return;
  }
  if (channel->rcid != scid) return;
  channel->callbacks.DisconIndi2(command.identifier, channel->lcid, kReasonPeerDisconnected);
}

void OnDisconnectionResponse(const TUsedIDs& request, const TCommand& command, u16 handle) {
  if (request.kind != DisconnectReqSent) return;
  TByteReader p(command.data, command.length);
  const u16 dcid = p.U16();
  const u16 scid = p.U16();
  if (!p.ok) return;
  TUsedCIDs* channel = ChannelAwaiting(request, handle, scid);
  if (channel == nullptr || channel->rcid != dcid || channel->state != ChW4DisconnectRsp) return;
  EndRequest(channel);
  channel->callbacks.DisconnectCfm(channel->lcid, 0);
  DelCID(channel, kReasonLocalDisconnect, true);
}

void OnEchoRequest(const TCommand& command, u16 handle) {
  // The answer goes out as one ACL packet, which must fit the controller's buffer: a longer
  // echo is refused with the size that fits.
  const u16 bufferSize = TellACLBufferSize();
  const u16 room = bufferSize > kL2SignallingHeaders ? static_cast<u16>(bufferSize - kL2SignallingHeaders) : 0;
  if (command.length > room) {
    u8 mtu[2];
    WriteLE16(mtu, room);
    SendCommandReject(handle, command.identifier, kRejectSignallingMtuExceeded, mtu, sizeof mtu);
    return;
  }
  TStackBuffer* packet = SetupLPBuffer(kL2EchoResponse, command.identifier, command.length);
  if (packet == nullptr) return;
  if (command.length > 0) std::memcpy(L2SignallingData(packet), command.data, command.length);
  SendSignalling(handle, packet);
}

void OnInformationRequest(const TCommand& command, u16 handle) {
  TByteReader p(command.data, command.length);
  const u16 infoType = p.U16();
  if (!p.ok) {
    RejectNotUnderstood(handle, command);
    return;
  }
  const bool known = infoType == kInfoConnectionlessMtu;
  TStackBuffer* packet = SetupLPBuffer(kL2InformationResponse, command.identifier, known ? 6 : 4);
  if (packet == nullptr) return;
  u8* d = L2SignallingData(packet);
  WriteLE16(d, infoType);
  WriteLE16(d + 2, known ? kInfoSuccess : kInfoNotSupported);
  if (known) WriteLE16(d + 4, kL2DefaultMtu);
  SendSignalling(handle, packet);
}

}  // namespace

void BearbeiteSignallingPaket(const TCommand& command, u16 handle) {
  if (IsResponse(command.code)) {
    const TUsedIDs* outstanding = FindID(command.identifier);
    if (outstanding == nullptr) return;
    const TUsedIDs request = *outstanding;
    switch (command.code) {
      case kL2CommandReject: OnCommandReject(request, handle); break;
      case kL2ConnectionResponse: OnConnectionResponse(request, command, handle); break;
      case kL2ConfigurationResponse: OnConfigurationResponse(request, command, handle); break;
      case kL2DisconnectionResponse: OnDisconnectionResponse(request, command, handle); break;
      case kL2EchoResponse:
        if (request.kind == EchoReqSent) DelID(request.identifier);
        break;
      default:  // the stack asks no information of its peers
        break;
    }
    return;
  }
  switch (command.code) {
    case kL2ConnectionRequest: OnConnectionRequest(command, handle); break;
    case kL2ConfigurationRequest: OnConfigurationRequest(command, handle); break;
    case kL2DisconnectionRequest: OnDisconnectionRequest(command, handle); break;
    case kL2EchoRequest: OnEchoRequest(command, handle); break;
    case kL2InformationRequest: OnInformationRequest(command, handle); break;
    default: RejectNotUnderstood(handle, command); break;
  }
}

void L2TimerExpired(const TUsedIDs& request) {
  TUsedCIDs* channel = FindCID(request.lcid);
  // The request has ended already (l2cap_requests); a channel that no longer waits for it, or
  // a new channel that reuses the id, is left alone.
  if (channel == nullptr || channel->pendingId != request.identifier) return;
  AbandonChannelRequest(channel, request.kind);
}
