// The SDP client: asks a remote device which services it offers. A caller names a device and,
// optionally, a service class; the client opens an L2CAP channel to the device's SDP server
// (PSM 1), runs the query procedure of the current mode, hands one TServiceDescription per
// remote service record to the caller and ends with one final notification.
//
// The client's files, one concern each:
//   sdp_client            queries, their channels and their ending; the L2CAP events
//   sdp_client_requests   the request PDUs the client sends
//   sdp_client_responses  the responses: checks, continuation and reassembly, the procedures
//   sdp_client_attributes reading a record's attribute list into a TServiceDescription
//   sdp_client_records.h  what these files share: limits, attribute and protocol ids
//
// Every response comes from a remote device and is read within its PDU: a response that does
// not hold what it claims ends the query.
#pragma once

#include "stack/core/bt_types.h"
#include "stack/core/dll_list.h"
#include "stack/core/stack_buffer.h"

// What the client found out about one remote service record.
struct TServiceDescription {
  u32 marker;            // always 1
  BD_ADDR bdAddr;        // the remote device
  u8 serviceClass[16];   // first UUID of the ServiceClassIDList, widened to 128 bits
  u16 psm;               // L2CAP PSM of the ProtocolDescriptorList; 3 for RFCOMM without one
  char* serviceName;     // attribute 0x0100, or null
  char* serviceDescription;  // attribute 0x0101, or null
  char* providerName;    // attribute 0x0102, or null
  u32 protocol;          // kSdpProtocolNone, kSdpProtocolRFCOMM or kSdpProtocolHCRP
  union {
    u8 channel;          // RFCOMM server channel (protocol RFCOMM)
    u16 dataPsm;         // HCRP data channel PSM (protocol HCRP)
  };
  u16 controlPsm;        // HCRP control channel PSM
  u16 notificationPsm;   // HCRP notification PSM
};

inline constexpr u32 kSdpProtocolNone = 0;
inline constexpr u32 kSdpProtocolRFCOMM = 1;
inline constexpr u32 kSdpProtocolHCRP = 2;

// The procedures a query can run (SDP_ClientMode).
inline constexpr u8 kSdpModeNormal = 0;          // ServiceSearch, then one attribute at a time
inline constexpr u8 kSdpModeSearchAttrLong = 1;  // one ServiceSearchAttribute, all attributes
inline constexpr u8 kSdpModeSearchAttrShort = 2; // one ServiceSearchAttribute, 0x0001-0x0105

// States of a query.
inline constexpr int kSdpQueryChannelRequested = 0;
inline constexpr int kSdpQuerySearchSent = 1;
inline constexpr int kSdpQueryAskProtocols = 2;     // attribute 0x0004
inline constexpr int kSdpQueryAskClass = 3;         // attribute 0x0001
inline constexpr int kSdpQueryAskName = 4;          // attribute 0x0100
inline constexpr int kSdpQueryAskDescription = 5;   // attribute 0x0101
inline constexpr int kSdpQueryAskProvider = 6;      // attribute 0x0102, or the search-attribute request
inline constexpr int kSdpQueryClosing = 7;
inline constexpr int kSdpQueryWaiting = 8;          // waits for an earlier query's channel

inline constexpr int kSdpMaxHandles = 64;

// Final reasons of queries the client gave up on. (An error answer of the server, or a search
// that finds nothing, ends a query with reason 0.)
inline constexpr u16 kSdpReasonMalformedResponse = 0x200;  // a response broke its own format
inline constexpr u16 kSdpReasonRequestNotSent = 0x201;     // no memory or channel for a request

// One outstanding query; its list link (the base) makes it a member of ConnectionsAnchor.
struct TTSDPRemoteService : _TDLLElem {
  void (*resultCallback)(const TServiceDescription* description);
  void (*finalCallback)(const TServiceDescription* description, u16 reason);
  u16 lcid;          // 0 until the channel is open
  u16 expectedTid;   // transaction id of the request in flight
  int state;
  u16 saveLength;    // octets gathered in saveBuffer
  u8* saveBuffer;    // attribute list octets gathered over continuation responses
  u32 handles[kSdpMaxHandles];
  u32 handleCount;   // handles still to be examined
  u8 searchUuid[16]; // all zero: any service
  u8 askName;
  TServiceDescription result;
  u8 mode;                // the procedure, fixed when the channel opens
  u8 continuationRounds;  // continuation responses followed for the request in flight
  u16 endReason;          // why the client gave up on the query; 0 for a normal end
};

struct TSdpClientState {
  _TDLLAnchor ConnectionsAnchor{};
  u16 GlobalTID = 0;  // not restarted by a stack reset
  u8 SDP_ClientMode = kSdpModeSearchAttrShort;
};

void ResetSDPClient();
void ShutdownSDPClient();

// Selects the procedure of future queries (0, 1 or 2); false for any other value.
bool SdpSetClientMode(u8 mode);

// Starts a query of `address`'s services of class `uuid` (16 octets, null for any); always 0.
u16 SDPAsk4Service(const BD_ADDR* address, const u8* uuid, bool askName,
                   void (*resultCallback)(const TServiceDescription*),
                   void (*finalCallback)(const TServiceDescription*, u16 reason));

// L2CAP events of PSM 1, passed on by the SDP server's registration. Events no query is
// concerned with go on to the control channel.
void SDP_ConEstablished(const BD_ADDR* address, u16 lcid, u16 psm);
void SDP_NoCon(const BD_ADDR* address, int reason);
void SDP_Disconnection(u16 lcid, int reason);
// A response PDU received on `lcid`. True when a query of this client owns the channel; the
// caller frees the buffer either way (false: the caller hands it to the control channel).
bool SDPClientIncomingPacket(u16 lcid, u16 length, TStackBuffer* buffer);
