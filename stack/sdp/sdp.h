// SDP, the service discovery layer: the local record database that remote devices search, the
// server that answers their requests on PSM 1, and the client that asks other devices.
//
// The layer's files, one concern each:
//   sdp_data_element      the element codec (bounded writer, bounded reader)
//   sdp_element_readers   pointer-based readers and skippers of single elements
//   sdp_database          records, attributes, handles and state counters
//   sdp_database_attributes  storing attribute values, and writing them out into responses
//   sdp_matching          whether a record mentions every UUID of a search pattern
//   sdp_server            PSM 1: registration, dispatch of PDUs, responses and errors
//   sdp_server_lists      reading search patterns and attribute ID lists out of requests
//   sdp_server_requests   the three request transactions
//   sdp_server_continuation  attribute lists answered in parts, one transaction per channel
//   sdp_client*           queries of remote devices (see sdp_client.h)
//   sdp_profile_records   the records of the services this system offers (serial port, ...)
#pragma once

#include "stack/core/bt_types.h"
#include "stack/core/stack_buffer.h"
#include "stack/sdp/sdp_database.h"

inline constexpr u16 kSdpPsm = 0x0001;

// PDU IDs.
inline constexpr u8 kSdpErrorResponse = 0x01;
inline constexpr u8 kSdpServiceSearchRequest = 0x02;
inline constexpr u8 kSdpServiceSearchResponse = 0x03;
inline constexpr u8 kSdpServiceAttributeRequest = 0x04;
inline constexpr u8 kSdpServiceAttributeResponse = 0x05;
inline constexpr u8 kSdpServiceSearchAttributeRequest = 0x06;
inline constexpr u8 kSdpServiceSearchAttributeResponse = 0x07;

// Error codes of an ErrorResponse.
inline constexpr u16 kSdpErrorInvalidRecordHandle = 0x0002;
inline constexpr u16 kSdpErrorInvalidSyntax = 0x0003;
inline constexpr u16 kSdpErrorInvalidPduSize = 0x0004;
inline constexpr u16 kSdpErrorInvalidContinuation = 0x0005;

// PDU header: ID (1), transaction ID (2), parameter length (2).
inline constexpr u16 kSdpPduHeaderLength = 5;

// The octets of the continuation state the server hands out: a serial number and the offset
// reached, compared whole against the state last handed out on the channel, never read back.
inline constexpr u8 kSdpServerStateLength = 8;
// Channels that may have an attribute list being answered in parts at one time; a further one
// takes the place of the oldest.
inline constexpr u32 kSdpMaxPendingLists = 8;

// An attribute list too long for one response, being answered part by part on a channel.
struct TSdpPendingList {
  u8* octets;         // one block: the request's parameters before its continuation state, then
                      // the list; null when the slot is free
  u32 requestLength;  // octets of the request's parameters
  u32 listLength;
  u32 offset;         // list octets already sent
  u32 started;        // serial at the start of the transaction, to find the oldest
  u16 lcid;
  u8 pduId;           // the request's PDU ID
  u8 state[kSdpServerStateLength];  // the continuation state handed out last
};

// The database, reached from RootSR, handles given out from NextValidSRHandle; and the server's
// transactions answered in parts.
struct TSdpState {
  TTSR* RootSR = nullptr;
  u32 NextValidSRHandle = kSdpFirstRecordHandle;
  u32 TotalSRCount = 0;  // records in the list, root included
  TSdpPendingList pending[kSdpMaxPendingLists] = {};
  u32 stateSerial = 0;  // raised for every continuation state handed out
};

// Creates the root record, registers PSM 1 and resets the client (stack reset).
void ResetSDP();
// Frees every record, unregisters PSM 1 and shuts the client down (stack shutdown).
void ShutdownSDP();

// True for the UUIDs of the services this layer offers: the SDP server and SDP itself.
bool SDP_UUIDSupported(const u8 uuid[16]);
// A payload received on a PSM 1 channel; takes the buffer.
void SDP_IncomingPacket(u16 lcid, u16 length, TStackBuffer* buffer);
