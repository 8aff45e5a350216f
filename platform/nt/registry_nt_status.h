// The NT status a kernel caller sees for the outcome of a registry store operation, as the
// kernel's own registry routines report the same conditions.
#pragma once

#include "platform/nt/nt_status.h"
#include "platform/registry/registry_status.h"

namespace nt {

inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024u);
inline constexpr NTSTATUS STATUS_REGISTRY_IO_FAILED = static_cast<NTSTATUS>(0xC000014Du);
inline constexpr NTSTATUS STATUS_CHILD_MUST_BE_VOLATILE = static_cast<NTSTATUS>(0xC0000181u);

constexpr NTSTATUS StatusFromRegistry(registry::Status status) {
  switch (status) {
    case registry::Status::Success: return STATUS_SUCCESS;
    case registry::Status::NotFound: return STATUS_OBJECT_NAME_NOT_FOUND;
    case registry::Status::InvalidName: return STATUS_OBJECT_NAME_INVALID;
    case registry::Status::InvalidParameter: return STATUS_INVALID_PARAMETER;
    case registry::Status::TypeMismatch: return STATUS_OBJECT_TYPE_MISMATCH;
    case registry::Status::MoreData: return STATUS_BUFFER_OVERFLOW;
    case registry::Status::AccessDenied: return STATUS_ACCESS_DENIED;
    case registry::Status::ChildMustBeVolatile: return STATUS_CHILD_MUST_BE_VOLATILE;
    case registry::Status::StoreFailure: return STATUS_REGISTRY_IO_FAILED;
  }
  return STATUS_UNSUCCESSFUL;
}

}  // namespace nt
