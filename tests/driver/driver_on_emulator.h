// What the driver's tests on the emulated radio share: a driver with a store of its own whose
// radio is a controller of this test process's emulator, the lines it reports, and a wait.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/serial_driver.h"
#include "platform/host/address_text.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/object_name_space.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_events.h"
#include "tests/driver/driver_store_setup.h"
#include "tests/registry/temp_store.h"
#include "tests/support/btvirt_emulator.h"

namespace driver_test {

using namespace std::chrono_literals;

inline constexpr auto kBound = std::chrono::seconds(10);  // keeps a broken driver from hanging a test

// Waits until `condition` holds, checking every few milliseconds, at most `bound`.
template <class Condition>
inline bool Eventually(Condition condition, std::chrono::milliseconds bound = kBound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The user behind the monitor: answers every PIN question with its PIN, from outside the stack.
class AnsweringMonitor : public driver::MonitorQuestions {
 public:
  AnsweringMonitor(driver::DriverHost& host, std::string pin) : host_(host), pin_(std::move(pin)) {}
  void AskPin(const BD_ADDR& address) override {
    ++pinQuestions;
    host_.Dispatcher().Post([this, address] {
      host_.Enter([&] { HCI_PIN_Code_Request_Reply(&address, pin_.c_str()); });
    });
  }
  void AskAuthorization(const BD_ADDR& /*address*/, u16 /*psm*/) override { ++authorizationQuestions; }

  std::atomic<int> pinQuestions{0};
  std::atomic<int> authorizationQuestions{0};

 private:
  driver::DriverHost& host_;
  std::string pin_;
};

// One driver with a store of its own: the radio on the emulator, a server port COM5 (unless
// told otherwise) and the control port, and the lines it reports.
struct DriverOnEmulator {
  explicit DriverOnEmulator(nt::Dispatcher& dispatcher, bool withServerPort = true) {
    EXPECT_EQ(registry::Store::Open(folder.Path() / "store", store), registry::Status::Success);
    driver_test::MapLowerPort(*store, 3, BtvirtEmulator::Endpoint());
    if (withServerPort) driver_test::WriteSerialPortKey(*store, 4, 1);
    driver_test::WriteControlPortKey(*store);
    driver::RadioTimings quick;
    quick.settle = 20ms;
    environment = std::make_unique<driver::DriverEnvironment>(driver::DriverEnvironment{
        dispatcher, *store, names, nt::DefaultClock(), quick, [this](const std::string& line) {
          std::lock_guard<std::mutex> guard(reportMutex);
          report.push_back(line);
        }});
  }
  void Load() {
    driver = std::make_unique<driver::SerialDriver>(*environment);
    ASSERT_EQ(driver->DriverEntry(), nt::STATUS_SUCCESS) << Report();
  }
  BD_ADDR Address() {
    BD_ADDR address = InvalidBD_ADDR;
    driver->Host().Enter([&] { HcGetLocalBD_ADDR(&address); });
    return address;
  }
  std::string Report() {
    std::lock_guard<std::mutex> guard(reportMutex);
    std::string all;
    for (const std::string& line : report) all += line + "\n";
    return all;
  }
  // The link key this driver keeps for `remote`; empty when none.
  std::vector<std::uint8_t> StoredKey(const BD_ADDR& remote) {
    registry::Value value;
    const std::string path = kService + "\\Security\\" + host::AddressText(Address()) + "\\" + host::AddressText(remote);
    if (store->GetValue(Key(path), "LinkKey", value) != registry::Status::Success) return {};
    return value.data;
  }

  registry_test::TempFolder folder;
  std::unique_ptr<registry::Store> store;
  nt::ObjectNameSpace names;
  std::mutex reportMutex;
  std::vector<std::string> report;
  std::unique_ptr<driver::DriverEnvironment> environment;
  std::unique_ptr<driver::SerialDriver> driver;
};

}  // namespace driver_test
