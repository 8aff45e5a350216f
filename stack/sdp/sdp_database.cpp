// Records of the local database: the root record, adding, deleting, showing and hiding records,
// and the state counters that tell a remote device whether what it read earlier still holds.
#include "stack/sdp/sdp_database.h"

#include "stack/core/host_interface.h"
#include "stack/core/stack_records.h"
#include "stack/sdp/sdp_data_element.h"
#include "stack/stack_instance.h"

namespace {

// The root record's VersionNumberList: one version, 1.0.
constexpr u8 kRootVersionList[] = {kSdpDES8, 0x03, kSdpUint16, 0x01, 0x00};

// An attribute held by value has a null `element`; the others own their copy, which goes before
// the node. The successor is read first because the node is gone after FreeStackRecord.
void FreeAttributes(TTSR* record) {
  TTAttribute* attribute = record->attributes;
  while (attribute != nullptr) {
    TTAttribute* next = attribute->nextAttribute;
    if (attribute->element != nullptr) HsFreeMem(attribute->element);
    FreeStackRecord(attribute);
    attribute = next;
  }
  record->attributes = nullptr;
}

// Does not unlink the record or adjust TotalSRCount, so SdDeleteSR and SdFreeDatabase do that
// themselves.
void FreeRecord(TTSR* record) {
  FreeAttributes(record);
  FreeStackRecord(record);
}

// The value sits in the node itself, so `element` stays null. On failure `next` still belongs to
// the caller.
TTAttribute* NewUint32Attribute(u16 id, u32 value, TTAttribute* next) {
  TTAttribute* attribute = NewStackRecord<TTAttribute>();
  if (attribute == nullptr) return nullptr;
  *attribute = TTAttribute{id, kSdpUint32, value, nullptr, next};
  return attribute;
}

// A record holding two uint32 attributes: 0x0000 (its handle) and `secondId`, in this
// order; null when memory runs out.
TTSR* NewRecordWith(u32 handle, u16 secondId, u32 secondValue) {
  TTSR* record = NewStackRecord<TTSR>();
  if (record == nullptr) return nullptr;
  TTAttribute* second = NewUint32Attribute(secondId, secondValue, nullptr);
  // Built back to front, since the first attribute links to the second. If the second could not be
  // allocated the first is not tried, so one null check covers both failures.
  TTAttribute* first = second == nullptr ? nullptr : NewUint32Attribute(kSdpAttrServiceRecordHandle, handle, second);
  if (first == nullptr) {
    if (second != nullptr) FreeStackRecord(second);
    FreeStackRecord(record);
    return nullptr;
  }
  // Only the attribute list is set here; the callers count on NewStackRecord for a null
  // `nextRecord` and, in SdAddSR, for a zero `valid`.
  record->attributes = first;
  return record;
}

// For a repeated ID this finds the one added last, because NewSRAtrib inserts before an equal ID.
TTAttribute* FindAttribute(TTSR* record, u16 id) {
  for (TTAttribute* a = record->attributes; a != nullptr; a = a->nextAttribute) {
    if (a->id == id) return a;
  }
  return nullptr;
}

void RaiseDatabaseState() {
  TTSR* root = Sdp().RootSR;
  if (root == nullptr) return;
  if (TTAttribute* state = FindAttribute(root, kSdpAttrServiceDatabaseState)) ++state->value;
}

}  // namespace

void RaiseRecordState(TTSR* record) {
  if (TTAttribute* state = FindAttribute(record, kSdpAttrServiceRecordState)) ++state->value;
}

// Looking at the first attribute is enough: the list is sorted and InsertNew refuses a second
// 0x0000.
u32 SdRecordHandle(const TTSR* record) {
  const TTAttribute* first = record->attributes;
  return first != nullptr && first->id == kSdpAttrServiceRecordHandle ? first->value : kSdpNoHandle;
}

