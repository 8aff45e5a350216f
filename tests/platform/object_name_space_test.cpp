/*
 * Exercises the object name space together with a driver that owns one exclusive and one shared
 * device. The fixture's handlers log each create, clean-up and close request, so a test can
 * compare what the caller of Open and Close gets with what the driver was asked. Tests steer the
 * driver through a status that creates answer with and a hook that runs in the middle of a create.
 * Links are made by the tests that need them; the devices exist before every test body.
 */
#include "platform/nt/object_name_space.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/nt/driver_object.h"
#include "platform/nt/file_object.h"

namespace {

class ObjectNameSpaceTest : public ::testing::Test {
 protected:
  // A failed assertion here is fatal, so no test body runs with a null device pointer.
  void SetUp() override {
    ASSERT_EQ(driver.CreateDevice({.name = "\\Device\\BTSerial5", .type = nt::FILE_DEVICE_SERIAL_PORT,
                                   .exclusive = true},
                                  serial),
              nt::STATUS_SUCCESS);
    // Exclusive is left at its default, which the test of the shared device relies on to open it
    // twice.
    ASSERT_EQ(driver.CreateDevice({.name = "\\Device\\Shared0"}, shared), nt::STATUS_SUCCESS);
    // Every request the driver sees is recorded; creates answer with `createStatus`.
    for (const nt::MajorFunction major : {nt::IRP_MJ_CREATE, nt::IRP_MJ_CLEANUP, nt::IRP_MJ_CLOSE}) {
      // The handler captures the fixture, so a test can change the status or the hook after set-up
      // and the next request obeys.
      driver.SetMajorFunction(major, [this](nt::DeviceObject& device, nt::IoRequest& request) {
        // Logged before the hook runs, so a request made from within the hook comes later in the
        // list than the create it interrupts.
        requests.push_back({request.majorFunction, &device, device.OpenHandles(), request.file});
        if (request.majorFunction == nt::IRP_MJ_CREATE && onCreate) onCreate();
        // The outcome is both stored in the request and returned, and the two agree. Clean-up and
        // close succeed whatever a test has set for creates.
        request.status = request.majorFunction == nt::IRP_MJ_CREATE ? createStatus : nt::STATUS_SUCCESS;
        return request.status;
      });
    }
  }

  // Objects are compared by address. A test that compares entries has to keep its file objects
  // alive until then, or a new object could take the address of an old one.
  struct Seen {
    nt::MajorFunction major;
    nt::DeviceObject* device;
    // Read while the request runs, so it shows whether the handle concerned is already, or still,
    // counted.
    std::uint32_t handlesDuring;
    nt::FileObject* file;
    bool operator==(const Seen&) const = default;
  };

