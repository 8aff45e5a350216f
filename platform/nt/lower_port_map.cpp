/*
 * Turns an NT port name into an endpoint with line settings by way of the registry store, and
 * writes such mappings. A lookup reduces the name to a number, builds the key from that number,
 * then reads and checks the values under it. Mapping applies the same endpoint and rate checks
 * before it writes. Open failures are translated to NT statuses separately, without the store.
 */
#include "platform/nt/lower_port_map.h"

#include <asio/error.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>

#include "platform/nt/endpoint.h"
#include "platform/nt/registry_nt_status.h"
#include "platform/registry/key_path.h"
#include "platform/registry/store.h"

namespace nt {

namespace {

constexpr std::string_view kComPrefix = "\\DosDevices\\COM";

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and count as below 0x20; the
    // cast keeps UTF-8 paths acceptable.
    const auto octet = static_cast<unsigned char>(c);
    return octet < 0x20 || octet == 0x7F;
  });
}

// An absolute path with no "." or ".." step: it names what it says, nothing above or beside.
bool IsPlainAbsolutePath(std::string_view path) {
  if (path.empty() || path.front() != '/' || HasControlCharacter(path)) return false;
  std::size_t start = 1;
  // "/dev/.." gives the steps "dev" and "..", and the second refuses it. Only whole steps are
  // compared, so "/dev/..a" passes. An empty step, as in "/" or after a trailing slash, passes
  // too.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view step = path.substr(start, end - start);
    if (step == "." || step == "..") return false;
    start = end + 1;
  }
  return true;
}

// Builds the path from the number alone, so no text of the caller's NT name reaches the registry
// path.
registry::Status LowerPortKey(unsigned comNumber, registry::KeyPath& path) {
  return registry::ParseNtPath(std::string(kLowerPortsKey) + "\\COM" + std::to_string(comNumber), path);
}

}  // namespace

unsigned ComNumberOfNtName(std::string_view ntName) {
  // Also refuses the bare prefix, so at least one character is left and digits.front() below is
  // valid.
  if (ntName.size() <= kComPrefix.size()) return 0;
  const std::string_view prefix = ntName.substr(0, kComPrefix.size());
  if (registry::FoldCase(prefix) != registry::FoldCase(kComPrefix)) return 0;
  const std::string_view digits = ntName.substr(kComPrefix.size());
  // Three digits at most keep the sum within 999, so it cannot overflow. Refusing a leading zero
  // rules out both "COM0" and "COM007", which leaves one spelling for each number.
  if (digits.size() > 3 || digits.front() == '0') return 0;
  unsigned number = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  // Three digits still allow 256 to 999, which end here as 0, the value for no valid name.
  return number <= kHighestComNumber ? number : 0;
}

bool IsAcceptableEndpoint(const std::string& endpoint) {
  const EndpointName parsed = ParseEndpoint(endpoint);
  switch (parsed.kind) {
    case EndpointKind::Device:
    case EndpointKind::UnixSocket:
      return IsPlainAbsolutePath(parsed.path);
    case EndpointKind::Tcp:
      return !HasControlCharacter(parsed.host) &&
             std::all_of(parsed.port.begin(), parsed.port.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
    case EndpointKind::Invalid:
      break;
  }
  return false;
}

NTSTATUS LookUpLowerPort(registry::Store& store, std::string_view ntName, LowerPortTarget& target,
                         std::string& reason) {
  const std::string name(ntName);
  const unsigned comNumber = ComNumberOfNtName(ntName);
  if (comNumber == 0) {
    reason = "\"" + name + "\" is not a serial port name of the form \\DosDevices\\COM<1-255>";
    return STATUS_OBJECT_NAME_INVALID;
  }
  registry::KeyPath key;
  if (LowerPortKey(comNumber, key) != registry::Status::Success) {
    reason = "no registry key for " + name;
    return STATUS_OBJECT_NAME_INVALID;
  }
  const std::string where = std::string(kLowerPortsKey) + "\\COM" + std::to_string(comNumber);
  std::string endpoint;
  const registry::Status found = store.GetString(key, kLowerPortEndpointValue, endpoint);
  if (found == registry::Status::NotFound) {
    reason = "no endpoint is mapped to " + name + " (string value Endpoint under " + where + ")";
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  if (found != registry::Status::Success) {
    reason = "cannot read the Endpoint value under " + where + ": " + registry::StatusText(found);
    return StatusFromRegistry(found);
  }
  if (!IsAcceptableEndpoint(endpoint)) {
    reason = "the Endpoint value under " + where + " is not an absolute device path, unix:<absolute path> or " +
             "tcp:<host>:<port>";
    return STATUS_OBJECT_NAME_INVALID;
  }
  // Stands when the value is absent: NotFound passes the check below, while any other failure ends
  // the lookup.
  std::uint32_t baudRate = kDefaultLowerPortBaudRate;
  const registry::Status rate = store.GetDword(key, kLowerPortBaudRateValue, baudRate);
  if (rate != registry::Status::Success && rate != registry::Status::NotFound) {
    reason = "cannot read the BaudRate value under " + where + ": " + registry::StatusText(rate);
    return StatusFromRegistry(rate);
  }
  // A stored 0 is an error and is not replaced by the default.
  if (baudRate == 0) {
    reason = "the BaudRate value under " + where + " is 0";
    return STATUS_INVALID_PARAMETER;
  }
  // The target is written only after every check has passed, so a failed lookup leaves it as the
  // caller had it.
  target.endpoint = endpoint;
  // Starts from the defaults, so no setting from an earlier use of the target remains.
  target.settings = SerialLineSettings{};
  target.settings.baudRate = baudRate;
  reason.clear();
  return STATUS_SUCCESS;
}

registry::Status MapLowerPort(registry::Store& store, unsigned comNumber, const std::string& endpoint,
                              unsigned baudRate) {
  if (comNumber == 0 || comNumber > kHighestComNumber || baudRate == 0 || !IsAcceptableEndpoint(endpoint)) {
    return registry::Status::InvalidParameter;
  }
  registry::KeyPath key;
  registry::Status status = LowerPortKey(comNumber, key);
  // Each step runs only if the one before succeeded; the first failure is returned before any
  // value is written.
  if (status == registry::Status::Success) status = store.CreateKey(key);
  registry::Octets text;
  if (status == registry::Status::Success) status = registry::EncodeString(endpoint, text);
  if (status != registry::Status::Success) return status;
  const registry::NamedValue values[] = {
      {kLowerPortEndpointValue, registry::ValueType::String, text},
      {kLowerPortBaudRateValue, registry::ValueType::Dword, registry::EncodeDword(baudRate)},
  };
  return store.SetValues(key, values);
}

NTSTATUS StatusOfOpenError(const std::error_code& error) {
  if (!error) return STATUS_SUCCESS;
  // Name resolution errors have Asio categories of their own, not errno numbers, so they are
  // compared as error codes before the switch.
  if (error == asio::error::host_not_found || error == asio::error::host_not_found_try_again ||
      error == asio::error::service_not_found) {
    return STATUS_NO_SUCH_DEVICE;
  }
  switch (SystemErrorNumber(error)) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ECONNREFUSED:
      return STATUS_NO_SUCH_DEVICE;
    case EACCES:
    case EPERM:
      return STATUS_ACCESS_DENIED;
    case EBUSY:
      return STATUS_DEVICE_BUSY;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

}  // namespace nt
