// Queries and their channels: a query is created per caller request, waits while an earlier
// query to the same device is still opening its channel, runs its procedure once the channel is
// open and ends when the channel has gone, with exactly one final notification. Channel events
// that no query is concerned with belong to the control channel, which runs SDP queries of its
// own over PSM 1.
#include <cstring>

#include "stack/core/address_helpers.h"
#include "stack/core/host_interface.h"
#include "stack/core/stack_records.h"
#include "stack/hci/hci_commands.h"
#include "stack/l2cap/l2cap.h"
#include "stack/sdp/sdp_client_records.h"
#include "stack/stack_instance.h"

namespace {

// Opening the channel: no packet type preference, page scan R1 and mode 0, clock offset
// unknown, role switch allowed, no security of its own, the short link time-out.
constexpr u8 kPageScanRepetitionMode = 1;
constexpr u8 kPageScanMode = 0;
constexpr u8 kAllowRoleSwitch = 1;

bool SameAddress(const BD_ADDR& a, const BD_ADDR* b) { return MiBD_ADDRcmp(&a, b) == 0; }

TTSDPRemoteService* FirstQuery() {
  TSdpClientState& client = SdpClient();
  if (client.ConnectionsAnchor.last == nullptr) return nullptr;  // before the first reset
  return static_cast<TTSDPRemoteService*>(client.ConnectionsAnchor.First());
}

TTSDPRemoteService* NextQuery(TTSDPRemoteService* query) { return static_cast<TTSDPRemoteService*>(query->next); }

// The first query for `address` in `state` that has no channel yet, or null.
TTSDPRemoteService* FindWithoutChannel(const BD_ADDR* address, int state) {
  for (TTSDPRemoteService* q = FirstQuery(); q != nullptr; q = NextQuery(q)) {
    if (q->lcid == 0 && q->state == state && SameAddress(q->result.bdAddr, address)) return q;
  }
  return nullptr;
}

bool AnyWithoutChannel(const BD_ADDR* address) {
  for (TTSDPRemoteService* q = FirstQuery(); q != nullptr; q = NextQuery(q)) {
    if (q->lcid == 0 && SameAddress(q->result.bdAddr, address)) return true;
  }
  return false;
}

TTSDPRemoteService* FindByChannel(u16 lcid) {
  if (lcid == 0) return nullptr;
  for (TTSDPRemoteService* q = FirstQuery(); q != nullptr; q = NextQuery(q)) {
    if (q->lcid == lcid) return q;
  }
  return nullptr;
}

void DeleteQuery(TTSDPRemoteService* query) {
  DLLDQ(query);
  ClearServiceResult(&query->result);
  FreeSaveBuffer(query);
  FreeStackRecord(query);
}

// The query's final notification; the query is deleted right after, so it is given once.
void DeliverFinal(TTSDPRemoteService* query, u16 reason) {
  if (query->finalCallback != nullptr) query->finalCallback(&query->result, reason);
}

void DeleteAllQueries() {
  while (TTSDPRemoteService* q = FirstQuery()) DeleteQuery(q);
}

}  // namespace

void FreeSaveBuffer(TTSDPRemoteService* query) {
  HsFreeMem(query->saveBuffer);
  query->saveBuffer = nullptr;
  query->saveLength = 0;
}

void ClearServiceResult(TServiceDescription* result) {
  HsFreeMem(result->serviceName);
  HsFreeMem(result->serviceDescription);
  HsFreeMem(result->providerName);
  const u32 marker = result->marker;
  const BD_ADDR address = result->bdAddr;
  *result = TServiceDescription{};
  result->marker = marker;
  result->bdAddr = address;
}

TTSDPRemoteService* NewSDPRemoteService() {
  auto* query = NewStackRecord<TTSDPRemoteService>();
  if (query == nullptr) return nullptr;
  query->state = kSdpQueryWaiting;
  query->result.marker = 1;
  query->result.bdAddr = InvalidBD_ADDR;
  return query;
}

void OpenConnection(TTSDPRemoteService* query) {
  query->state = kSdpQueryChannelRequested;
  const BD_ADDR address = query->result.bdAddr;
  L2CA_ConnectReq(kSdpPsm, &address, 0, kPageScanRepetitionMode, kPageScanMode, 0, kAllowRoleSwitch, false,
                  false, true);
}

