// What the SDP client's files share among themselves: the limits it puts on a remote server's
// responses, the attribute and protocol ids it reads, and the operations on a query. The PDU ids
// and the PDU header are the layer's (sdp.h).
#pragma once

#include "stack/core/bt_types.h"
#include "stack/sdp/sdp.h"
#include "stack/sdp/sdp_client.h"

// The most handles a search asks for, and the most attribute octets any response may carry.
inline constexpr u16 kSdpClientMaxRecordCount = kSdpMaxHandles;
inline constexpr u16 kSdpClientMaxAttributeBytes = 1024;
// A continuation state is at most 16 octets after its length octet.
inline constexpr u8 kSdpMaxContinuationLength = 16;
// A remote server could hand out continuation states without end: the client follows at most
// this many for one request and gathers at most this many attribute octets (what saveLength
// counts), then gives up on the query.
inline constexpr u8 kSdpMaxContinuationRounds = 64;
inline constexpr u32 kSdpMaxGatheredOctets = 0xFFFF;

// Attribute ids the client reads.
inline constexpr u16 kSdpClientAttrServiceClassIDList = 0x0001;
inline constexpr u16 kSdpClientAttrProtocolDescriptorList = 0x0004;
inline constexpr u16 kSdpClientAttrServiceName = 0x0100;
inline constexpr u16 kSdpClientAttrServiceDescription = 0x0101;
inline constexpr u16 kSdpClientAttrProviderName = 0x0102;
// The attribute ranges of the search-attribute modes.
inline constexpr u32 kSdpAllAttributes = 0x0000FFFF;
inline constexpr u32 kSdpShortAttributeRange = 0x00010105;

// Protocol UUIDs (16-bit) of a protocol descriptor list.
inline constexpr u16 kSdpUuidL2cap = 0x0100;
inline constexpr u16 kSdpUuidRfcomm = 0x0003;
inline constexpr u16 kSdpUuidHcrpControl = 0x0012;
inline constexpr u16 kSdpUuidHcrpData = 0x0014;
inline constexpr u16 kSdpUuidHcrpNotification = 0x0016;
// The PSM a record names when it speaks RFCOMM without an L2CAP PSM of its own.
inline constexpr u16 kSdpRfcommPsm = 0x0003;

// Reason reported when this side ended the channel: the caller sees 0 instead.
inline constexpr int kSdpLocalDisconnectReason = 0x16;

// ---- queries (sdp_client.cpp) ----
TTSDPRemoteService* NewSDPRemoteService();
void OpenConnection(TTSDPRemoteService* query);
// Asks L2CAP to close the query's channel; the query ends when the disconnection is reported.
void CloseConnection(TTSDPRemoteService* query);
// Closes the channel of a query the client gives up on; `reason` is reported at the end.
void AbandonQuery(TTSDPRemoteService* query, u16 reason);
// The query that owns the channel, or null.
TTSDPRemoteService* SdpQueryOnChannel(u16 lcid);
void Ask4DeviceName(const BD_ADDR* address);
// Frees the record's strings and clears everything found about the current record.
void ClearServiceResult(TServiceDescription* result);
void FreeSaveBuffer(TTSDPRemoteService* query);

// ---- requests (sdp_client_requests.cpp); each returns false when it could not be sent ----
struct TSdpContinuation {
  u8 length;
  u8 octets[kSdpMaxContinuationLength];
};
bool ServiceSearchRequest(TTSDPRemoteService* query);
// Attribute `attributeId` of handles[handleCount - 1].
bool ServiceAttributeRequest(TTSDPRemoteService* query, u16 attributeId, const TSdpContinuation& continuation);
bool ServiceSearchAttributeRequest(TTSDPRemoteService* query, u32 attributeRange, const TSdpContinuation& continuation);
// Starts the procedure of the query's mode on its freshly opened channel.
void StartQueryProcedure(TTSDPRemoteService* query);
// The attribute asked for in each state of the one-attribute-at-a-time procedure.
u16 AttributeOfState(int state);

// ---- reading attributes (sdp_client_attributes.cpp) ----
struct TSdpElement;
// Parses one AttributeList (a sequence of id/value pairs) into `result`; an element that is no
// sequence, or a pair that cannot be read, ends the parsing.
void ProcessAttributeList(const TSdpElement& list, TServiceDescription* result);
