// A started stack for unit tests: the simple controller has answered its start-up, and the
// monitoring callbacks record what the control channel would see. Layer tests derive their
// fixtures from StartedStackTest.
#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "stack/hci/hci_events.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_host.h"

// What the monitoring callbacks saw.
struct MonitorLog {
  std::vector<Packet> forwarded;  // each forwarded event, from its indicator on
  std::vector<bool> activity;
  struct Failure {
    u16 opcode;
    BD_ADDR address;
    u8 status;
    bool operator==(const Failure& o) const {
      return opcode == o.opcode && status == o.status && std::memcmp(address.octet, o.address.octet, 6) == 0;
    }
  };
  std::vector<Failure> failures;
};

// Registers callbacks that write into `log` (inside the stack of `host`).
void RecordMonitoringInto(FakeHost& host, MonitorLog* log);

class StartedStackTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Shuts the stack down and checks that it gave back every allocation.
  void TearDown() override;

  template <class F>
  auto InStack(F&& f) {
    return host.Enter(std::forward<F>(f));
  }

  FakeHost host;
  FakeController controller{host};
  MonitorLog monitor;
};
