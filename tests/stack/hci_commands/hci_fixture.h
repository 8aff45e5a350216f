// A started stack whose controller start-up has been answered, with the monitoring callbacks
// recorded: the ground on which the command and queue tests submit commands and look at the
// octets the controller receives.
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "stack/hci/acl_links.h"
#include "stack/hci/hci_command_queue.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_events.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_host.h"
#include "tests/support/started_stack.h"

inline const BD_ADDR kPeer{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
inline const BD_ADDR kOtherPeer{{0x21, 0x32, 0x43, 0x54, 0x65, 0x76}};

class HciFixture : public StartedStackTest {
 protected:
  // Answers the command the controller is working on, which releases the queue.
  void Complete(u16 opcode) { controller.Send(FakeController::CommandComplete(opcode, {kStatusSuccess})); }
  void StatusOk(u16 opcode) { controller.Send(FakeController::CommandStatus(opcode, kStatusSuccess)); }
};

// Concatenates octet strings: Cat({Addr(kPeer), Bytes({1, 2})}).
inline Packet Cat(std::initializer_list<Packet> parts) {
  Packet out;
  for (const Packet& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Packet Addr(const BD_ADDR& a) { return Packet(a.octet, a.octet + 6); }
