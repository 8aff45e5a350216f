/*
 * Checks how a driver object hands requests to its routines and looks after its devices, together
 * with the name space where those devices and their symbolic links are found. Devices are created
 * and deleted through the driver, while links, lookups and opens go through the name space, so
 * many tests act on one side and look at the other. Deleting a device, or destroying its driver,
 * has to clear its own name and the links to it. The driver and the name space must therefore be
 * set up in that dependency: names first, driver second.
 */
#include "platform/nt/driver_object.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/nt/file_object.h"
#include "platform/nt/object_name_space.h"

namespace {

// These numbers belong to the Windows driver interface, so a changed constant would break code
// that uses the bare values. The name in each row is there to tell which one failed.
TEST(KernelCodes, MajorFunctionsAndDeviceTypesKeepTheirNumericValues) {
  struct Code {
    const char* name;
    std::uint32_t code;
    std::uint32_t value;
  } codes[] = {
      {"IRP_MJ_CREATE", nt::IRP_MJ_CREATE, 0x00},
      {"IRP_MJ_CLOSE", nt::IRP_MJ_CLOSE, 0x02},
      {"IRP_MJ_READ", nt::IRP_MJ_READ, 0x03},
      {"IRP_MJ_WRITE", nt::IRP_MJ_WRITE, 0x04},
      {"IRP_MJ_QUERY_INFORMATION", nt::IRP_MJ_QUERY_INFORMATION, 0x05},
      {"IRP_MJ_SET_INFORMATION", nt::IRP_MJ_SET_INFORMATION, 0x06},
      {"IRP_MJ_FLUSH_BUFFERS", nt::IRP_MJ_FLUSH_BUFFERS, 0x09},
      {"IRP_MJ_DEVICE_CONTROL", nt::IRP_MJ_DEVICE_CONTROL, 0x0E},
      {"IRP_MJ_INTERNAL_DEVICE_CONTROL", nt::IRP_MJ_INTERNAL_DEVICE_CONTROL, 0x0F},
      {"IRP_MJ_CLEANUP", nt::IRP_MJ_CLEANUP, 0x12},
      {"IRP_MJ_PNP", nt::IRP_MJ_PNP, 0x1B},
      {"FILE_DEVICE_PARALLEL_PORT", nt::FILE_DEVICE_PARALLEL_PORT, 0x16},
      {"FILE_DEVICE_SERIAL_PORT", nt::FILE_DEVICE_SERIAL_PORT, 0x1B},
      {"FILE_DEVICE_UNKNOWN", nt::FILE_DEVICE_UNKNOWN, 0x22},
      {"DO_BUFFERED_IO", nt::DO_BUFFERED_IO, 0x04},
  };
  for (const Code& c : codes) EXPECT_EQ(c.code, c.value) << c.name;
}

class DriverObjectTest : public ::testing::Test {
 protected:
  // An EXPECT is used because an ASSERT can only return from a void function. After a failed
  // creation the caller gets null.
  nt::DeviceObject* Create(const std::string& name, bool exclusive = false) {
    nt::DeviceObject* device = nullptr;
    EXPECT_EQ(driver.CreateDevice({.name = name, .exclusive = exclusive}, device), nt::STATUS_SUCCESS)
        << name;
    return device;
  }
  static std::vector<std::string> NamesOf(const std::vector<nt::DeviceObject*>& devices) {
    std::vector<std::string> names;
    for (const nt::DeviceObject* device : devices) names.push_back(device->Name());
    return names;
  }

