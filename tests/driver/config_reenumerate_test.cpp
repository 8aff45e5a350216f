// Reading the port keys again while the driver runs, and taking port devices away: what a
// deleted device leaves behind (nothing), and that an open device is never deleted.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "platform/nt/file_object.h"
#include "tests/driver/config_fixture.h"

namespace driver_test {
namespace {

// Each test writes port keys, runs the first configuration pass, then changes keys or opens
// handles and runs a second operation that may delete devices. Results are checked in the driver's
// own list, in the object names and in the SERIALCOMM device map. Key numbers count from zero and
// port numbers from one, so COMM key "2" is COM3.
class ConfigReenumerateTest : public ConfigTest {
 protected:
  // Opens the port through its link; the test's create routine lets it open.
  std::shared_ptr<nt::FileObject> OpenPort(const std::string& name) {
    std::shared_ptr<nt::FileObject> file;
    // A fatal assertion cannot be used in a function that returns a value, so a failed open is
    // only recorded here and callers check the pointer before using it.
    EXPECT_EQ(names_.Open("\\\\.\\" + name, file), nt::STATUS_SUCCESS) << name;
    return file;
  }
};

TEST_F(ConfigReenumerateTest, ANewKeyGetsAPortAndTheOthersReadTheirKeysAgain) {
  WritePort(Folder::COMM, "0", 1);
  WritePort(Folder::LPT, "0", 2);
  driver_->RunConfigurationPass();
  driver::RFCommDev* com1 = driver_->FindDevice(1);
  // LPT ports share the number space of FindDevice at an offset of 128: LPT key "0" gives 0 + 128
  // + 1 = 129, so it cannot collide with COMM key "0", which gives 1.
  driver::RFCommDev* lpt1 = driver_->FindDevice(129);
  ASSERT_NE(com1, nullptr) << AllReports();
  ASSERT_NE(lpt1, nullptr) << AllReports();
  nt::DeviceObject* com1Device = com1->Device();

  WritePort(Folder::COMM, "3", 4);
  SetBytes(Folder::COMM, "0", "SCN", {9});
  SetBytes(Folder::LPT, "0", "SCN", {10});
  driver_->ReenumeratePorts();

  ASSERT_EQ(driver_->Devices().size(), 3u) << AllReports();
  // The same pointers as before show that existing ports were updated in place, not deleted and
  // created again.
  EXPECT_EQ(driver_->FindDevice(1), com1);
  EXPECT_EQ(com1->Device(), com1Device);
  EXPECT_EQ(driver_->FindDevice(129), lpt1);
  EXPECT_EQ(com1->ServerChannel(), 9);
  EXPECT_EQ(lpt1->ServerChannel(), 10);  // read from the LPT folder, not from COMM\0
  ASSERT_NE(driver_->FindDevice(4), nullptr);
  EXPECT_EQ(driver_->FindDevice(4)->ServerChannel(), 4);
  EXPECT_NE(Lookup("\\DosDevices\\COM4"), nullptr);
}

TEST_F(ConfigReenumerateTest, AClosedPortWhoseKeyIsGoneIsDeleted) {
  WritePort(Folder::COMM, "0");
  WritePort(Folder::COMM, "4");
  WritePort(Folder::LPT, "1");
  WriteEmptyKey(Folder::COMM, "98");
  driver_->RunConfigurationPass();
  // The empty key counts too: three written ports plus the control port make four.
  ASSERT_EQ(driver_->Devices().size(), 4u) << AllReports();

  RemovePort(Folder::COMM, "4");
  RemovePort(Folder::LPT, "1");
  driver_->ReenumeratePorts();

  ExpectPortGone(Folder::COMM, 4);
  ExpectPortGone(Folder::LPT, 1);
  // The device name carries the key number, so COM5 is reported as BTSerial4.
  EXPECT_TRUE(Reported({"deleted", "\\Device\\BTSerial4"})) << AllReports();
  EXPECT_EQ(driver_->DriverObject().Devices().size(), 2u);
  // The others are untouched.
  EXPECT_NE(Lookup("\\DosDevices\\COM1"), nullptr);
  EXPECT_EQ(DeviceMapEntry("SERIALCOMM", "\\Device\\BTSerial0"), std::optional<std::string>("COM1"));
  EXPECT_NE(Lookup("\\DosDevices\\COM99"), nullptr);

  // The control port's key goes the same way.
  RemovePort(Folder::COMM, "98");
  driver_->ReenumeratePorts();
  EXPECT_EQ(Lookup("\\DosDevices\\COM99"), nullptr);
  EXPECT_EQ(driver_->Devices().size(), 1u);
}

TEST_F(ConfigReenumerateTest, AnOpenPortWhoseKeyIsGoneStaysUntilClosedAndReadAgain) {
  WritePort(Folder::COMM, "0");
  WritePort(Folder::COMM, "2");
  driver_->RunConfigurationPass();
  AcceptOpens();
  std::shared_ptr<nt::FileObject> open = OpenPort("COM3");
  ASSERT_NE(open, nullptr);

  RemovePort(Folder::COMM, "2");
  driver_->ReenumeratePorts();
  EXPECT_NE(driver_->FindDevice(3), nullptr);
  // The name must still lead to the very device the handle holds, not to a replacement.
  EXPECT_EQ(Lookup("\\DosDevices\\COM3"), &open->Device());
  EXPECT_EQ(DeviceMapEntry("SERIALCOMM", "\\Device\\BTSerial2"), std::optional<std::string>("COM3"));

  // Closing it alone deletes nothing; the next re-enumeration does.
  names_.Close(*open);
  EXPECT_NE(driver_->FindDevice(3), nullptr);
  driver_->ReenumeratePorts();
  ExpectPortGone(Folder::COMM, 2);
  EXPECT_NE(driver_->FindDevice(1), nullptr);
}

// Holds an open halfway, inside the create routine on a second thread, while the key is removed
// and the ports are read again.
TEST_F(ConfigReenumerateTest, APortBeingOpenedIsNotDeleted) {
  WritePort(Folder::COMM, "2");
  driver_->RunConfigurationPass();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  driver_->DriverObject().SetMajorFunction(nt::IRP_MJ_CREATE, [&](nt::DeviceObject&, nt::IoRequest& request) {
    // A promise can be set only once, so this routine serves a single open.
    entered.set_value();
    released.wait();
    request.status = nt::STATUS_SUCCESS;
    return request.status;
  });
  std::shared_ptr<nt::FileObject> opened;
  nt::NTSTATUS openStatus = nt::STATUS_PENDING;
  std::thread opener([&] { openStatus = names_.Open("\\\\.\\COM3", opened); });
  // Without this wait the pass could run before the open had begun, when deleting the port would
  // be correct.
  entered.get_future().wait();

  RemovePort(Folder::COMM, "2");
  driver_->ReenumeratePorts();
  // Taken while the open is still blocked, but checked only after the join: leaving the test early
  // would destroy a joinable thread and end the process.
  const bool stayed = driver_->FindDevice(3) != nullptr && Lookup("\\DosDevices\\COM3") != nullptr;
  release.set_value();
  opener.join();
  EXPECT_TRUE(stayed) << AllReports();
  ASSERT_EQ(openStatus, nt::STATUS_SUCCESS);
  ASSERT_NE(opened, nullptr);
  names_.Close(*opened);
  driver_->ReenumeratePorts();
  ExpectPortGone(Folder::COMM, 2);
}

TEST_F(ConfigReenumerateTest, DeletingAllButTheControlPortSparesOpenPorts) {
  WritePort(Folder::COMM, "0");
  WritePort(Folder::COMM, "2");
  WritePort(Folder::COMM, "5");
  WritePort(Folder::LPT, "0");
  WriteEmptyKey(Folder::COMM, "98");
  driver_->RunConfigurationPass();
  ASSERT_EQ(driver_->Devices().size(), 5u) << AllReports();
  AcceptOpens();
  std::shared_ptr<nt::FileObject> open = OpenPort("COM3");
  ASSERT_NE(open, nullptr);

  // Success is expected even though an open port has to stay.
  EXPECT_TRUE(driver_->DeleteAllDevicesButCOM99());

  ExpectPortGone(Folder::COMM, 0);
  ExpectPortGone(Folder::COMM, 5);
  ExpectPortGone(Folder::LPT, 0);
  EXPECT_NE(Lookup("\\DosDevices\\COM99"), nullptr);
  EXPECT_EQ(Lookup("\\DosDevices\\COM3"), &open->Device());
  // Of five devices, the control port and the open COM3 remain.
  EXPECT_EQ(driver_->Devices().size(), 2u);
  names_.Close(*open);

  // The keys are still there: reading them again brings the ports back.
  driver_->ReenumeratePorts();
  // The two survivors plus the recreated COM1, COM6 and LPT port make five again.
  EXPECT_EQ(driver_->Devices().size(), 5u);
  EXPECT_EQ(DeviceMapEntry("SERIALCOMM", "\\Device\\BTSerial5"), std::optional<std::string>("COM6"));
}

TEST_F(ConfigReenumerateTest, UnloadLeavesNoPortBehind) {
  WritePort(Folder::COMM, "0");
  WritePort(Folder::LPT, "0");
  WriteEmptyKey(Folder::COMM, "98");
  driver_->RunConfigurationPass();
  ASSERT_EQ(driver_->Devices().size(), 3u) << AllReports();

  // Unlike DeleteAllDevicesButCOM99, unloading takes the control port as well, hence the check of
  // key "98" below.
  driver_->Unload();
  EXPECT_TRUE(driver_->DriverObject().Devices().empty());
  ExpectPortGone(Folder::COMM, 0);
  ExpectPortGone(Folder::LPT, 0);
  ExpectPortGone(Folder::COMM, 98);
}

}  // namespace
}  // namespace driver_test
