// The local service record database: the records that remote devices discover through the SDP
// server. Records form a singly linked list that starts with the root record (the one that
// describes the server itself); each record holds its attributes in a list sorted by attribute
// ID. A record's handle is the value of its attribute 0x0000, always its first attribute.
//
// Records added by SdAddSR start invisible, so that their owner can fill in every attribute
// before a search can see a half-built record; SdSetValid publishes them.
#pragma once

#include "stack/core/bt_types.h"

// Attribute IDs the database itself maintains.
inline constexpr u16 kSdpAttrServiceRecordHandle = 0x0000;
inline constexpr u16 kSdpAttrServiceRecordState = 0x0002;
inline constexpr u16 kSdpAttrVersionNumberList = 0x0200;
inline constexpr u16 kSdpAttrServiceDatabaseState = 0x0201;

// Handles up to this value belong to the root record and the reserved range: never deleted.
inline constexpr u32 kSdpLastReservedHandle = 0xFFFF;
// The first handle given to an added record.
inline constexpr u32 kSdpFirstRecordHandle = 0x10000;
// SdAddSR's answer when there is no database to add to.
inline constexpr u32 kSdpNoHandle = 0xFFFFFFFF;

struct TTAttribute {
  u16 id;
  u8 type;      // header octet of the value's data element
  u32 value;    // size index 0-2: the value in host order; 3-7: total length of `element`
  u8* element;  // size index 3-7: a copy of the whole element, header included; else null
  TTAttribute* nextAttribute;
};

struct TTSR {
  u8 valid;  // 1 when searches may see the record
  TTAttribute* attributes;  // sorted by id, ascending
  TTSR* nextRecord;
};

// Appends an invisible record with attributes 0x0000 (its handle) and 0x0002 (state 0) and
// returns its handle; kSdpNoHandle when there is no root record.
u32 SdAddSR();
// False for handles up to 0xFFFF and for handles that name no record.
bool SdDeleteSR(u32 handle);
// Adds the data element `element` (whose octets the caller holds `length` of) as attribute
// `id`. False when the handle names no record or the element does not fit in `length` octets.
bool SdAddAttribute(u32 handle, u16 id, const u8* element, u32 length);
// Adds an integer or short UUID attribute; `type` is the header octet 0x08, 0x09, 0x0A, 0x19 or
// 0x1A, anything else fails.
bool SdAddAttributeINT(u32 handle, u16 id, u8 type, u32 value);
bool SdSetValid(u32 handle);
bool SdSetInvalid(u32 handle);
// The record with this handle, or null.
TTSR* SRHandle2SR(u32 handle);

// The record's handle (its first attribute, 0x0000).
u32 SdRecordHandle(const TTSR* record);
// Raises the record's ServiceRecordState by one.
void RaiseRecordState(TTSR* record);

// Inserts `attribute` (already filled in) into `record` before the first attribute whose ID is
// greater than or equal to its own, and raises the record's ServiceRecordState.
void NewSRAtrib(TTSR* record, TTAttribute* attribute);

// Creates the root record and resets the handle and record counters (server reset).
bool SdCreateDatabase();
// Frees every record and clears the root (server shutdown).
void SdFreeDatabase();

// Writes `attribute` as its ID (uint16 element) followed by its value into `out`, which has
// `room` octets. False when it does not fit: the written length must stay below `room`.
bool AddToAttributeList(u8* out, const TTAttribute* attribute, u32 room, u32* written);
