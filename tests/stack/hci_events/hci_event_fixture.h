// A started stack whose start-up the simple controller has answered, with monitoring callbacks
// that record what the control channel would see, and helpers to hand events to the stack and
// to bring links up.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stack/core/address_helpers.h"
#include "stack/core/stack_buffer.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_command_queue.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/hci_events.h"
#include "stack/l2cap/l2cap.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_host.h"
#include "tests/support/started_stack.h"

inline bool SameAddress(const BD_ADDR& a, const BD_ADDR& b) { return std::memcmp(a.octet, b.octet, 6) == 0; }

inline Packet WithAddress(Packet before, const BD_ADDR& address, const Packet& after = {}) {
  before.insert(before.end(), address.octet, address.octet + 6);
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

inline Packet ConnectionCompleteParameters(u8 status, u16 handle, const BD_ADDR& address, u8 linkType = kLinkTypeAcl,
                                           u8 encryption = 0) {
  return WithAddress({status, static_cast<u8>(handle & 0xFF), static_cast<u8>(handle >> 8)}, address,
                     {linkType, encryption});
}

class HciEventsFixture : public StartedStackTest {
 protected:
  const BD_ADDR peer = Address({0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  const BD_ADDR otherPeer = Address({0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6});

  // Hands `raw` (indicator, code, declared length, content) to the event interpretation in a
  // buffer laid out as the lower transport lays it out, whatever the declared length says. The
  // allocation ends exactly where the event does, so AddressSanitizer sees any read past it.
  void Inject(const Packet& raw) {
    host.Enter([&] {
      TStackBuffer* buffer = TlAllocBuf(kStartReceivedEvent + static_cast<unsigned>(raw.size()), kStartReceivedEvent,
                                        static_cast<unsigned>(raw.size()));
      ASSERT_NE(buffer, nullptr);
      std::memcpy(TlBufData(buffer), raw.data(), raw.size());
      InterpretHCIEvent(buffer);
    });
  }
  void InjectEvent(u8 code, const Packet& parameters) { Inject(FakeController::Event(code, parameters)); }
  void InjectCommandComplete(u16 opcode, const Packet& returnParameters) {
    Inject(FakeController::CommandComplete(opcode, returnParameters));
  }
  void InjectCommandStatus(u16 opcode, u8 status) { Inject(FakeController::CommandStatus(opcode, status)); }

  TLinks LinkOf(const BD_ADDR& address) {
    return InStack([&] {
      const TLinks* link = BD_ADDR2OpenLink(&address);
      return link != nullptr ? *link : TLinks{};
    });
  }
  int LinkState(const BD_ADDR& address) { return InStack([&] { return GetACL_LinkState(&address); }); }
  int FreeAclBuffers() { return InStack([] { return L2TellFreeACLBuffers(); }); }

  // The stack asks for a link; the controller accepts the command. Returns nothing of the link
  // yet: Connection Complete comes from the test.
  void RequestLink(const BD_ADDR& address, u8 allowRoleSwitch = 1) {
    InStack([&] { HCI_Create_Connection_3(&address, 0xCC18, 1, 0, 0, allowRoleSwitch, false); });
    controller.Serve();
  }

  // A link the remote device made.
  void OpenIncomingLink(const BD_ADDR& address, u16 handle) {
    InjectEvent(kEvConnectionComplete, ConnectionCompleteParameters(kStatusSuccess, handle, address));
    controller.Serve();
  }

  // A link the stack made, with the link policy step answered by the simple controller.
  void OpenOutgoingLink(const BD_ADDR& address, u16 handle) {
    RequestLink(address);
    InjectEvent(kEvConnectionComplete, ConnectionCompleteParameters(kStatusSuccess, handle, address));
    controller.Serve();
  }
};
