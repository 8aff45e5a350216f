/*
 * Checks the registry entries that tie a device to its port name, written and deleted through the
 * nt functions and read back through the store itself. Each test starts from the store of its
 * fixture and compares two views: the NT status the call returned and what the registry then
 * holds. Clearing the volatile keys stands in for a restart and tells a key made by the map code
 * from one made beforehand.
 */
#include "platform/nt/device_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/store.h"
#include "tests/registry/temp_store.h"

namespace {

class DeviceMapTest : public registry_test::TempStoreTest {
 protected:
  registry::KeyPath SerialComm() { return Machine("HARDWARE\\DEVICEMAP\\SERIALCOMM"); }
};

TEST_F(DeviceMapTest, AnEntryIsAStringNamedAfterTheDeviceInAVolatileKey) {
  ASSERT_EQ(nt::WriteDeviceMapEntry(*store_, "SERIALCOMM", "\\Device\\BTSerial5", "COM6"), nt::STATUS_SUCCESS);
  // The map's name becomes the last part of the key, so a name with a space gives its own key next
  // to SERIALCOMM.
  ASSERT_EQ(nt::WriteDeviceMapEntry(*store_, "PARALLEL PORTS", "Parallel0", "LPT1"), nt::STATUS_SUCCESS);
  // The NT path of the key reaches the same value.
  registry::KeyPath ntPath;
  ASSERT_EQ(registry::ParseNtPath("\\REGISTRY\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM", ntPath),
            registry::Status::Success);
  registry::Value value;
  ASSERT_EQ(store_->GetValue(ntPath, "\\Device\\BTSerial5", value), registry::Status::Success);
  EXPECT_EQ(value.type, registry::ValueType::String);
  std::string port;
  ASSERT_EQ(store_->GetString(Machine("HARDWARE\\DEVICEMAP\\PARALLEL PORTS"), "Parallel0", port),
            registry::Status::Success);
  EXPECT_EQ(port, "LPT1");
  // Writing again replaces the entry.
  ASSERT_EQ(nt::WriteDeviceMapEntry(*store_, "serialcomm", "\\DEVICE\\BTSERIAL5", "COM7"), nt::STATUS_SUCCESS);
  std::vector<registry::NamedValue> values;
  ASSERT_EQ(store_->EnumerateValues(SerialComm(), values), registry::Status::Success);
  // The second write differed from the first only in letter case, for the map as well as the
  // device. One value left means that both names are matched without regard to case.
  ASSERT_EQ(values.size(), 1u);
  ASSERT_EQ(store_->GetString(SerialComm(), "\\Device\\BTSerial5", port), registry::Status::Success);
  EXPECT_EQ(port, "COM7");
  // A fresh start of the driver host clears the device map.
  ASSERT_EQ(store_->ClearVolatileKeys(), registry::Status::Success);
  // The keys themselves are gone, not just their values, because the map code created them as
  // volatile.
  EXPECT_EQ(store_->OpenKey(SerialComm()), registry::Status::NotFound);
  EXPECT_EQ(store_->OpenKey(Machine("HARDWARE\\DEVICEMAP\\PARALLEL PORTS")), registry::Status::NotFound);
}

TEST_F(DeviceMapTest, AMapKeyThatIsThereAlreadyIsUsedAsItIs) {
  // CreateKey makes a lasting key here, and the map code must not turn it into a volatile one.
  ASSERT_EQ(store_->CreateKey(SerialComm()), registry::Status::Success);
  ASSERT_EQ(store_->SetString(SerialComm(), "\\Device\\Serial0", "COM1"), registry::Status::Success);
  ASSERT_EQ(nt::WriteDeviceMapEntry(*store_, "SERIALCOMM", "\\Device\\BTSerial5", "COM6"), nt::STATUS_SUCCESS);
  ASSERT_EQ(store_->ClearVolatileKeys(), registry::Status::Success);
  std::string port;
  // Both values outlive the clearing: an entry takes its lifetime from the key it is put in.
  EXPECT_EQ(store_->GetString(SerialComm(), "\\Device\\Serial0", port), registry::Status::Success);
  EXPECT_EQ(store_->GetString(SerialComm(), "\\Device\\BTSerial5", port), registry::Status::Success);
}

TEST_F(DeviceMapTest, DeletingRemovesOnlyThatEntry) {
  ASSERT_EQ(nt::WriteDeviceMapEntry(*store_, "SERIALCOMM", "\\Device\\BTSerial5", "COM6"), nt::STATUS_SUCCESS);
  ASSERT_EQ(nt::WriteDeviceMapEntry(*store_, "SERIALCOMM", "\\Device\\BTSerial6", "COM7"), nt::STATUS_SUCCESS);
  EXPECT_EQ(nt::DeleteDeviceMapEntry(*store_, "SERIALCOMM", "\\device\\btserial5"), nt::STATUS_SUCCESS);
  // The lower-case name above already deleted this entry, so a second try finds nothing.
  EXPECT_EQ(nt::DeleteDeviceMapEntry(*store_, "SERIALCOMM", "\\Device\\BTSerial5"), nt::STATUS_OBJECT_NAME_NOT_FOUND);
  // Here the map key itself was never created, which gives the same status as a missing value.
  EXPECT_EQ(nt::DeleteDeviceMapEntry(*store_, "PARALLEL PORTS", "Parallel0"), nt::STATUS_OBJECT_NAME_NOT_FOUND);
  std::string port;
  ASSERT_EQ(store_->GetString(SerialComm(), "\\Device\\BTSerial6", port), registry::Status::Success);
  EXPECT_EQ(port, "COM7");
}

TEST_F(DeviceMapTest, AMapNameMustNameOneKey) {
  // In turn: an empty name, a path that climbs back up, a bare parent reference, a name that would
  // make two keys, and a control character.
  const char* const maps[] = {"", "SERIALCOMM\\..", "..", "SERIAL\\COMM", "SERIAL\x01"};
  for (const char* map : maps) {
    EXPECT_EQ(nt::WriteDeviceMapEntry(*store_, map, "\\Device\\BTSerial5", "COM6"), nt::STATUS_OBJECT_NAME_INVALID)
        << map;
    EXPECT_EQ(nt::DeleteDeviceMapEntry(*store_, map, "\\Device\\BTSerial5"), nt::STATUS_OBJECT_NAME_INVALID) << map;
  }
  // The check comes before any key is created, so not even the top of the path exists.
  EXPECT_EQ(store_->OpenKey(Machine("HARDWARE")), registry::Status::NotFound) << "nothing was written";
}

// The length of 5 takes in C, O, M, the NUL and 6; without it the string would stop at COM. The
// literal is split because \06 would be read as one octal character.
TEST_F(DeviceMapTest, AStoreRefusalBecomesTheKernelsStatus) {
  // A port name with a NUL in it cannot be a string value.
  EXPECT_EQ(nt::WriteDeviceMapEntry(*store_, "SERIALCOMM", "\\Device\\BTSerial5", std::string("COM\0" "6", 5)),
            nt::STATUS_INVALID_PARAMETER);
}

}  // namespace
