/*
 * Translates a registry Status into a Win32 error code for callers and into a short text for
 * people. Both functions are plain switches over the enum, so a new Status needs a case in each of
 * them.
 */
#include "platform/registry/registry_status.h"

namespace registry {

namespace {
constexpr std::uint32_t kErrorSuccess = 0;
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorMoreData = 234;
constexpr std::uint32_t kErrorRegistryIoFailed = 1016;
constexpr std::uint32_t kErrorChildMustBeVolatile = 1021;
constexpr std::uint32_t kErrorUnsupportedType = 1630;
}  // namespace

// The mapping loses detail: InvalidName and InvalidParameter both become 87, so a caller that must
// tell them apart has to look at the Status itself.
std::uint32_t Win32ErrorOf(Status status) {
  switch (status) {
    case Status::Success: return kErrorSuccess;
    case Status::NotFound: return kErrorFileNotFound;
    case Status::InvalidName: return kErrorInvalidParameter;
    case Status::InvalidParameter: return kErrorInvalidParameter;
    case Status::TypeMismatch: return kErrorUnsupportedType;
    case Status::MoreData: return kErrorMoreData;
    case Status::AccessDenied: return kErrorAccessDenied;
    case Status::ChildMustBeVolatile: return kErrorChildMustBeVolatile;
    case Status::StoreFailure: return kErrorRegistryIoFailed;
  }
  // Reached only by a value outside the enum, which is then reported like a store failure, never
  // as success. With no default label, compilers can warn when an enumerator has no case.
  return kErrorRegistryIoFailed;
}

// Returns string literals, which live as long as the program, so the caller frees nothing and may
// keep the pointer.
const char* StatusText(Status status) {
  switch (status) {
    case Status::Success: return "success";
    case Status::NotFound: return "key or value not found";
    case Status::InvalidName:
      return "invalid path or name (empty component, '.' or '..', backslash, control character, "
             "too long, or no hive)";
    case Status::InvalidParameter: return "invalid parameter (unknown type or malformed data)";
    case Status::TypeMismatch: return "the value has another type";
    case Status::MoreData: return "buffer too small; the size needed was reported";
    case Status::AccessDenied: return "not allowed on this key";
    case Status::ChildMustBeVolatile: return "a key under a volatile key must be volatile";
    case Status::StoreFailure: return "the registry database could not be read or written";
  }
  return "unknown status";
}

}  // namespace registry
