// Service search matching: whether a record mentions every UUID of a search pattern, as an
// attribute value or anywhere inside the sequences of an attribute (a protocol descriptor, a
// profile descriptor, a class list).
#pragma once

#include "stack/core/bt_types.h"
#include "stack/sdp/sdp_database.h"

// The most UUIDs a search pattern may hold.
inline constexpr u32 kSdpMaxPatternUUIDs = 12;

// True when `count` (at least 1) UUIDs of 128 bits are all found in `record`; `handle` then
// receives the record's handle. An empty pattern matches nothing.
bool UUIDListInSR(u32 count, const u8 (*uuids)[16], const TTSR* record, u32* handle);
// True when `uuid` is one of the elements of `data` or is inside one of its sequences. The
// walk stops at the first malformed element and goes no deeper than the element nesting bound.
bool UUIDinData(const u8* data, u32 length, const u8 uuid[16]);
