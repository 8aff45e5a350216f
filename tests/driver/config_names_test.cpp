// The names a port device receives from its key (device object, link, device map entry), the
// kind of device object, and the system's Ports list entry of client ports.
#include <gtest/gtest.h>

#include <utility>

#include "driver/control/c99_dev.h"
#include "tests/driver/config_fixture.h"

namespace driver_test {
namespace {

constexpr char kPortsKey[] = "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Ports";

struct NamesCase {
  Folder folder;
  const char* key;
  unsigned identity;
  const char* device;
  const char* link;
  const char* map;  // empty: no device map entry
  const char* mapValue;
  const char* mapData;
  nt::DeviceType type;
};

constexpr NamesCase kNames[] = {
    {Folder::COMM, "0", 1, "\\Device\\BTSerial0", "\\DosDevices\\COM1", "SERIALCOMM", "\\Device\\BTSerial0", "COM1",
     nt::FILE_DEVICE_SERIAL_PORT},
    {Folder::COMM, "5", 6, "\\Device\\BTSerial5", "\\DosDevices\\COM6", "SERIALCOMM", "\\Device\\BTSerial5", "COM6",
     nt::FILE_DEVICE_SERIAL_PORT},
    {Folder::COMM, "97", 98, "\\Device\\BTSerial97", "\\DosDevices\\COM98", "SERIALCOMM", "\\Device\\BTSerial97",
     "COM98", nt::FILE_DEVICE_SERIAL_PORT},
    {Folder::COMM, "98", 99, "\\Device\\BTSerial98", "\\DosDevices\\COM99", "", "", "", nt::FILE_DEVICE_SERIAL_PORT},
    {Folder::LPT, "0", 129, "\\Device\\Parallel0", "\\DosDevices\\LPT1", "PARALLEL PORTS", "Parallel0", "LPT1",
     nt::FILE_DEVICE_PARALLEL_PORT},
    {Folder::LPT, "5", 134, "\\Device\\Parallel5", "\\DosDevices\\LPT6", "PARALLEL PORTS", "Parallel5", "LPT6",
     nt::FILE_DEVICE_PARALLEL_PORT},
    {Folder::LPT, "126", 255, "\\Device\\Parallel126", "\\DosDevices\\LPT127", "PARALLEL PORTS", "Parallel126",
     "LPT127", nt::FILE_DEVICE_PARALLEL_PORT},
};

using ConfigNamesTest = ConfigTest;

TEST_F(ConfigNamesTest, EachPortGetsItsDeviceLinkAndDeviceMapEntry) {
  for (const NamesCase& c : kNames) {
    if (c.folder == Folder::COMM && std::string(c.key) == "98") {
      WriteEmptyKey(c.folder, c.key);  // the control port needs no values
    } else {
      WritePort(c.folder, c.key);
    }
  }
  driver_->RunConfigurationPass();
  ASSERT_EQ(driver_->Devices().size(), std::size(kNames)) << AllReports();

  for (const NamesCase& c : kNames) {
    SCOPED_TRACE(c.device);
    driver::RFCommDev* port = driver_->FindDevice(static_cast<u8>(c.identity));
    ASSERT_NE(port, nullptr);
    nt::DeviceObject* device = port->Device();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->Name(), c.device);
    EXPECT_EQ(device->Type(), c.type);
    EXPECT_TRUE(device->Exclusive());
    EXPECT_NE(device->Flags() & nt::DO_BUFFERED_IO, 0u);
    EXPECT_EQ(device->ExtensionAs<driver::RFCommDev>(), port);
    EXPECT_EQ(port->RFDeviceType(), c.folder == Folder::LPT ? driver::kParallelPortType : driver::kSerialPortType);
    EXPECT_TRUE(port->initialised);
    EXPECT_EQ(Lookup(c.link), device);
    EXPECT_EQ(Lookup(c.device), device);
    if (*c.map != '\0') {
      EXPECT_EQ(DeviceMapEntry(c.map, c.mapValue), std::optional<std::string>(c.mapData));
    }
  }
  // The control port is in no device map.
  EXPECT_EQ(DeviceMapEntry("SERIALCOMM", "\\Device\\BTSerial98"), std::nullopt);
  EXPECT_NE(dynamic_cast<driver::C99Dev*>(driver_->FindDevice(99)), nullptr);
}

// Client ports enter the system's Ports list; an entry there as a string already is the user's
// and stays, one of another type is replaced.
TEST_F(ConfigNamesTest, ThePortsListNamesClientPortsOnly) {
  const registry::KeyPath ports = NtKey(kPortsKey);
  ASSERT_EQ(store_->CreateKey(ports), registry::Status::Success);
  ASSERT_EQ(store_->SetString(ports, "COM6:", "9600,e,7,2"), registry::Status::Success);
  ASSERT_EQ(store_->SetDword(ports, "COM7:", 1), registry::Status::Success);
  const Bytes peer{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  for (const char* unit : {"5", "6", "7"}) {
    WritePort(Folder::COMM, unit);
    SetBytes(Folder::COMM, unit, "BD_ADDR", peer);
  }
  WritePort(Folder::LPT, "2");
  SetBytes(Folder::LPT, "2", "BD_ADDR", peer);
  WritePort(Folder::COMM, "0");  // a server port
  WritePort(Folder::LPT, "3");   // a server port
  WriteEmptyKey(Folder::COMM, "98");
  driver_->RunConfigurationPass();
  ASSERT_EQ(driver_->Devices().size(), 7u) << AllReports();

  const std::pair<const char*, const char*> expected[] = {
      {"COM6:", "9600,e,7,2"}, {"COM7:", "128000,n,8,1"}, {"COM8:", "128000,n,8,1"}, {"LPT3:", ""}};
  std::vector<registry::NamedValue> values;
  ASSERT_EQ(store_->EnumerateValues(ports, values), registry::Status::Success);
  EXPECT_EQ(values.size(), std::size(expected));
  for (const auto& [name, data] : expected) {
    std::string text;
    EXPECT_EQ(store_->GetString(ports, name, text), registry::Status::Success) << name;
    EXPECT_EQ(text, data) << name;
  }
}

// Another driver holds a name a port needs: that port is not created and takes away what it had
// made (its device map value too), without touching the other driver's names; the rest appear.
TEST_F(ConfigNamesTest, APortWhoseNameIsTakenIsNotCreated) {
  nt::DriverObject other(names_, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Other");
  nt::DeviceObject* otherDevice = nullptr;
  ASSERT_EQ(other.CreateDevice(nt::DeviceSettings{"\\Device\\BTSerial3"}, otherDevice), nt::STATUS_SUCCESS);
  ASSERT_EQ(names_.CreateSymbolicLink("\\DosDevices\\COM6", "\\Device\\BTSerial3"), nt::STATUS_SUCCESS);
  WritePort(Folder::COMM, "0");
  WritePort(Folder::COMM, "3");  // device name taken
  WritePort(Folder::COMM, "5");  // link name taken
  driver_->RunConfigurationPass();

  ASSERT_EQ(driver_->Devices().size(), 1u) << AllReports();
  EXPECT_NE(driver_->FindDevice(1), nullptr);
  for (const char* port : {"COM4", "COM6"}) {
    EXPECT_TRUE(Reported({std::string(port) + " ", "not created"})) << port << "\n" << AllReports();
  }
  EXPECT_EQ(Lookup("\\Device\\BTSerial5"), nullptr);
  EXPECT_EQ(DeviceMapEntry("SERIALCOMM", "\\Device\\BTSerial5"), std::nullopt);
  EXPECT_EQ(Lookup("\\DosDevices\\COM4"), nullptr);
  EXPECT_EQ(Lookup("\\DosDevices\\COM6"), otherDevice);
  EXPECT_EQ(Lookup("\\Device\\BTSerial3"), otherDevice);
  EXPECT_EQ(DeviceMapEntry("SERIALCOMM", "\\Device\\BTSerial0"), std::optional<std::string>("COM1"));
}

}  // namespace
}  // namespace driver_test
