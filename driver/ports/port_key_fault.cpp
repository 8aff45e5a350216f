/*
 * Looks the value up afresh in the store and words the first obstacle met: missing, unreadable,
 * then wrong length. InitFromRegistry keeps the text as the port's key fault.
 */
#include "driver/ports/port_key_fault.h"

#include "platform/registry/store.h"

namespace driver {

namespace {

// Zero takes the plural, so an empty value reads "0 octets".
std::string Octets(std::size_t count) { return std::to_string(count) + (count == 1 ? " octet" : " octets"); }

std::string TypeText(registry::ValueType type) {
  switch (type) {
    case registry::ValueType::Binary: return "binary";
    case registry::ValueType::Dword: return "a number (REG_DWORD)";
    case registry::ValueType::String: return "a string (REG_SZ)";
    case registry::ValueType::MultiString: return "a list of strings (REG_MULTI_SZ)";
  }
  // Types without a case above are still reported, by their number.
  return "of type " + std::to_string(static_cast<std::uint32_t>(type));
}

}  // namespace

std::string RequiredValueFault(registry::Store& store, const registry::KeyPath& key, const RequiredPortValue& value) {
  const std::string order = value.length > 1 ? " (little-endian)" : "";
  registry::Value found;
  const registry::Status status = store.GetValue(key, value.name, found);
  if (status == registry::Status::NotFound) {
    return std::string("its key lacks the value ") + value.name + " (binary, " + Octets(value.length) +
           (value.length > 1 ? ", little-endian" : "") + ": " + value.meaning + ")";
  }
  if (status != registry::Status::Success) {
    return std::string("its key's value ") + value.name + " cannot be read (" + registry::StatusText(status) + ")";
  }
  // The type only colours the message: a REG_DWORD under SCN fails because it holds 4 octets, not
  // 1, and reads "a number (REG_DWORD) of 4 octets, expected binary of 1 octet".
  if (found.data.size() == value.length) return {};
  return std::string("its key's value ") + value.name + " is " + TypeText(found.type) + " of " +
         Octets(found.data.size()) + ", expected binary of " + Octets(value.length) + order;
}

}  // namespace driver
