/*
 * Fills a test's registry store with the keys and values a driver is to find, all at or below the
 * service key kService. Each writer turns its path into a KeyPath through Key and creates that key
 * before it sets any values on it. A failed ASSERT returns only from the helper it stands in, so
 * the calling test runs on unless it checks HasFatalFailure.
 */
#include "tests/driver/driver_store_setup.h"

#include <gtest/gtest.h>

namespace driver_test {

registry::KeyPath Key(const std::string& ntPath) {
  registry::KeyPath key;
  // EXPECT, because ASSERT's bare return does not compile in a function with a result; after a bad
  // path the key is still returned.
  EXPECT_EQ(registry::ParseNtPath(ntPath, key), registry::Status::Success) << ntPath;
  return key;
}

void MapLowerPort(registry::Store& store, unsigned number, const std::string& endpoint) {
  const registry::KeyPath key = Key(kService + "\\Parameters\\LowerPorts\\COM" + std::to_string(number));
  ASSERT_EQ(store.CreateKey(key), registry::Status::Success);
  ASSERT_EQ(store.SetString(key, "Endpoint", endpoint), registry::Status::Success);
}

registry::KeyPath SerialPortKey(unsigned unit) { return Key(kService + "\\Devices\\COMM\\" + std::to_string(unit)); }

void WriteSerialPortKey(registry::Store& store, unsigned unit, std::uint8_t serverChannel,
                        const std::vector<std::uint8_t>& address) {
  const registry::KeyPath key = SerialPortKey(unit);
  ASSERT_EQ(store.CreateKey(key), registry::Status::Success);
  // PSM has its least significant octet first: 03 00 is 3.
  const std::vector<registry::NamedValue> values = {
      {"SCN", registry::ValueType::Binary, {serverChannel}},
      {"PSRMode", registry::ValueType::Binary, {0x01}},
      {"PSMode", registry::ValueType::Binary, {0x00}},
      {"PSM", registry::ValueType::Binary, {0x03, 0x00}},
  };
  ASSERT_EQ(store.SetValues(key, values), registry::Status::Success);
  // Without an address, no BD_ADDR value is written at all, rather than an empty one.
  if (!address.empty()) {
    ASSERT_EQ(store.SetBinary(key, "BD_ADDR", address), registry::Status::Success);
  }
}

void WriteControlPortKey(registry::Store& store) {
  ASSERT_EQ(store.CreateKey(Key(kService + "\\Devices\\COMM\\98")), registry::Status::Success);
}

void WriteServiceString(registry::Store& store, const std::string& name, const std::string& text) {
  const registry::KeyPath key = Key(kService);
  ASSERT_EQ(store.CreateKey(key), registry::Status::Success);
  ASSERT_EQ(store.SetString(key, name, text), registry::Status::Success);
}

}  // namespace driver_test
