// The driver's configuration without a radio: a driver on a fresh store and its own name space,
// port keys written by the test, and every line the driver reported kept for the test to read.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/serial_driver.h"
#include "platform/nt/device_map.h"
#include "platform/nt/device_object.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/io_request.h"
#include "platform/nt/major_function.h"
#include "platform/nt/object_name_space.h"
#include "platform/registry/store.h"
#include "tests/registry/temp_store.h"

namespace driver_test {

using Bytes = std::vector<std::uint8_t>;

// Which folder a port key is in.
enum class Folder { COMM, LPT };

// The 128-bit form of a 16-bit service class UUID, network order.
inline Bytes ServiceClassUuid(std::uint16_t shortForm) {
  return Bytes{0x00, 0x00, static_cast<std::uint8_t>(shortForm >> 8), static_cast<std::uint8_t>(shortForm),
               0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
}

class ConfigTest : public registry_test::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    dispatcher_.Start();
    driver_ = MakeDriver();
  }
  void TearDown() override {
    driver_.reset();
    dispatcher_.Stop();
  }

  std::unique_ptr<driver::SerialDriver> MakeDriver() {
    return std::make_unique<driver::SerialDriver>(driver::DriverEnvironment{
        dispatcher_, *store_, names_, nt::DefaultClock(), {}, [this](const std::string& line) { reports_.push_back(line); }});
  }

  static registry::KeyPath NtKey(const std::string& path) {
    registry::KeyPath key;
    EXPECT_EQ(registry::ParseNtPath(path, key), registry::Status::Success) << path;
    return key;
  }
  static registry::KeyPath ServiceKey() { return NtKey(driver::kServiceKeyPath); }
  static registry::KeyPath PortKey(Folder folder, const std::string& name) {
    return NtKey(std::string(driver::kServiceKeyPath) + (folder == Folder::COMM ? "\\Devices\\COMM\\" : "\\Devices\\LPT\\") +
                 name);
  }

  // A port key with the four values a port needs: SCN `scn`, PSRMode 1, PSMode 0, PSM 3.
  void WritePort(Folder folder, const std::string& name, std::uint8_t scn = 1) {
    const registry::KeyPath key = PortKey(folder, name);
    ASSERT_EQ(store_->CreateKey(key), registry::Status::Success) << name;
    SetBytes(folder, name, "SCN", {scn});
    SetBytes(folder, name, "PSRMode", {1});
    SetBytes(folder, name, "PSMode", {0});
    SetBytes(folder, name, "PSM", {3, 0});
  }
  // A key with no values, as the control port's may be.
  void WriteEmptyKey(Folder folder, const std::string& name) {
    ASSERT_EQ(store_->CreateKey(PortKey(folder, name)), registry::Status::Success) << name;
  }
  void SetBytes(Folder folder, const std::string& name, const std::string& value, const Bytes& bytes) {
    ASSERT_EQ(store_->SetBinary(PortKey(folder, name), value, bytes), registry::Status::Success) << name << " " << value;
  }
  void RemoveValue(Folder folder, const std::string& name, const std::string& value) {
    ASSERT_EQ(store_->DeleteValue(PortKey(folder, name), value), registry::Status::Success) << name << " " << value;
  }
  void RemovePort(Folder folder, const std::string& name) {
    ASSERT_EQ(store_->DeleteTree(PortKey(folder, name)), registry::Status::Success) << name;
  }

  // The device a name leads to, or null.
  nt::DeviceObject* Lookup(const std::string& name) const {
    nt::DeviceObject* device = nullptr;
    return names_.Lookup(name, device) == nt::STATUS_SUCCESS ? device : nullptr;
  }
  std::optional<std::string> DeviceMapEntry(const std::string& map, const std::string& value) {
    registry::KeyPath key;
    if (nt::DeviceMapKey(map, key) != nt::STATUS_SUCCESS) return std::nullopt;
    std::string text;
    if (store_->GetString(key, value, text) != registry::Status::Success) return std::nullopt;
    return text;
  }
  // Every trace of the port is gone: device, link, device object, device map value.
  void ExpectPortGone(Folder folder, unsigned unit) {
    const bool serial = folder == Folder::COMM;
    const std::string number = std::to_string(unit);
    const std::string device = (serial ? "\\Device\\BTSerial" : "\\Device\\Parallel") + number;
    const std::string port = (serial ? "COM" : "LPT") + std::to_string(unit + 1);
    SCOPED_TRACE(port);
    EXPECT_EQ(driver_->FindDevice(static_cast<u8>(serial ? unit + 1 : unit + 129)), nullptr);
    EXPECT_EQ(Lookup("\\DosDevices\\" + port), nullptr);
    EXPECT_EQ(Lookup(device), nullptr);
    EXPECT_EQ(serial ? DeviceMapEntry("SERIALCOMM", device) : DeviceMapEntry("PARALLEL PORTS", "Parallel" + number),
              std::nullopt);
  }
  // Whether some reported line holds every one of `words`.
  bool Reported(const std::vector<std::string>& words) const {
    for (const std::string& line : reports_) {
      bool all = true;
      for (const std::string& word : words) all = all && line.find(word) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  std::string AllReports() const {
    std::string all;
    for (const std::string& line : reports_) all += line + "\n";
    return all;
  }

  // The port requests are not served yet, so nothing opens a port; a create routine of the
  // test's own stands in for the driver's, so that a port can be held open.
  void AcceptOpens() {
    driver_->DriverObject().SetMajorFunction(nt::IRP_MJ_CREATE, [](nt::DeviceObject&, nt::IoRequest& request) {
      request.status = nt::STATUS_SUCCESS;
      return request.status;
    });
  }

  nt::Dispatcher dispatcher_;
  nt::ObjectNameSpace names_;
  std::vector<std::string> reports_;
  std::unique_ptr<driver::SerialDriver> driver_;
};

}  // namespace driver_test