  // Declared before the driver, which is constructed with it: members are built in this order and
  // destroyed in reverse, so the name space outlives the driver.
  nt::ObjectNameSpace names;
  nt::DriverObject driver{names, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quenby"};
  nt::DeviceObject* serial = nullptr;
  nt::DeviceObject* shared = nullptr;
  std::vector<Seen> requests;
  nt::NTSTATUS createStatus = nt::STATUS_SUCCESS;
  // Empty unless a test sets it, and tested before each call, since calling an empty std::function
  // throws.
  std::function<void()> onCreate;
};

TEST_F(ObjectNameSpaceTest, LinksAndDevicesAreFoundByEveryFormOfTheirNameInAnyCase) {
  ASSERT_EQ(names.CreateSymbolicLink("\\DosDevices\\COM6", "\\Device\\BTSerial5"), nt::STATUS_SUCCESS);
  // Both the link's prefix and the case of its target differ from the forms used elsewhere, so
  // matching has to work when a link is made as well as when it is looked up.
  ASSERT_EQ(names.CreateSymbolicLink("\\??\\LPT1", "\\device\\SHARED0"), nt::STATUS_SUCCESS);
  struct Case {
    const char* name;
    nt::DeviceObject** device;
  } cases[] = {
      {"\\DosDevices\\COM6", &serial},
      {"\\DOSDEVICES\\com6", &serial},
      {"\\??\\Com6", &serial},
      {"\\\\.\\COM6", &serial},
      {"\\\\.\\com6", &serial},
      {"\\Device\\BTSerial5", &serial},
      {"\\DEVICE\\btserial5", &serial},
      {"\\DosDevices\\LPT1", &shared},
      {"\\\\.\\lpt1", &shared},
  };
  for (const Case& c : cases) {
    nt::DeviceObject* found = nullptr;
    EXPECT_EQ(names.Lookup(c.name, found), nt::STATUS_SUCCESS) << c.name;
    EXPECT_EQ(found, *c.device) << c.name;
  }
  // Ignoring case must not alter what is stored: the link comes back with its own prefix and
  // capitals.
  EXPECT_EQ(names.LinksTo(*shared), std::vector<std::string>{"\\??\\LPT1"}) << "kept as written";
}

TEST_F(ObjectNameSpaceTest, NamesThatLeadNowhereOrAreMalformedFindNothing) {
  ASSERT_EQ(names.CreateSymbolicLink("\\DosDevices\\COM6", "\\Device\\BTSerial5"), nt::STATUS_SUCCESS);
  struct Case {
    const char* name;
    nt::NTSTATUS status;
  } cases[] = {
      {"\\DosDevices\\COM7", nt::STATUS_OBJECT_NAME_NOT_FOUND},
      {"\\\\.\\COM66", nt::STATUS_OBJECT_NAME_NOT_FOUND},
      {"\\Device\\BTSerial", nt::STATUS_OBJECT_NAME_NOT_FOUND},
      {"\\DosDevices", nt::STATUS_OBJECT_NAME_NOT_FOUND},
      {"COM6", nt::STATUS_OBJECT_NAME_INVALID},
      {"\\\\.\\", nt::STATUS_OBJECT_NAME_INVALID},
      {"\\\\.\\Device\\BTSerial5", nt::STATUS_OBJECT_NAME_INVALID},
      {"\\??\\", nt::STATUS_OBJECT_NAME_INVALID},
      {"\\DosDevices\\\\COM6", nt::STATUS_OBJECT_NAME_INVALID},
      {"\\DosDevices\\COM6\n", nt::STATUS_OBJECT_NAME_INVALID},
      {"", nt::STATUS_OBJECT_NAME_INVALID},
  };
  for (const Case& c : cases) {
    nt::DeviceObject* found = nullptr;
    EXPECT_EQ(names.Lookup(c.name, found), c.status) << c.name;
    EXPECT_EQ(found, nullptr) << c.name;
    std::shared_ptr<nt::FileObject> file;
    // Open must refuse with the same status as Lookup and leave the caller's pointer empty.
    EXPECT_EQ(names.Open(c.name, file), c.status) << c.name;
    EXPECT_EQ(file, nullptr) << c.name;
  }
  EXPECT_TRUE(requests.empty()) << "nothing reached the driver";
}

TEST_F(ObjectNameSpaceTest, ALinkIsCreatedOnceToAnExistingDeviceAndDeletedOnce) {
  ASSERT_EQ(names.CreateSymbolicLink("\\DosDevices\\COM6", "\\Device\\BTSerial5"), nt::STATUS_SUCCESS);
  // A name is taken if a link has it under another prefix or case, or if a device has it. A target
  // must be a device: COM8 is refused because COM6, though it exists, is itself a link.
  struct Case {
    const char* link;
    const char* target;
    nt::NTSTATUS status;
  } cases[] = {
      {"\\DosDevices\\COM6", "\\Device\\Shared0", nt::STATUS_OBJECT_NAME_COLLISION},
      {"\\\\.\\com6", "\\Device\\Shared0", nt::STATUS_OBJECT_NAME_COLLISION},
      {"\\Device\\SHARED0", "\\Device\\BTSerial5", nt::STATUS_OBJECT_NAME_COLLISION},
      {"\\DosDevices\\COM7", "\\Device\\BTSerial7", nt::STATUS_OBJECT_NAME_NOT_FOUND},
      {"\\DosDevices\\COM8", "\\DosDevices\\COM6", nt::STATUS_OBJECT_NAME_NOT_FOUND},
      {"DosDevices\\COM7", "\\Device\\BTSerial5", nt::STATUS_OBJECT_NAME_INVALID},
      {"\\DosDevices\\COM7", "", nt::STATUS_OBJECT_NAME_INVALID},
  };
  for (const Case& c : cases)
    EXPECT_EQ(names.CreateSymbolicLink(c.link, c.target), c.status) << c.link << " -> " << c.target;
  nt::DeviceObject* found = nullptr;
  // The refused attempts on this name pointed at the other device, so a replaced link would show
  // here.
  ASSERT_EQ(names.Lookup("\\DosDevices\\COM6", found), nt::STATUS_SUCCESS);
  EXPECT_EQ(found, serial) << "a refused link changes nothing";

  EXPECT_EQ(names.DeleteSymbolicLink("\\DOSDEVICES\\com6"), nt::STATUS_SUCCESS);
  EXPECT_EQ(names.DeleteSymbolicLink("\\DosDevices\\COM6"), nt::STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(names.DeleteSymbolicLink("\\Device\\BTSerial5"), nt::STATUS_OBJECT_NAME_NOT_FOUND)
      << "a device is no link";
  // The device stays reachable by its own name after its link is gone and after the refused
  // attempt to delete it as a link.
  EXPECT_EQ(names.Lookup("\\Device\\BTSerial5", found), nt::STATUS_SUCCESS);
  EXPECT_EQ(names.Lookup("\\DosDevices\\COM6", found), nt::STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ObjectNameSpaceTest, AnExclusiveDeviceOpensOnceUntilItsHandleIsClosed) {
  ASSERT_EQ(names.CreateSymbolicLink("\\DosDevices\\COM6", "\\Device\\BTSerial5"), nt::STATUS_SUCCESS);
  std::shared_ptr<nt::FileObject> first;
  ASSERT_EQ(names.Open("\\\\.\\COM6", first), nt::STATUS_SUCCESS);
  EXPECT_EQ(&first->Device(), serial);
  EXPECT_EQ(serial->OpenHandles(), 1u);
  std::shared_ptr<nt::FileObject> second;
  // Exclusiveness belongs to the device and not to the name, so changing the prefix or going round
  // the link doesn't help.
  EXPECT_EQ(names.Open("\\DosDevices\\COM6", second), nt::STATUS_ACCESS_DENIED);
  EXPECT_EQ(names.Open("\\Device\\BTSerial5", second), nt::STATUS_ACCESS_DENIED) << "by its own name too";
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(serial->OpenHandles(), 1u);
  // Clean-up and close both run while the count is still 1; it falls to 0 only afterwards. The
  // pointer is kept, so the address compared below stays that of this file object.
  names.Close(*first);
  EXPECT_EQ(serial->OpenHandles(), 0u);
  EXPECT_EQ(names.Open("\\\\.\\COM6", second), nt::STATUS_SUCCESS);
  // The driver saw one create per successful open, the handle counting while it ran, and the
  // clean-up before the close, each carrying the handle's file object.
  EXPECT_EQ(requests, (std::vector<Seen>{{nt::IRP_MJ_CREATE, serial, 1, first.get()},
                                         {nt::IRP_MJ_CLEANUP, serial, 1, first.get()},
                                         {nt::IRP_MJ_CLOSE, serial, 1, first.get()},
                                         {nt::IRP_MJ_CREATE, serial, 1, second.get()}}));
  EXPECT_NE(first->Id(), second->Id());
}

TEST_F(ObjectNameSpaceTest, ASharedDeviceCountsEveryHandle) {
  std::shared_ptr<nt::FileObject> one, two;
  ASSERT_EQ(names.Open("\\Device\\Shared0", one), nt::STATUS_SUCCESS);
  ASSERT_EQ(names.Open("\\Device\\Shared0", two), nt::STATUS_SUCCESS);
  EXPECT_NE(one, two);
  EXPECT_EQ(shared->OpenHandles(), 2u);
  names.Close(*one);
  names.Close(*one);  // one close too many is ignored, and leaves the other handle counted
  EXPECT_EQ(shared->OpenHandles(), 1u);
  names.Close(*two);
  EXPECT_EQ(shared->OpenHandles(), 0u);
  // Two opens give one request each and two closes give two each: 2 + 4 = 6. The surplus close
  // therefore sent the driver nothing.
  EXPECT_EQ(requests.size(), 6u) << "two creates, two clean-ups, two closes";
}

TEST_F(ObjectNameSpaceTest, AFailedOrUnfinishedCreateLeavesNoHandle) {
  // A pending create counts as success by its severity, so testing severity alone would hand out a
  // file for an open that hasn't finished. It has to come back as a failure.
  struct Case {
    nt::NTSTATUS create;
    nt::NTSTATUS open;
  } cases[] = {
      {nt::STATUS_DEVICE_NOT_CONNECTED, nt::STATUS_DEVICE_NOT_CONNECTED},
      {nt::STATUS_PENDING, nt::STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    createStatus = c.create;
    std::shared_ptr<nt::FileObject> file;
    EXPECT_EQ(names.Open("\\Device\\BTSerial5", file), c.open);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(serial->OpenHandles(), 0u);
  }
  createStatus = nt::STATUS_SUCCESS;
  std::shared_ptr<nt::FileObject> file;
  // The device is exclusive, so a handle left over from either failure would turn this into
  // ACCESS_DENIED.
  EXPECT_EQ(names.Open("\\Device\\BTSerial5", file), nt::STATUS_SUCCESS) << "nothing was left held";
}

TEST_F(ObjectNameSpaceTest, AnOpenUnderWayHoldsTheDeviceAgainstASecondOpenAndDeletion) {
  // Both start as success, so the checks at the end fail if the hook never ran.
  nt::NTSTATUS secondOpen = nt::STATUS_SUCCESS, deletion = nt::STATUS_SUCCESS;
  bool nested = false;
  onCreate = [&] {
    // Only the first create goes further. If the nested open did reach the driver, the hook would
    // otherwise call itself without end.
    if (std::exchange(nested, true)) return;
    std::shared_ptr<nt::FileObject> file;
    // Runs inside the outer Open, so a non-recursive lock held across the driver's create would
    // hang here.
    secondOpen = names.Open("\\Device\\BTSerial5", file);
    deletion = driver.DeleteDevice(*serial);
  };
  std::shared_ptr<nt::FileObject> file;
  ASSERT_EQ(names.Open("\\Device\\BTSerial5", file), nt::STATUS_SUCCESS);
  EXPECT_EQ(secondOpen, nt::STATUS_ACCESS_DENIED);
  EXPECT_EQ(deletion, nt::STATUS_DEVICE_BUSY);
  EXPECT_EQ(&file->Device(), serial);
}

}  // namespace