void CloseConnection(TTSDPRemoteService* query) {
  query->state = kSdpQueryClosing;
  FreeSaveBuffer(query);
  L2CA_DisconnectReq(query->lcid);
}

void AbandonQuery(TTSDPRemoteService* query, u16 reason) {
  query->endReason = reason;
  CloseConnection(query);
}

void Ask4DeviceName(const BD_ADDR* address) {
  HCI_Remote_Name_Request(address, kPageScanRepetitionMode, kPageScanMode, 0);
}

void ResetSDPClient() {
  TSdpClientState& client = SdpClient();
  // A reset ends every channel without telling anyone: the callers are reset with the stack.
  DeleteAllQueries();
  InitDLLAnchor(&client.ConnectionsAnchor);
  client.SDP_ClientMode = kSdpModeSearchAttrShort;
}

void ShutdownSDPClient() { DeleteAllQueries(); }

bool SdpSetClientMode(u8 mode) {
  if (mode > kSdpModeSearchAttrShort) return false;
  SdpClient().SDP_ClientMode = mode;
  return true;
}

u16 SDPAsk4Service(const BD_ADDR* address, const u8* uuid, bool askName,
                   void (*resultCallback)(const TServiceDescription*),
                   void (*finalCallback)(const TServiceDescription*, u16 reason)) {
  if (address == nullptr || SdpClient().ConnectionsAnchor.last == nullptr) return 0;
  TTSDPRemoteService* query = NewSDPRemoteService();
  if (query == nullptr) return 0;
  query->result.bdAddr = *address;
  if (uuid != nullptr) std::memcpy(query->searchUuid, uuid, 16);
  query->askName = askName ? 1 : 0;
  query->resultCallback = resultCallback;
  query->finalCallback = finalCallback;
  // One channel to a device is opened at a time: a later query waits until the earlier one's
  // channel is there.
  const bool wait = AnyWithoutChannel(address);
  DLLEnQ(&SdpClient().ConnectionsAnchor, query);
  if (!wait) OpenConnection(query);
  return 0;
}

void SDP_ConEstablished(const BD_ADDR* address, u16 lcid, u16 psm) {
  // A channel the remote opened to our server is never the one a query waits for, even when it
  // opens while the query's own request is under way.
  const TUsedCIDs* channel = FindCID(lcid);
  const bool ours = channel != nullptr && channel->outgoing;
  TTSDPRemoteService* query = ours ? FindWithoutChannel(address, kSdpQueryChannelRequested) : nullptr;
  if (query == nullptr) {
    CiConEstablished(address, lcid, psm);
    return;
  }
  query->lcid = lcid;
  const BD_ADDR device = *address;
  if (query->askName) Ask4DeviceName(&device);
  StartQueryProcedure(query);
  if (TTSDPRemoteService* waiting = FindWithoutChannel(&device, kSdpQueryWaiting)) OpenConnection(waiting);
}

void SDP_NoCon(const BD_ADDR* address, int reason) {
  if (FindWithoutChannel(address, kSdpQueryChannelRequested) == nullptr) {
    CiNoCon(address, reason);
    return;
  }
  const BD_ADDR device = *address;
  // Every query still waiting for a channel to the device fails with it.
  TTSDPRemoteService* q = FirstQuery();
  while (q != nullptr) {
    TTSDPRemoteService* next = NextQuery(q);
    if (q->lcid == 0 && SameAddress(q->result.bdAddr, &device)) {
      DeliverFinal(q, static_cast<u16>(reason));
      DeleteQuery(q);
    }
    q = next;
  }
}

void SDP_Disconnection(u16 lcid, int reason) {
  TTSDPRemoteService* query = FindByChannel(lcid);
  if (query == nullptr) {
    CiDisconnection(lcid, reason);
    return;
  }
  // Closing the channel ourselves is the normal end of a query, unless the client gave up on it.
  const u16 finalReason =
      query->endReason != 0 ? query->endReason : static_cast<u16>(reason == kSdpLocalDisconnectReason ? 0 : reason);
  DeliverFinal(query, finalReason);
  DeleteQuery(query);
}

TTSDPRemoteService* SdpQueryOnChannel(u16 lcid) { return FindByChannel(lcid); }
