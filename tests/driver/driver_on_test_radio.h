// What the driver's tests on a radio of the test's own (socket_radio.h, peer_radio.h) share: a
// store of the test's own, the dispatcher running, and a driver made on that store with the
// test's timings, its report kept line by line.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/serial_driver.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/notifier.h"
#include "platform/nt/object_name_space.h"
#include "platform/nt/system_clock.h"
#include "tests/registry/temp_store.h"

namespace driver_test {

class DriverOnTestRadioTest : public registry_test::TempStoreTest {
 protected:
  void SetUp() override {
    TempStoreTest::SetUp();
    if (HasFatalFailure()) return;
    dispatcher.Start();
  }
  void TearDown() override {
    serialDriver.reset();
    dispatcher.Stop();
  }

  // The driver on the store as the test wrote it; not loaded yet.
  void MakeDriver(const driver::RadioTimings& timings) {
    serialDriver = std::make_unique<driver::SerialDriver>(driver::DriverEnvironment{
        dispatcher, *store_, names, nt::DefaultClock(), timings,
        [this](const std::string& line) { reports.Record([&] { lines.push_back(line); }); }});
  }
  std::string Reports() {
    return reports.Read([&] {
      std::string all;
      for (const std::string& line : lines) all += line + "\n";
      return all;
    });
  }

  nt::Dispatcher dispatcher;
  nt::ObjectNameSpace names;
  nt::Notifier reports;
  std::vector<std::string> lines;
  std::unique_ptr<driver::SerialDriver> serialDriver;
};

}  // namespace driver_test