// Any earlier database is freed first. On failure RootSR stays null, and SdAddSR then answers
// kSdpNoHandle.
bool SdCreateDatabase() {
  SdFreeDatabase();
  TSdpState& sdp = Sdp();
  sdp.NextValidSRHandle = kSdpFirstRecordHandle;
  sdp.TotalSRCount = 0;
  TTSR* root = NewRecordWith(0, kSdpAttrServiceDatabaseState, 0);
  if (root == nullptr) return false;
  // The version list goes between the handle and the database state, keeping the ID order.
  const u32 versionLength = sizeof(kRootVersionList);
  auto* version = NewStackRecord<TTAttribute>();
  auto* element = static_cast<u8*>(HsAllocMem(versionLength));
  // Both allocations are tried before this check, so either may have succeeded and needs
  // releasing. The root is not yet in the shared state and is freed directly.
  if (version == nullptr || element == nullptr) {
    if (version != nullptr) FreeStackRecord(version);
    if (element != nullptr) HsFreeMem(element);
    FreeRecord(root);
    return false;
  }
  for (u32 i = 0; i < versionLength; ++i) element[i] = kRootVersionList[i];
  *version = TTAttribute{kSdpAttrVersionNumberList, kSdpDES8, versionLength, element, root->attributes->nextAttribute};
  // The root's list now runs 0x0000, 0x0200, 0x0201.
  root->attributes->nextAttribute = version;
  root->valid = 1;
  sdp.RootSR = root;
  sdp.TotalSRCount = 1;
  return true;
}

void SdFreeDatabase() {
  TSdpState& sdp = Sdp();
  TTSR* record = sdp.RootSR;
  while (record != nullptr) {
    TTSR* next = record->nextRecord;
    FreeRecord(record);
    record = next;
  }
  sdp.RootSR = nullptr;
  sdp.TotalSRCount = 0;
}

u32 SdAddSR() {
  TSdpState& sdp = Sdp();
  if (sdp.RootSR == nullptr) return kSdpNoHandle;
  // Handles are not reused; once the 32-bit range is spent, no record can be added.
  if (sdp.NextValidSRHandle == kSdpNoHandle) return kSdpNoHandle;
  const u32 handle = sdp.NextValidSRHandle;
  TTSR* record = NewRecordWith(handle, kSdpAttrServiceRecordState, 0);
  if (record == nullptr) return kSdpNoHandle;
  TTSR* last = sdp.RootSR;
  while (last->nextRecord != nullptr) last = last->nextRecord;
  last->nextRecord = record;
  // Advanced only after the record exists, so a failed allocation uses up no handle. The last one
  // given is 0xFFFFFFFE; the counter then equals kSdpNoHandle and adding stops.
  ++sdp.NextValidSRHandle;
  ++sdp.TotalSRCount;
  RaiseDatabaseState();
  return handle;
}

// Refusing handles up to 0xFFFF keeps the root in place, so the walk can start with it as
// `previous` and every deletion has a predecessor to relink.
bool SdDeleteSR(u32 handle) {
  TSdpState& sdp = Sdp();
  if (handle <= kSdpLastReservedHandle || sdp.RootSR == nullptr) return false;
  for (TTSR* previous = sdp.RootSR; previous->nextRecord != nullptr; previous = previous->nextRecord) {
    TTSR* record = previous->nextRecord;
    if (SdRecordHandle(record) != handle) continue;
    previous->nextRecord = record->nextRecord;
    FreeRecord(record);
    --sdp.TotalSRCount;
    RaiseDatabaseState();
    return true;
  }
  return false;
}

// Only a real change raises the database state: after SdCreateDatabase, one SdAddSR makes it 1,
// SdSetValid makes it 2, and a second SdSetValid returns true but leaves it at 2.
bool SdSetValid(u32 handle) {
  TTSR* record = SRHandle2SR(handle);
  if (record == nullptr) return false;
  if (record->valid == 0) {
    record->valid = 1;
    RaiseDatabaseState();
  }
  return true;
}

// The record stays in the list with its handle and attributes, so SdSetValid can show it again.
bool SdSetInvalid(u32 handle) {
  TTSR* record = SRHandle2SR(handle);
  if (record == nullptr) return false;
  if (record->valid != 0) {
    record->valid = 0;
    RaiseDatabaseState();
  }
  return true;
}

// A linear search from the root that ignores `valid`, so owners can reach records still hidden
// from searches. Handle 0 gives the root.
TTSR* SRHandle2SR(u32 handle) {
  for (TTSR* record = Sdp().RootSR; record != nullptr; record = record->nextRecord) {
    if (SdRecordHandle(record) == handle) return record;
  }
  return nullptr;
}