  // The name space is declared before the driver, which refers to it and still takes its names out
  // when it is destroyed.
  nt::ObjectNameSpace names;
  nt::DriverObject driver{names, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quenby"};
};

TEST_F(DriverObjectTest, RequestsGoToTheRoutineOfTheirMajorFunction) {
  nt::DeviceObject* device = Create("\\Device\\BTSerial5");
  std::vector<std::pair<nt::MajorFunction, nt::DeviceObject*>> seen;
  for (const nt::MajorFunction major : {nt::IRP_MJ_READ, nt::IRP_MJ_WRITE}) {
    // major is copied into each routine, so each can check that it got the requests it was
    // registered for.
    ASSERT_TRUE(driver.SetMajorFunction(major, [&, major](nt::DeviceObject& to, nt::IoRequest& request) {
      seen.emplace_back(request.majorFunction, &to);
      EXPECT_EQ(request.majorFunction, major);
      request.information = 7;
      // The status is both stored in the request and returned, and Dispatch passes the returned
      // value on.
      return request.status = nt::STATUS_SUCCESS;
    }));
  }
  // The write goes first although its routine was registered second, so order of registration
  // cannot explain the result.
  nt::IoRequest write{.majorFunction = nt::IRP_MJ_WRITE};
  EXPECT_EQ(driver.Dispatch(*device, write), nt::STATUS_SUCCESS);
  EXPECT_EQ(write.information, 7u);
  nt::IoRequest read{.majorFunction = nt::IRP_MJ_READ};
  EXPECT_EQ(driver.Dispatch(*device, read), nt::STATUS_SUCCESS);
  using Seen = std::pair<nt::MajorFunction, nt::DeviceObject*>;
  EXPECT_EQ(seen, (std::vector<Seen>{{nt::IRP_MJ_WRITE, device}, {nt::IRP_MJ_READ, device}}));
}

TEST_F(DriverObjectTest, AMajorFunctionWithoutARoutineIsAnInvalidDeviceRequest) {
  nt::DeviceObject* device = Create("\\Device\\BTSerial5");
  int runs = 0;
  driver.SetMajorFunction(nt::IRP_MJ_READ, [&](nt::DeviceObject&, nt::IoRequest&) {
    ++runs;
    return nt::STATUS_SUCCESS;
  });
  // IRP_MJ_MAXIMUM_FUNCTION is itself the last valid index, so one more is the first that is
  // refused.
  EXPECT_FALSE(driver.SetMajorFunction(nt::IRP_MJ_MAXIMUM_FUNCTION + 1,
                                       [](nt::DeviceObject&, nt::IoRequest&) { return nt::STATUS_SUCCESS; }));
  const nt::MajorFunction unserved[] = {nt::IRP_MJ_DEVICE_CONTROL, nt::IRP_MJ_MAXIMUM_FUNCTION + 1, 0xFF};
  for (const nt::MajorFunction major : unserved) {
    // The count starts at 3 so that the zero expected below proves that Dispatch cleared it.
    nt::IoRequest request{.majorFunction = major, .information = 3};
    EXPECT_EQ(driver.Dispatch(*device, request), nt::STATUS_INVALID_DEVICE_REQUEST) << int{major};
    EXPECT_EQ(request.status, nt::STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(request.information, 0u);
  }
  // Registering an empty routine takes the entry back.
  driver.SetMajorFunction(nt::IRP_MJ_READ, nullptr);
  nt::IoRequest read{.majorFunction = nt::IRP_MJ_READ};
  EXPECT_EQ(driver.Dispatch(*device, read), nt::STATUS_INVALID_DEVICE_REQUEST);
  // The read routine was taken back before the only read was sent, and none of the other codes may
  // reach it.
  EXPECT_EQ(runs, 0);
}

TEST_F(DriverObjectTest, UnloadRunsItsRoutineOnceWithTheDriver) {
  EXPECT_EQ(driver.ServiceKeyPath(), "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quenby");
  // The result tells whether a routine ran, so it is false here and again after the routine has
  // had its one run.
  EXPECT_FALSE(driver.Unload()) << "no routine yet";
  std::vector<nt::DriverObject*> calls;
  driver.SetUnload([&](nt::DriverObject& unloading) {
    calls.push_back(&unloading);
    // Deleting during the walk relies on Devices() giving a list that DeleteDevice does not
    // change.
    for (nt::DeviceObject* device : unloading.Devices()) unloading.DeleteDevice(*device);
  });
  Create("\\Device\\BTSerial0");
  Create("\\Device\\BTSerial98");
  EXPECT_TRUE(driver.Unload());
  EXPECT_FALSE(driver.Unload());
  EXPECT_EQ(calls, std::vector<nt::DriverObject*>{&driver});
  EXPECT_TRUE(driver.Devices().empty()) << "the routine could delete the devices";
}

TEST_F(DriverObjectTest, DevicesAreListedNewestFirstAndDeletedFromAnyPlace) {
  Create("\\Device\\BTSerial0");
  nt::DeviceObject* middle = Create("\\Device\\BTSerial1");
  Create("\\Device\\Parallel0");
  // The order is the reverse of creation, and the device deleted next sits between two others, so
  // both neighbours must stay listed.
  EXPECT_EQ(NamesOf(driver.Devices()),
            (std::vector<std::string>{"\\Device\\Parallel0", "\\Device\\BTSerial1", "\\Device\\BTSerial0"}));
  EXPECT_EQ(&middle->Driver(), &driver);
  EXPECT_EQ(driver.DeleteDevice(*middle), nt::STATUS_SUCCESS);
  EXPECT_EQ(NamesOf(driver.Devices()), (std::vector<std::string>{"\\Device\\Parallel0", "\\Device\\BTSerial0"}));
  nt::DeviceObject* found = nullptr;
  // Deletion has to reach the name space as well as the driver's own list.
  EXPECT_EQ(names.Lookup("\\Device\\BTSerial1", found), nt::STATUS_OBJECT_NAME_NOT_FOUND);
  // The name is free again.
  EXPECT_NE(Create("\\Device\\BTSerial1"), nullptr);
}

TEST_F(DriverObjectTest, ADeviceKeepsWhatItWasCreatedWithAndItsExtension) {
  nt::DeviceObject* device = nullptr;
  ASSERT_EQ(driver.CreateDevice({.name = "\\Device\\BTSerial5",
                                 .type = nt::FILE_DEVICE_SERIAL_PORT,
                                 .exclusive = true,
                                 .flags = nt::DO_BUFFERED_IO},
                                device),
            nt::STATUS_SUCCESS);
  EXPECT_EQ(device->Name(), "\\Device\\BTSerial5");
  EXPECT_EQ(device->Type(), nt::FILE_DEVICE_SERIAL_PORT);
  EXPECT_TRUE(device->Exclusive());
  EXPECT_EQ(device->Flags(), nt::DO_BUFFERED_IO);
  EXPECT_EQ(device->OpenHandles(), 0u);
  // A new device has no extension until its driver sets one.
  EXPECT_EQ(device->Extension(), nullptr);
  struct PortOwner {
    int unit = 5;
  } owner;
  device->SetExtension(&owner);
  // The same address comes back, so the device keeps a pointer and not a copy. The owner must
  // outlive its use through the device.
  EXPECT_EQ(device->ExtensionAs<PortOwner>(), &owner);
}

TEST_F(DriverObjectTest, ANameTakenOrMalformedCreatesNoDevice) {
  Create("\\Device\\BTSerial5");
  // Links and devices share one set of names, so this link also blocks a device called COM6.
  ASSERT_EQ(names.CreateSymbolicLink("\\DosDevices\\COM6", "\\Device\\BTSerial5"), nt::STATUS_SUCCESS);
  // The first three names are taken: the same spelling, another letter case, and a link. The
  // others are malformed: empty, no leading backslash, an empty part, a trailing backslash, and
  // the control characters 0x01 and 0x7f. The escape \x01 ends before the S only because S is not
  // a hex digit; a letter from A to F there would become part of it.
  struct Case {
    const char* name;
    nt::NTSTATUS status;
  } cases[] = {
      {"\\Device\\BTSerial5", nt::STATUS_OBJECT_NAME_COLLISION},
      {"\\DEVICE\\btserial5", nt::STATUS_OBJECT_NAME_COLLISION},
      {"\\DosDevices\\com6", nt::STATUS_OBJECT_NAME_COLLISION},
      {"", nt::STATUS_OBJECT_NAME_INVALID},
      {"Device\\BTSerial6", nt::STATUS_OBJECT_NAME_INVALID},
      {"\\Device\\\\BTSerial6", nt::STATUS_OBJECT_NAME_INVALID},
      {"\\Device\\BTSerial6\\", nt::STATUS_OBJECT_NAME_INVALID},
      {"\\Device\\BT\x01Serial6", nt::STATUS_OBJECT_NAME_INVALID},
      {"\\Device\\BTSerial6\x7f", nt::STATUS_OBJECT_NAME_INVALID},
  };
  for (const Case& c : cases) {
    nt::DeviceObject* device = nullptr;
    EXPECT_EQ(driver.CreateDevice({.name = c.name}, device), c.status) << c.name;
    // A refused creation must leave the caller's pointer null.
    EXPECT_EQ(device, nullptr) << c.name;
  }
  // Only the device made at the start is listed, so no failed attempt left a half-made one behind.
  EXPECT_EQ(driver.Devices().size(), 1u);
}

TEST_F(DriverObjectTest, DeletingADeviceRemovesItsLinksButNotOtherDevicesLinks) {
  nt::DeviceObject* port = Create("\\Device\\BTSerial5");
  nt::DeviceObject* other = Create("\\Device\\BTSerial6");
  ASSERT_EQ(names.CreateSymbolicLink("\\DosDevices\\COM6", "\\Device\\BTSerial5"), nt::STATUS_SUCCESS);
  ASSERT_EQ(names.CreateSymbolicLink("\\DosDevices\\AUX6", "\\Device\\BTSerial5"), nt::STATUS_SUCCESS);
  ASSERT_EQ(names.CreateSymbolicLink("\\DosDevices\\COM7", "\\Device\\BTSerial6"), nt::STATUS_SUCCESS);
  // AUX6 comes first although it was linked second, so the list is not in order of creation.
  EXPECT_EQ(names.LinksTo(*port), (std::vector<std::string>{"\\DosDevices\\AUX6", "\\DosDevices\\COM6"}));
  ASSERT_EQ(driver.DeleteDevice(*port), nt::STATUS_SUCCESS);
  nt::DeviceObject* found = nullptr;
  EXPECT_EQ(names.Lookup("\\DosDevices\\COM6", found), nt::STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(names.Lookup("\\\\.\\AUX6", found), nt::STATUS_OBJECT_NAME_NOT_FOUND);
  // A new device under the old name does not inherit the old device's links.
  Create("\\Device\\BTSerial5");
  EXPECT_EQ(names.Lookup("\\DosDevices\\COM6", found), nt::STATUS_OBJECT_NAME_NOT_FOUND);
  // An ASSERT, because found is compared next and means something only after a successful lookup.
  ASSERT_EQ(names.Lookup("\\DosDevices\\COM7", found), nt::STATUS_SUCCESS);
  EXPECT_EQ(found, other);
}

TEST_F(DriverObjectTest, AnOpenDeviceOrAnotherDriversDeviceIsNotDeleted) {
  // A driver without a routine for IRP_MJ_CREATE would refuse the request, and the open below
  // needs it to succeed.
  driver.SetMajorFunction(nt::IRP_MJ_CREATE, [](nt::DeviceObject&, nt::IoRequest& request) {
    return request.status = nt::STATUS_SUCCESS;
  });
  nt::DeviceObject* port = Create("\\Device\\BTSerial5");
  ASSERT_EQ(names.CreateSymbolicLink("\\DosDevices\\COM6", "\\Device\\BTSerial5"), nt::STATUS_SUCCESS);
  std::shared_ptr<nt::FileObject> opened;
  ASSERT_EQ(names.Open("\\\\.\\COM6", opened), nt::STATUS_SUCCESS);
  // The refusal must come before anything is undone: the next two checks find the device still
  // listed and its link still in place.
  EXPECT_EQ(driver.DeleteDevice(*port), nt::STATUS_DEVICE_BUSY);
  EXPECT_EQ(driver.Devices(), std::vector<nt::DeviceObject*>{port});
  EXPECT_EQ(names.LinksTo(*port), std::vector<std::string>{"\\DosDevices\\COM6"});
  // Closing first matters for both deletes below. The other driver is then refused for not owning
  // the device and not because it is open, and the owner's delete can succeed.
  names.Close(*opened);
  nt::DriverObject otherDriver(names, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Other");
  EXPECT_EQ(otherDriver.DeleteDevice(*port), nt::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(driver.DeleteDevice(*port), nt::STATUS_SUCCESS);
}

TEST(DriverObjectLifetime, ADriverObjectThatGoesTakesItsNamesAlong) {
  // The name space lives outside the inner block, so it can still be searched after the driver has
  // been destroyed.
  nt::ObjectNameSpace names;
  {
    nt::DriverObject driver(names, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quenby");
    nt::DeviceObject* device = nullptr;
    ASSERT_EQ(driver.CreateDevice({.name = "\\Device\\BTSerial5"}, device), nt::STATUS_SUCCESS);
    // The link was made through the name space and not by the driver, yet it has to go with the
    // device it points to.
    ASSERT_EQ(names.CreateSymbolicLink("\\DosDevices\\COM6", "\\Device\\BTSerial5"), nt::STATUS_SUCCESS);
  }
  nt::DeviceObject* found = nullptr;
  EXPECT_EQ(names.Lookup("\\Device\\BTSerial5", found), nt::STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(names.Lookup("\\DosDevices\\COM6", found), nt::STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
