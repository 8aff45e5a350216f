// Loading without a radio, and the security settings of the service key.
#include <gtest/gtest.h>

#include "tests/driver/config_fixture.h"

namespace driver_test {
namespace {

using ConfigLoadTest = ConfigTest;

// The radio's port has no mapping in the store, so the driver must not load, must say which
// port it looked for, and must leave nothing behind though sound port keys are there.
TEST_F(ConfigLoadTest, WithoutTheRadiosPortTheDriverDoesNotLoad) {
  struct Case {
    std::optional<std::uint32_t> lowerComm;
    const char* port;
  };
  const Case cases[] = {{std::nullopt, "\\DosDevices\\COM3"}, {7, "\\DosDevices\\COM7"}};
  ASSERT_EQ(store_->CreateKey(ServiceKey()), registry::Status::Success);
  WritePort(Folder::COMM, "0");
  WritePort(Folder::LPT, "0");
  WriteEmptyKey(Folder::COMM, "98");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    if (c.lowerComm) {
      ASSERT_EQ(store_->SetDword(ServiceKey(), "LowerCOMM", *c.lowerComm), registry::Status::Success);
    }
    driver_ = MakeDriver();
    reports_.clear();

    EXPECT_EQ(driver_->DriverEntry(), nt::STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(Reported({std::string(c.port) + " ", "no endpoint is mapped", "does not load"})) << AllReports();
    EXPECT_FALSE(driver_->Loaded());
    EXPECT_FALSE(driver_->Started());
    EXPECT_TRUE(driver_->Devices().empty());
    EXPECT_TRUE(driver_->DriverObject().Devices().empty());
    ExpectPortGone(Folder::COMM, 0);
    ExpectPortGone(Folder::LPT, 0);
    ExpectPortGone(Folder::COMM, 98);
  }
}

TEST_F(ConfigLoadTest, SecuritySettingsAreReadAgainAndTheModeWrittenBack) {
  const registry::KeyPath service = ServiceKey();
  ASSERT_EQ(store_->CreateKey(service), registry::Status::Success);

  ASSERT_EQ(driver_->SetSecurityMode(0x5), nt::STATUS_SUCCESS);
  EXPECT_EQ(driver_->SecurityMode(), 0x5u);
  std::uint32_t stored = 0;
  ASSERT_EQ(store_->GetDword(service, "BT_SECURITY", stored), registry::Status::Success);
  EXPECT_EQ(stored, 0x5u);

  // Each setting follows the store both ways.
  for (const std::uint32_t value : {1u, 0u}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(store_->SetDword(service, "BT_SECURITY", value * 0x3), registry::Status::Success);
    ASSERT_EQ(store_->SetDword(service, "ForceBeingMaster", value), registry::Status::Success);
    ASSERT_EQ(store_->SetDword(service, "TryBeingMaster", value), registry::Status::Success);
    driver_->UpdateSecuritySettings();
    EXPECT_EQ(driver_->SecurityMode(), value * 0x3);
    EXPECT_EQ(driver_->Host().ForceMaster(), value != 0);
    EXPECT_EQ(driver_->TryMaster(), value != 0);
  }
  // The force and try flags are independent values.
  ASSERT_EQ(store_->SetDword(service, "TryBeingMaster", 1), registry::Status::Success);
  driver_->UpdateSecuritySettings();
  EXPECT_FALSE(driver_->Host().ForceMaster());
  EXPECT_TRUE(driver_->TryMaster());
}

}  // namespace
}  // namespace driver_test
