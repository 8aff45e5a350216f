// The driver on the emulated radio, in this process: it loads from its store, brings the
// controller up with the store's settings and creates its port devices; two drivers pair with a
// PIN (the remote one answering with its server PIN), each keeps the link key in its own store
// under the link's key path, and the next connection uses the stored key.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/serial_driver.h"
#include "platform/host/address_text.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/lower_port_map.h"
#include "platform/nt/object_name_space.h"
#include "stack/core/address_helpers.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_events.h"
#include "stack/l2cap/l2cap.h"
#include "tests/btvirt/btvirt_stack.h"
#include "tests/driver/driver_on_emulator.h"
#include "tests/driver/driver_store_setup.h"
#include "tests/support/btvirt_dispatcher_test.h"
#include "tests/support/btvirt_emulator.h"
#include "tests/support/l2cap_recorder.h"

namespace {

using namespace std::chrono_literals;
using driver_test::AnsweringMonitor;
using driver_test::DriverOnEmulator;
using driver_test::Eventually;
using driver_test::Key;
using driver_test::kBound;
using driver_test::kService;

constexpr char kServerPin[] = "4711";
constexpr u16 kPsm = 0x1001;

class DriverOnEmulatorTest : public BtvirtDispatcherTest {};

TEST_F(DriverOnEmulatorTest, LoadsBringsTheControllerUpAndCreatesItsDevices) {
  DriverOnEmulator quenby(dispatcher);
  driver_test::WriteServiceString(*quenby.store, "LocalName", "Quenby under test");
  quenby.Load();

  const BD_ADDR address = quenby.Address();
  ASSERT_TRUE(MiIsBD_ADDRvalid(&address)) << "the controller's address was never read";
  EXPECT_NE(quenby.Report().find("controller " + host::AddressText(address)), std::string::npos) << quenby.Report();
  nt::DeviceObject* device = nullptr;
  EXPECT_EQ(quenby.names.Lookup("\\\\.\\COM5", device), nt::STATUS_SUCCESS);
  EXPECT_EQ(quenby.names.Lookup("\\\\.\\COM99", device), nt::STATUS_SUCCESS);
  std::string port;
  EXPECT_EQ(quenby.store->GetString(Key("\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM"), "\\Device\\BTSerial4", port),
            registry::Status::Success);
  EXPECT_EQ(port, "COM5");

  // The name from the store reached the controller: another device reads it.
  BtvirtStack other(dispatcher, "Other");
  ASSERT_EQ(other.Connect(), "");
  ASSERT_TRUE(other.WaitReady());
  other.Enter([&] { HCI_Remote_Name_Request(&address, 0x01, 0x00, 0); });
  ASSERT_TRUE(other.notifier.WaitUntil([&] { return !other.names.empty(); }, kBound));
  const auto name = other.NameOf(address);
  ASSERT_TRUE(name.has_value() && name->name.has_value());
  EXPECT_EQ(*name->name, "Quenby under test");

  quenby.driver->DriverObject().Unload();
  EXPECT_FALSE(quenby.driver->Host().RadioOpen());
  EXPECT_FALSE(quenby.driver->Host().Started());
  EXPECT_EQ(quenby.names.Lookup("\\\\.\\COM5", device), nt::STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(quenby.store->GetString(Key("\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM"), "\\Device\\BTSerial4", port),
            registry::Status::NotFound);
}

// With no port open the radio closes (the stack stops and the port is released); the next port
// open opens it again and the stack comes up anew on the controller.
// The line's mapping may say how long the radio settles after its line is prepared: an
// emulator needs none of the driver's own two seconds (here made a minute, which no test waits).
TEST_F(DriverOnEmulatorTest, TheLinesMappingSetsHowLongTheRadioSettles) {
  DriverOnEmulator one(dispatcher);
  one.environment->radioTimings.settle = std::chrono::minutes(1);
  registry::KeyPath mapping;
  ASSERT_EQ(registry::ParseNtPath(std::string(nt::kLowerPortsKey) + "\\COM3", mapping), registry::Status::Success);
  ASSERT_EQ(one.store->SetDword(mapping, nt::kLowerPortSettleTimeValue, 0), registry::Status::Success);
  std::future<void> loading = std::async(std::launch::async, [&] { one.Load(); });
  ASSERT_EQ(loading.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the radio waited out its own settle";
  loading.get();
  EXPECT_TRUE(one.driver->Loaded()) << one.Report();
}

TEST_F(DriverOnEmulatorTest, TheRadioClosesWithoutOpenPortsAndTheNextOpenReopensIt) {
  DriverOnEmulator quenby(dispatcher);
  quenby.Load();
  driver::SerialDriver& serialDriver = *quenby.driver;
  ASSERT_EQ(serialDriver.NumOpenComs(), 0);

  serialDriver.OnDeviceClose();
  EXPECT_FALSE(serialDriver.Host().RadioOpen());
  EXPECT_FALSE(serialDriver.Host().Started());

  ASSERT_EQ(serialDriver.OnDeviceOpen(), nt::STATUS_SUCCESS) << quenby.Report();
  EXPECT_TRUE(serialDriver.Host().RadioOpen());
  const BD_ADDR address = quenby.Address();
  EXPECT_TRUE(MiIsBD_ADDRvalid(&address)) << "the controller did not come up again";
  serialDriver.DriverObject().Unload();
}

// The radio's line breaks (the emulator goes away): the failure is reported and the radio
// closed, so that the next port open finds it closed and opens it again.
TEST_F(DriverOnEmulatorTest, ALostLineIsReportedAndClosesTheRadioForTheNextOpen) {
  DriverOnEmulator quenby(dispatcher);
  quenby.Load();
  driver::SerialDriver& serialDriver = *quenby.driver;

  emulator.Stop();
  ASSERT_TRUE(Eventually([&] { return !serialDriver.Host().RadioOpen(); })) << quenby.Report();
  EXPECT_NE(quenby.Report().find("on the radio's line " + BtvirtEmulator::Endpoint() + " failed"), std::string::npos)
      << quenby.Report();

  ASSERT_EQ(emulator.Start(), "");
  ASSERT_EQ(serialDriver.OnDeviceOpen(), nt::STATUS_SUCCESS) << quenby.Report();
  const BD_ADDR address = quenby.Address();
  EXPECT_TRUE(MiIsBD_ADDRvalid(&address)) << "the controller did not come up again";
  serialDriver.DriverObject().Unload();
}

// A connects to B with authentication. A started the link, so its PIN question goes to its user
// (the monitor); B is asked by a device that connects to it and answers with its server PIN.
// Each driver stores the new key under <service>\Security\<own address>\<other address>. The
// next authenticated connection takes A's key from its store: nobody is asked for a PIN again.
TEST_F(DriverOnEmulatorTest, TwoDriversPairWithAPinAndTheStoredKeyServesTheNextConnection) {
  DriverOnEmulator a(dispatcher), b(dispatcher);
  driver_test::WriteServiceString(*b.store, "PIN", kServerPin);
  a.Load();
  b.Load();
  AnsweringMonitor userOfA(a.driver->Host(), kServerPin);
  AnsweringMonitor userOfB(b.driver->Host(), "never used");
  a.driver->Host().SetMonitorQuestions(&userOfA);
  b.driver->Host().SetMonitorQuestions(&userOfB);
  L2capRecorder channelsOfA(a.driver->Host().Instance());
  ASSERT_TRUE(a.driver->Host().Enter([&] { return channelsOfA.Register(kPsm); }));
  const BD_ADDR addressA = a.Address();
  const BD_ADDR addressB = b.Address();

  const auto connectAuthenticated = [&] {
    a.driver->Host().Enter(
        [&] { L2CA_ConnectReq(kPsm, &addressB, 0, 0x01, 0, 0, 1, /*authentication=*/true, false, false); });
  };
  const auto linkGone = [&](DriverOnEmulator& side, const BD_ADDR& peer) {
    return Eventually([&] { return side.driver->Host().Enter([&] { return BD_ADDR2OpenLink(&peer) == nullptr; }); });
  };

  connectAuthenticated();
  ASSERT_TRUE(Eventually([&] { return a.StoredKey(addressB).size() == 16 && b.StoredKey(addressA).size() == 16; }))
      << "A:\n" << a.Report() << "B:\n" << b.Report();
  EXPECT_EQ(a.StoredKey(addressB), b.StoredKey(addressA));
  EXPECT_EQ(userOfA.pinQuestions.load(), 1);
  EXPECT_EQ(userOfB.pinQuestions.load(), 0) << "B should have answered with its server PIN";

  // B has no open server port for the PSM, so it refuses the channel once the link is
  // authenticated; A then takes the link down.
  const auto refusals = [&] { return a.driver->Host().Enter([&] { return channelsOfA.noCon.size(); }); };
  const auto dropLink = [&] {
    a.driver->Host().Enter([&] {
      if (const TLinks* link = BD_ADDR2OpenLink(&addressB)) HCI_Disconnect(link->handle, 0x13);
    });
    ASSERT_TRUE(linkGone(a, addressB));
    ASSERT_TRUE(linkGone(b, addressA));
  };
  ASSERT_TRUE(Eventually([&] { return refusals() == 1; }));
  const int refusedByB = a.driver->Host().Enter([&] { return channelsOfA.noCon[0].reason; });
  dropLink();

  connectAuthenticated();
  ASSERT_TRUE(Eventually([&] { return refusals() == 2; }));
  EXPECT_EQ(a.driver->Host().Enter([&] { return channelsOfA.noCon[1].reason; }), refusedByB)
      << "the second connection did not get as far as B's refusal";
  EXPECT_EQ(userOfA.pinQuestions.load(), 1) << "A was asked for a PIN again";
  EXPECT_EQ(userOfB.pinQuestions.load(), 0);

  // Without the stored key, A's user is asked again: the key did come from the store.
  dropLink();
  const std::string keyPath =
      kService + "\\Security\\" + host::AddressText(addressA) + "\\" + host::AddressText(addressB);
  ASSERT_EQ(a.store->DeleteValue(Key(keyPath), "LinkKey"), registry::Status::Success);
  connectAuthenticated();
  ASSERT_TRUE(Eventually([&] { return refusals() == 3; }));
  EXPECT_EQ(userOfA.pinQuestions.load(), 2);

  for (DriverOnEmulator* side : {&a, &b}) {
    EXPECT_EQ(side->Report().find(kServerPin), std::string::npos) << "a PIN reached the report";
    side->driver->DriverObject().Unload();
  }
  a.driver->Host().SetMonitorQuestions(nullptr);
  b.driver->Host().SetMonitorQuestions(nullptr);
}

}  // namespace
