// A driver host without a radio, on a fresh registry store, with fake port devices and a fake
// monitor: enough to put the stack's questions to the host services and see their answers, what
// they ask the monitor, what reaches the ports and what lands in the store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "driver/host/driver_host.h"
#include "platform/host/address_text.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/system_clock.h"
#include "tests/platform/test_wait.h"
#include "tests/registry/temp_store.h"

namespace driver_test {

inline const std::string kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Quenby";
// The same key relative to the machine hive, for reading the store directly.
inline const std::string kServiceKeyInMachine = "System\\CurrentControlSet\\Services\\Quenby";

// BD_ADDR keeps the least significant octet first: these read 00-11-22-33-44-55 and
// 66-77-88-99-AA-BB.
inline constexpr BD_ADDR kLocal{{0x55, 0x44, 0x33, 0x22, 0x11, 0x00}};
inline constexpr BD_ADDR kRemote{{0xBB, 0xAA, 0x99, 0x88, 0x77, 0x66}};
inline constexpr BD_ADDR kOther{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};

// The stack's view of the host: its questions and callbacks, asked the way the stack asks them.
class TestDriverHost : public driver::DriverHost {
 public:
  using DriverHost::DriverHost;
  using DriverHost::HsAcceptCon;
  using DriverHost::HsAskAuthenticateLink;
  using DriverHost::HsConCompleted;
  using DriverHost::HsConFailed;
  using DriverHost::HsDisconnection;
  using DriverHost::HsGetLineStatus;
  using DriverHost::HsGetRPS;
  using DriverHost::HsInvalidateLinkKey;
  using DriverHost::HsLinkKeyNotification;
  using DriverHost::HsProvideLinkKey;
  using DriverHost::HsProvidePIN;
  using DriverHost::HsReadAvailable;
  using DriverHost::HsRFCOMMCommandAcknowledged;
  using DriverHost::HsSetMSC;
  using DriverHost::HsSetRLS;
  using DriverHost::HsSetRPN;
  using DriverHost::HsWantEncryptionForServerPorts;
  using DriverHost::HsWriteDone;
  using DriverHost::TimeStamp;
};

// A port device that records every event it is handed, one line each.
class FakePort : public driver::HostPort {
 public:
  explicit FakePort(u8 identity) : identity_(identity) {}

  u16 servesPsm = 0;  // 0: not an open server port
  bool connecting = false;
  BD_ADDR connectingTo = InvalidBD_ADDR;
  bool open = true;
  u8 modemControl = 0;
  std::vector<std::string> events;

  u8 ComUnitNumber() const override { return identity_; }
  bool AcceptsConnectionsOn(u16 psm) const override { return servesPsm != 0 && servesPsm == psm; }
  bool IsConnectingTo(const BD_ADDR& address) const override {
    return connecting && host::SameAddress(address, connectingTo);
  }
  bool IsOpen() const override { return open; }

  void ModemStatusChanged(u8 status) override { Record("ModemStatusChanged", status); }
  u8 GetBtModemControl() override {
    Record("GetBtModemControl");
    return modemControl;
  }
  void SetRLS(u8 lineStatus) override { Record("SetRLS", lineStatus); }
  void GetRPS(TRPS*) override { Record("GetRPS"); }
  void ConCompleted() override { Record("ConCompleted"); }
  void ConFailed(int reason) override { Record("ConFailed", reason); }
  void Disconnection(int reason, const BD_ADDR*) override { Record("Disconnection", reason); }
  void BtWriteCompleted() override { Record("BtWriteCompleted"); }
  void BtRFCOMMCommandAcknowledged() override { Record("BtRFCOMMCommandAcknowledged"); }
  void BtReadAvailable(const u8* data, u16 length) override {
    Record("BtReadAvailable", length > 0 ? data[0] : -1);
  }
  void RadioLost() override { Record("RadioLost"); }
  void InvalidateSDPRecords() override { Record("InvalidateSDPRecords"); }

 private:
  void Record(const char* what) { events.emplace_back(what); }
  void Record(const char* what, int argument) { events.push_back(std::string(what) + " " + std::to_string(argument)); }

  u8 identity_;
};

class FakePorts : public driver::PortDirectory {
 public:
  std::vector<driver::HostPort*> ports;
  bool started = true;
  std::vector<driver::HostPort*> Ports() override { return ports; }
  bool Started() const override { return started; }
};

class FakeMonitor : public driver::MonitorQuestions {
 public:
  struct Question {
    std::string kind;
    BD_ADDR address;
    u16 psm;
    bool operator==(const Question& o) const {
      return kind == o.kind && host::SameAddress(address, o.address) && psm == o.psm;
    }
  };
  std::vector<Question> questions;
  void AskPin(const BD_ADDR& address) override { questions.push_back({"PIN", address, 0}); }
  void AskAuthorization(const BD_ADDR& address, u16 psm) override {
    questions.push_back({"authorization", address, psm});
  }
};

inline void PrintTo(const FakeMonitor::Question& q, std::ostream* out) {
  *out << q.kind << " " << host::AddressText(q.address) << " psm " << q.psm;
}

class DriverHostTest : public registry_test::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The driver's service key is there before the driver runs.
    ASSERT_EQ(store_->CreateKey(Machine(kServiceKeyInMachine)), registry::Status::Success);
    dispatcher.Start();
    host = std::make_unique<TestDriverHost>(dispatcher, *store_, kServiceKey, clock);
    host->SetPortDirectory(&ports);
    host->SetMonitorQuestions(&monitor);
  }
  void TearDown() override {
    ports.ports.clear();  // a test's own ports are gone by now
    host.reset();
  }

  // Runs `f` inside the stack, as the stack's own entries do.
  template <class F>
  auto Inside(F&& f) {
    return host->Enter(std::forward<F>(f));
  }
  void SetLocalAddress(const BD_ADDR& address) {
    Inside([&] { host->Instance().hci.LocalBdAddr = address; });
  }
  // Waits until the registry thread has performed everything queued so far: requests are
  // performed in order, so a read queued now completes after all of them.
  void FinishRegistryWork() {
    testwait::Notifier done;
    bool finished = false;
    ASSERT_TRUE(host->Registry()->QueryValueBinary(kServiceKey, "none",
                                                   [&](nt::NTSTATUS, std::span<const std::uint8_t>) {
                                                     done.Record([&] { finished = true; });
                                                   }));
    ASSERT_TRUE(done.WaitUntil([&] { return finished; }));
  }

  nt::ManualClock clock;
  nt::Dispatcher dispatcher;  // outlives the host
  FakePorts ports;
  FakeMonitor monitor;
  std::unique_ptr<TestDriverHost> host;
};

}  // namespace driver_test
