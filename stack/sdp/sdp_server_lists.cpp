// Reading what a request carries: the search pattern, the attribute ID list and the
// continuation state, each read within the request's parameters; and building an attribute
// list of a record from an ID list.
#include "stack/sdp/sdp_data_element.h"
#include "stack/sdp/sdp_server.h"
#include "stack/stack_instance.h"

namespace {

// Reads a data element sequence at the reader and enters it. A sequence that runs past the
// parameters makes the PDU too short for what it claims; any other element is bad syntax.
u16 EnterRequestSequence(TByteReader& parameters, TSdpSequenceReader* walker) {
  TSdpElement sequence{};
  const TSdpReadResult read = SdpReadElement(parameters, &sequence);
  if (read == kSdpReadTruncated) return kSdpErrorInvalidPduSize;
  if (read != kSdpReadOk || sequence.type != kSdpTypeSequence) return kSdpErrorInvalidSyntax;
  if (SdpEnterSequence(sequence, walker) != kSdpReadOk) return kSdpErrorInvalidSyntax;
  return 0;
}

}  // namespace

u16 ExtractUUIDList(TByteReader& parameters, TSdpSearchPattern* pattern) {
  TSdpSequenceReader walker{TByteReader(nullptr, 0), 0};
  if (const u16 error = EnterRequestSequence(parameters, &walker)) return error;
  pattern->count = 0;
  while (SdpMoreElements(walker)) {
    // More UUIDs than a pattern may hold make the request malformed, not shorter.
    if (pattern->count == kSdpMaxPatternUUIDs) return kSdpErrorInvalidSyntax;
    TSdpElement element{};
    if (SdpNextElement(walker, &element) != kSdpReadOk) return kSdpErrorInvalidSyntax;
    if (!SdpElementUUID(element, pattern->uuids[pattern->count])) return kSdpErrorInvalidSyntax;
    ++pattern->count;
  }
  // A pattern without UUIDs asks for nothing that could match.
  return pattern->count == 0 ? kSdpErrorInvalidSyntax : 0;
}

u16 ExtractAttributeIDList(TByteReader& parameters, TSdpAttributeIdList* ids) {
  TSdpSequenceReader walker{TByteReader(nullptr, 0), 0};
  if (const u16 error = EnterRequestSequence(parameters, &walker)) return error;
  ids->count = 0;
  while (SdpMoreElements(walker)) {
    if (ids->count == kSdpMaxAttributeIdRanges) return kSdpErrorInvalidSyntax;
    TSdpElement element{};
    if (SdpNextElement(walker, &element) != kSdpReadOk) return kSdpErrorInvalidSyntax;
    TSdpIdRange& range = ids->ranges[ids->count];
    // A uint16 names one attribute, a uint32 a range: low ID in its first two octets.
    if (element.type == kSdpTypeUnsigned && element.sizeIndex == kSdpSize2) {
      range.low = static_cast<u16>(element.data[0] << 8 | element.data[1]);
      range.high = range.low;
    } else if (element.type == kSdpTypeUnsigned && element.sizeIndex == kSdpSize4) {
      range.low = static_cast<u16>(element.data[0] << 8 | element.data[1]);
      range.high = static_cast<u16>(element.data[2] << 8 | element.data[3]);
    } else {
      return kSdpErrorInvalidSyntax;
    }
    ++ids->count;
  }
  return ids->count == 0 ? kSdpErrorInvalidSyntax : 0;
}

u16 CheckContinuationState(TByteReader& parameters) {
  const u8 length = parameters.U8();
  if (!parameters.ok) return kSdpErrorInvalidPduSize;
  // A search response is always whole, so no continuation state of a search was issued here,
  // whatever its length and whether its octets are there.
  return length == 0 ? 0 : kSdpErrorInvalidContinuation;
}

u16 ReadContinuationState(TByteReader& parameters, TSdpContinuationState* state) {
  const u8 length = parameters.U8();
  if (!parameters.ok) return kSdpErrorInvalidPduSize;
  // A state longer than any state there is, or one whose octets are not there, was not issued
  // here.
  if (length > kSdpMaxContinuationStateLength) return kSdpErrorInvalidContinuation;
  const u8* octets = parameters.Octets(length);
  if (length != 0 && octets == nullptr) return kSdpErrorInvalidContinuation;
  *state = TSdpContinuationState{length, octets};
  return 0;
}

bool IDList2AttributeList(const TTSR* record, const TSdpAttributeIdList& ids, u8* out, u32 room, u32* length,
                          bool* complete) {
  if (room < kSdpListHeaderLength) return false;
  u32 used = kSdpListHeaderLength;
  bool full = false;
  for (u32 i = 0; i < ids.count && !full; ++i) {
    const TSdpIdRange range = ids.ranges[i];
    for (const TTAttribute* a = record->attributes; a != nullptr && !full; a = a->nextAttribute) {
      if (a->id > range.high) break;  // attributes are sorted by ID
      if (a->id < range.low) continue;
      u32 written = 0;
      // The first attribute that does not fit ends the whole list.
      full = !AddToAttributeList(out + used, a, room - used, &written);
      if (!full) used += written;
    }
  }
  // The room a caller gives is at most kSdpMaxGatheredList, so the content length fits.
  out[0] = kSdpDES16;
  WriteBigEndian16(out + 1, static_cast<u16>(used - kSdpListHeaderLength));
  *length = used;
  if (complete != nullptr) *complete = !full;
  return true;
}

bool WriteAttributeLists(const TSdpListSource& source, u8* out, u32 room, u32* length) {
  bool complete = true;
  if (source.record != nullptr) {
    if (!IDList2AttributeList(source.record, *source.ids, out, room, length, &complete)) return false;
    return complete;
  }
  // Every record's list, header included, is counted against the room of the outer list.
  u32 used = kSdpListHeaderLength;
  for (const TTSR* record = Sdp().RootSR; record != nullptr && complete; record = record->nextRecord) {
    u32 handle = 0;
    if (!UUIDListInSR(source.pattern->count, source.pattern->uuids, record, &handle)) continue;
    u32 listLength = 0;
    if (!IDList2AttributeList(record, *source.ids, out + used, room - used, &listLength, &complete)) {
      complete = false;  // not even this record's list header fits
      break;
    }
    if (listLength > kSdpListHeaderLength) used += listLength;  // a record with no attribute asked for is left out
  }
  out[0] = kSdpDES16;
  WriteBigEndian16(out + 1, static_cast<u16>(used - kSdpListHeaderLength));
  *length = used;
  return complete;
}
