// The operations higher layers use on channels: asking for one, answering the peer's
// connection and configuration, closing, writing, and what they may ask about a channel.
#include <algorithm>

#include "stack/core/stack_frame.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_command_queue.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_signalling.h"
#include "stack/stack_instance.h"

namespace {

constexpr u16 kMtuOptionLength = 4;
constexpr u16 kFlowOptionLength = 2 + kL2FlowSpecificationLength;
constexpr u16 kUnknownChannelPayload = 48;

TRegHL* FirstRegistration() { return static_cast<TRegHL*>(L2().RegHLAnchor.First()); }
TRegHL* NextRegistration(TRegHL* r) { return static_cast<TRegHL*>(r->next); }

bool Serves(const TRegHL& registration, u16 psm) { return registration.psm == psm || registration.psm == 0; }

void FailRequest(u16 psm, const BD_ADDR* address, int reason) {
  for (TRegHL* r = FirstRegistration(); r != nullptr; r = NextRegistration(r)) {
    if (!Serves(*r, psm)) continue;
    BD_ADDR copy = *address;
    r->callbacks.NoCon(&copy, reason);
  }
}

void WriteFlowOption(u8* d, const TQoS& flow) {
  d[0] = kL2OptionFlowSpecification;
  d[1] = kL2FlowSpecificationLength;
  d[2] = flow.flags;
  d[3] = flow.serviceType;
  const u32 values[] = {flow.tokenRate, flow.tokenBucketSize, flow.peakBandwidth, flow.latency, flow.delayVariation};
  for (int i = 0; i < 5; ++i) {
    WriteLE16(d + 4 + 4 * i, static_cast<u16>(values[i] & 0xFFFF));
    WriteLE16(d + 6 + 4 * i, static_cast<u16>(values[i] >> 16));
  }
}

}  // namespace

void L2CA_ConnectReq(u16 psm, const BD_ADDR* address, u16 packetType, u8 pageScanRepetitionMode, u8 pageScanMode,
                     u16 clockOffset, u8 allowRoleSwitch, bool authentication, bool encryption, bool shortTimeout) {
  if (address == nullptr) return;
  bool served = false;
  for (TRegHL* r = FirstRegistration(); r != nullptr && !served; r = NextRegistration(r)) served = Serves(*r, psm);
  // Nobody would be told of the channel: nothing is asked of the controller, no link recorded.
  if (!served) return;
  const int linkState = GetACL_LinkState(address);
  if (!SetACL_WantedLinkMode(address, authentication, encryption)) {
    // The link table is full: the link cannot be made.
    FailRequest(psm, address, kStatusRejectedLimitedResources);
    return;
  }
  for (TRegHL* r = FirstRegistration(); r != nullptr; r = NextRegistration(r)) {
    if (!Serves(*r, psm)) continue;
    r->requestedPsm = psm;
    if (!AddRegHL_BD_ADDR(r, address, shortTimeout)) {
      BD_ADDR copy = *address;
      r->callbacks.NoCon(&copy, kStatusRejectedLimitedResources);
    }
  }
  switch (linkState) {
    case LinkWanted:
    case LinkDisconnecting:
      if (HcCreateConInQueue(address)) break;
      if (!HCI_Create_Connection_3(address, packetType != 0 ? packetType : L2().DefaultPacketType,
                                   pageScanRepetitionMode, pageScanMode, clockOffset, allowRoleSwitch, shortTimeout)) {
        // The command queue refused it: the link will not come, and a new record goes again.
        if (linkState == LinkWanted) DelConDevice(address);
        L2NoConnection(address, kReasonControllerRefused);
      }
      break;
    case LinkOpen: L2CAP_ConnectReq2(BD_ADDR2CH(address), true); break;
    default: break;  // connecting: the request is served when the link is up
  }
}

void L2CA_ConnectRsp(u8 identifier, u16 lcid, u16 result, u16 status) {
  TUsedCIDs* channel = FindCID(lcid);
  if (channel == nullptr) {
    TlSetLastError(kL2ErrorUnknownChannel);
    return;
  }
  SendConnectRsp(channel->handle, identifier, channel->lcid, channel->rcid, result, status);
}

void L2CA_ConfigRsp(u16 lcid, u16 mtu, TQoS flow) {
  TUsedCIDs* channel = FindCID(lcid);
  if (channel == nullptr) return;
  // Every device must take frames of the least MTU: a peer that claims less is refused with
  // that value, whatever the channel's user would accept.
  mtu = std::max(mtu, kL2MinimumMtu);
  const bool mtuDiffers = mtu != channel->peerMTU;
  const bool flowDiffers = !FlowEqual(flow, channel->flow);
  const u16 result = (mtuDiffers || flowDiffers) ? kConfigUnacceptable : kConfigSuccess;
  const u16 optionsLength = static_cast<u16>((mtuDiffers ? kMtuOptionLength : 0) + (flowDiffers ? kFlowOptionLength : 0));
  TStackBuffer* packet = SetupLPBuffer(kL2ConfigurationResponse, channel->configReqId, static_cast<u16>(6 + optionsLength));
  if (packet != nullptr) {
    u8* d = L2SignallingData(packet);
    WriteLE16(d, channel->rcid);
    WriteLE16(d + 2, 0);
    WriteLE16(d + 4, result);
    u8* option = d + 6;
    if (mtuDiffers) {
      option[0] = kL2OptionMtu;
      option[1] = 2;
      WriteLE16(option + 2, mtu);
      option += kMtuOptionLength;
    }
    if (flowDiffers) WriteFlowOption(option, flow);
    SendSignalling(channel->handle, packet);
  }
  if (result != kConfigSuccess) return;
  channel->peerConfigAccepted = true;
  // Only a channel being configured opens; an answer given in any other state opens nothing.
  if (channel->state == ChConfig && channel->ourConfigAccepted) EnterOpenState(channel);
}

void L2CA_DisconnectReq(u16 lcid) {
  TUsedCIDs* channel = FindCID(lcid);
  if (channel == nullptr || channel->state == ChW4DisconnectRsp) return;
  channel->state = ChW4DisconnectRsp;
  SendDisconnectReq(channel);
}

bool L2CA_WriteData(u16 lcid, TStackBuffer* buffer) {
  TUsedCIDs* channel = FindCID(lcid);
  // A payload the peer does not take would be dropped there: it is refused here instead.
  if (buffer == nullptr || channel == nullptr || channel->state != ChOpen || buffer->length > channel->peerMTU) {
    TlSetLastError(kL2ErrorWriteRefused);
    return false;
  }
  const u16 fragmentSize = std::min(TellACLBufferSize(), channel->peerMTU);
  if (!L2SendFrame(buffer, channel->handle, channel->rcid, channel->lcid, fragmentSize)) {
    TlSetLastError(kL2ErrorWriteRefused);
    return false;
  }
  return true;
}

u16 L2GetPayloadSize(u16 lcid) {
  const TUsedCIDs* channel = FindCID(lcid);
  if (channel == nullptr) return kUnknownChannelPayload;
  return std::min(channel->peerMTU, channel->payloadLimit);
}

const BD_ADDR* L2CID2BD_ADDR(u16 lcid) {
  const TUsedCIDs* channel = FindCID(lcid);
  return channel != nullptr ? CH2BD_ADDR(channel->handle) : nullptr;
}
