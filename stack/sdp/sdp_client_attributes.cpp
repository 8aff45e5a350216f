// Reading one remote record's attribute list into a TServiceDescription: its service class,
// what its protocol descriptor list says about how to reach the service, and its texts. Every
// element is read through the bounded element reader, inside the sequence that holds it.
#include <cstring>

#include "stack/core/host_interface.h"
#include "stack/core/uuid_helpers.h"
#include "stack/sdp/sdp_client_records.h"
#include "stack/sdp/sdp_data_element.h"

namespace {

bool IsUUID(const TSdpElement& element, u16 uuid16) {
  u8 uuid[16];
  return SdpElementUUID(element, uuid) && UUIDsEqual16(uuid, uuid16);
}

// ServiceClassIDList: the first UUID of the sequence is the record's class.
void ExtractSCIDList(const TSdpElement& value, TServiceDescription* result) {
  TSdpSequenceReader walker{TByteReader(nullptr, 0), 0};
  if (value.type != kSdpTypeSequence || SdpEnterSequence(value, &walker) != kSdpReadOk) return;
  TSdpElement element{};
  while (SdpMoreElements(walker) && SdpNextElement(walker, &element) == kSdpReadOk) {
    if (SdpElementUUID(element, result->serviceClass)) return;
  }
}

// What one protocol descriptor (its UUID and the parameter after it) says.
void ApplyProtocol(const TSdpElement& protocol, const TSdpElement* parameter, u16* lastPsm,
                   TServiceDescription* result) {
  std::uint64_t number = 0;
  const bool hasNumber = parameter != nullptr && SdpElementUnsigned(*parameter, &number);
  if (IsUUID(protocol, kSdpUuidL2cap)) {
    if (!hasNumber) return;
    *lastPsm = static_cast<u16>(number);
    result->psm = *lastPsm;
  } else if (IsUUID(protocol, kSdpUuidRfcomm)) {
    // Kept as read, whatever its value: the RFCOMM layer refuses a server channel outside 1-30
    // when the caller tries to open it.
    if (hasNumber) result->channel = static_cast<u8>(number);
    result->protocol = kSdpProtocolRFCOMM;
    if (result->psm == 0) result->psm = kSdpRfcommPsm;
  } else if (IsUUID(protocol, kSdpUuidHcrpControl)) {
    result->protocol = kSdpProtocolHCRP;
    result->controlPsm = *lastPsm;
  } else if (IsUUID(protocol, kSdpUuidHcrpData)) {
    result->protocol = kSdpProtocolHCRP;
    result->dataPsm = *lastPsm;
  } else if (IsUUID(protocol, kSdpUuidHcrpNotification)) {
    result->protocol = kSdpProtocolHCRP;
    result->notificationPsm = *lastPsm;
  }
}

// ProtocolDescriptorList: a sequence of descriptors, each a sequence whose first element is the
// protocol's UUID, or a bare UUID followed by its parameter. The L2CAP PSM named last is the one
// the HCRP channels run on.
void ReadProtocolDescriptorList(const TSdpElement& value, TServiceDescription* result) {
  TSdpSequenceReader list{TByteReader(nullptr, 0), 0};
  if (value.type != kSdpTypeSequence || SdpEnterSequence(value, &list) != kSdpReadOk) return;
  u16 lastPsm = 0;
  TSdpElement descriptor{};
  while (SdpMoreElements(list) && SdpNextElement(list, &descriptor) == kSdpReadOk) {
    if (descriptor.type == kSdpTypeSequence) {
      TSdpSequenceReader inner{TByteReader(nullptr, 0), 0};
      TSdpElement protocol{};
      TSdpElement parameter{};
      if (SdpEnterSequence(descriptor, &inner) != kSdpReadOk || !SdpMoreElements(inner) ||
          SdpNextElement(inner, &protocol) != kSdpReadOk) {
        return;
      }
      const bool hasParameter = SdpMoreElements(inner) && SdpNextElement(inner, &parameter) == kSdpReadOk;
      ApplyProtocol(protocol, hasParameter ? &parameter : nullptr, &lastPsm, result);
    } else if (descriptor.type == kSdpTypeUUID) {
      // A bare UUID takes the unsigned integer after it, if there is one, as its parameter.
      TSdpElement parameter{};
      TByteReader peek = list.contents;
      std::uint64_t number = 0;
      const bool hasParameter =
          SdpMoreElements(list) && SdpReadElement(peek, &parameter) == kSdpReadOk && SdpElementUnsigned(parameter, &number);
      if (hasParameter) list.contents = peek;
      ApplyProtocol(descriptor, hasParameter ? &parameter : nullptr, &lastPsm, result);
    } else {
      return;
    }
  }
}

// Replaces `*text` with a NUL-terminated copy of a text element; another element leaves null.
void ReadText(const TSdpElement& value, char** text) {
  HsFreeMem(*text);
  *text = nullptr;
  if (value.type != kSdpTypeText) return;
  // The element reader has checked that the text lies inside the response.
  auto* copy = static_cast<char*>(HsAllocMem(static_cast<std::size_t>(value.dataSize) + 1));
  if (copy == nullptr) return;
  if (value.dataSize != 0) std::memcpy(copy, value.data, value.dataSize);
  copy[value.dataSize] = '\0';
  *text = copy;
}

}  // namespace

void ProcessAttributeList(const TSdpElement& list, TServiceDescription* result) {
  TSdpSequenceReader pairs{TByteReader(nullptr, 0), 0};
  if (list.type != kSdpTypeSequence || SdpEnterSequence(list, &pairs) != kSdpReadOk) return;
  while (SdpMoreElements(pairs)) {
    TSdpElement idElement{};
    TSdpElement value{};
    std::uint64_t id = 0;
    if (SdpNextElement(pairs, &idElement) != kSdpReadOk || !SdpElementUnsigned(idElement, &id) ||
        SdpNextElement(pairs, &value) != kSdpReadOk) {
      return;
    }
    switch (id) {
      case kSdpClientAttrServiceClassIDList:
        ExtractSCIDList(value, result);
        break;
      case kSdpClientAttrProtocolDescriptorList:
        ReadProtocolDescriptorList(value, result);
        break;
      case kSdpClientAttrServiceName:
        ReadText(value, &result->serviceName);
        break;
      case kSdpClientAttrServiceDescription:
        ReadText(value, &result->serviceDescription);
        break;
      case kSdpClientAttrProviderName:
        ReadText(value, &result->providerName);
        break;
      default:
        break;  // not part of a description
    }
  }
}
