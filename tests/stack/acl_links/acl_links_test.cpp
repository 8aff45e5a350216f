// The ACL link table: records from wish to teardown, the activity and baseband-down reports,
// the lookups, and the controller buffer accounting that paces ACL writes.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "stack/core/address_helpers.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_events.h"
#include "stack/stack_instance.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_host.h"
#include "tests/support/started_stack.h"

namespace {

BD_ADDR Peer(u8 n) { return BD_ADDR{{n, 0x22, 0x33, 0x44, 0x55, 0x66}}; }

class AclLinks : public StartedStackTest {
 protected:
  // A link in state open, as Connection Complete leaves it.
  void Open(const BD_ADDR& a, u16 handle, bool initiator = true) {
    InStack([&] {
      ASSERT_TRUE(AddConDevice(&a, initiator, false, kRoleMaster));
      SetConDeviceChannelNumber(&a, handle, kLinkTypeAcl, 0);
    });
  }
  int Free() { return InStack([] { return L2TellFreeACLBuffers(); }); }
  u16 InUse(u16 handle) {
    return InStack([&] {
      const TLinks* link = CH2OpenLink(handle);
      return link != nullptr ? link->buffersInUse : u16{0xEEEE};
    });
  }
};

TEST_F(AclLinks, AtMostEightLinks) {
  InStack([] {
    for (u8 n = 0; n < kMaxAclLinks; ++n) {
      const BD_ADDR a = Peer(n);
      EXPECT_TRUE(AddConDevice(&a, true, false, kRoleMaster));
    }
    const BD_ADDR ninth = Peer(8);
    EXPECT_FALSE(AddConDevice(&ninth, true, false, kRoleMaster));
    EXPECT_FALSE(SetACL_WantedLinkMode(&ninth, true, true));
    SetLinkRole(&ninth, kRoleSlave);
    EXPECT_EQ(BD_ADDR2OpenLink(&ninth), nullptr);
    EXPECT_EQ(Acl().AnzahlOpenLinks, kMaxAclLinks);
    // An address already known still gets its answer with a full table.
    const BD_ADDR known = Peer(3);
    EXPECT_TRUE(AddConDevice(&known, false, true, kRoleSlave));
  });
}

TEST_F(AclLinks, RecordLifeOfALinkWeCreate) {
  const BD_ADDR a = Peer(1);
  InStack([&] {
    EXPECT_EQ(GetACL_LinkState(&a), LinkWanted);  // unknown reads as wanted
    ASSERT_TRUE(SetACL_WantedLinkMode(&a, false, true));
    EXPECT_EQ(GetACL_LinkState(&a), LinkWanted);
    EXPECT_EQ(NbrOfOpenACL(), 0);

    // Sending the Create Connection: the wanted record becomes connecting, keeping its wishes.
    EXPECT_TRUE(AddConDevice(&a, false, true, kRoleSlave));
    const TLinks* link = BD_ADDR2OpenLink(&a);
    EXPECT_EQ(link->state, LinkConnecting);
    EXPECT_TRUE(link->initiator);        // left as the wish made it
    EXPECT_EQ(link->role, kRoleMaster);  // likewise
    EXPECT_TRUE(link->roleSwitchAllowed);
    EXPECT_EQ(link->handle, kNoHandle);
    EXPECT_EQ(NbrOfOpenACL(), 1);

    SetConDeviceChannelNumber(&a, 0x0042, kLinkTypeAcl, 1);
    EXPECT_TRUE(ACL_LinkIsOpen(0x0042));
    EXPECT_EQ(BD_ADDR2CH(&a), 0x0042);
    EXPECT_EQ(MiBD_ADDRcmp(CH2BD_ADDR(0x0042), &a), 0);
    EXPECT_TRUE(CH2OpenLink(0x0042)->authenticated);  // it came up encrypted
    EXPECT_TRUE(IsInitiator(&a));
    EXPECT_TRUE(RoleSwitchAllowedForACLLink(0x0042));

    // Wishes only ever grow while the record lives.
    ASSERT_TRUE(SetACL_WantedLinkMode(&a, true, false));
    EXPECT_TRUE(WantEncryptionForACLLink(0x0042));
    EXPECT_TRUE(WantAuthenticationForACLLink(0x0042));

    SetACL_LinkState(0x0042, LinkDisconnecting);
    EXPECT_FALSE(ACL_LinkIsOpen(0x0042));
    EXPECT_EQ(NbrOfOpenACL(), 1);
  });
}

TEST_F(AclLinks, NeutralAnswersWithoutARecord) {
  const BD_ADDR a = Peer(1);
  InStack([&] {
    EXPECT_EQ(CH2OpenLink(0x0042), nullptr);
    EXPECT_EQ(CH2BD_ADDR(0x0042), nullptr);
    EXPECT_EQ(BD_ADDR2CH(&a), kNoHandle);
    EXPECT_FALSE(ACL_LinkIsOpen(0x0042));
    EXPECT_FALSE(WantAuthenticationForACLLink(0x0042));
    EXPECT_FALSE(IsInitiator(&a));
    EXPECT_EQ(GetLinkRole(0x0042), kRoleMaster);
    EXPECT_EQ(GetLastLCID4CH(0x0042), 0);
    EXPECT_EQ(L2DecrementACLBuffers(0x0042), 0);
    SetACL_LinkState(0x0042, LinkOpen);
    SetConDeviceChannelNumber(&a, 0x0042, kLinkTypeAcl, 0);
    EXPECT_EQ(Acl().AnzahlOpenLinks, 0);

    // A record still waiting for its handle is not found by the "no handle" value.
    ASSERT_TRUE(AddConDevice(&a, true, false, kRoleMaster));
    EXPECT_EQ(CH2OpenLink(kNoHandle), nullptr);
  });
}

TEST_F(AclLinks, RoleIsSetOnlyForARecordedDevice) {
  const BD_ADDR a = Peer(1);
  InStack([&] {
    EXPECT_FALSE(SetLinkRole(&a, kRoleSlave));
    EXPECT_EQ(Acl().AnzahlOpenLinks, 0) << "no record for a device we have no link with";
    ASSERT_TRUE(AddConDevice(&a, true, false, kRoleMaster));
    SetConDeviceChannelNumber(&a, 0x0042, kLinkTypeAcl, 0);
    EXPECT_TRUE(SetLinkRole(&a, kRoleSlave));
    EXPECT_EQ(GetLinkRole(0x0042), kRoleSlave);
  });
}

TEST_F(AclLinks, PerLinkMarks) {
  Open(Peer(1), 0x0042);
  InStack([] {
    SetL2ConnectionDelayed(0x0042, true);
    EXPECT_TRUE(ConDeviceL2ConnectionDelayed(0x0042));
    ConDeviceEncryptionChanged(0x0042, 1);
    EXPECT_EQ(CH2OpenLink(0x0042)->encryption, 1);
    ConDeviceAuthenticationChanged(0x0042, true);
    EXPECT_TRUE(CH2OpenLink(0x0042)->authenticated);
    SetLastLCID4CH(0x0042, 0x0041);
    EXPECT_EQ(GetLastLCID4CH(0x0042), 0x0041);
  });
}

// The baseband is reported down when the last link counting as open goes, and only then.
TEST_F(AclLinks, BasebandDownWhenTheLastOpenLinkGoes) {
  const BD_ADDR wanted = Peer(1);
  Open(Peer(2), 0x0042);
  InStack([&] { ASSERT_TRUE(SetACL_WantedLinkMode(&wanted, true, false)); });
  monitor.activity.clear();
  const int before = host.basebandDownCalls;  // the start-up's resets reported it already

  InStack([&] { DelConDevice(&wanted); });
  EXPECT_EQ(host.basebandDownCalls, before);
  EXPECT_TRUE(monitor.activity.empty());

  InStack([] { ClearOneConDevice(0x0042); });
  EXPECT_EQ(host.basebandDownCalls, before + 1);
  EXPECT_EQ(monitor.activity, std::vector<bool>{false});
  InStack([] { EXPECT_EQ(Acl().AnzahlOpenLinks, 0); });

  InStack([] { ClearOneConDevice(0x0042); });  // already gone: nothing more
  EXPECT_EQ(host.basebandDownCalls, before + 1);
}

TEST_F(AclLinks, RemovingMovesLaterRecordsUp) {
  Open(Peer(1), 0x0041);
  Open(Peer(2), 0x0042);
  Open(Peer(3), 0x0043);
  const int before = host.basebandDownCalls;
  InStack([] {
    ClearOneConDevice(0x0042);
    ASSERT_EQ(Acl().AnzahlOpenLinks, 2);
    EXPECT_EQ(Acl().OpenLinks[0].handle, 0x0041);
    EXPECT_EQ(Acl().OpenLinks[1].handle, 0x0043);
    DellAllConDevices();
    EXPECT_EQ(Acl().AnzahlOpenLinks, 0);
  });
  EXPECT_EQ(host.basebandDownCalls, before + 1);
}

TEST_F(AclLinks, ActivityWhenALinkIsAddedOrCompleted) {
  monitor.activity.clear();
  Open(Peer(1), 0x0041);
  EXPECT_EQ(monitor.activity, (std::vector<bool>{true, true}));
}

// ---- controller buffers ----

TEST_F(AclLinks, DecrementTakesOneBufferAndNeverGoesBelowZero) {
  Open(Peer(1), 0x0042);
  InStack([] {
    L2SetBMBuffer(2, 192);
    EXPECT_EQ(TellACLBufferSize(), 192);
    EXPECT_EQ(L2DecrementACLBuffers(0x0042), 1);
    EXPECT_EQ(L2DecrementACLBuffers(0x0042), 0);
    EXPECT_EQ(L2DecrementACLBuffers(0x0042), 0);
    EXPECT_EQ(L2TellFreeACLBuffers(), 0);
  });
  EXPECT_EQ(InUse(0x0042), 2);
}

struct IncrementCase {
  const char* name;
  u16 total;
  int sent;          // packets written on the link before the completion
  u16 completed;     // Number Of Completed Packets for the link
  int expectedFree;
  u16 expectedInUse;
  bool sizeReadAgain = false;  // the controller's buffer size is read again before the completion
};

// Completions give buffers back: never more than the link holds, never above the total, and a
// huge count does not wrap.
TEST_F(AclLinks, IncrementGivesBuffersBackWithinBounds) {
  const IncrementCase cases[] = {
      {"exact", 4, 3, 2, 3, 1},
      {"all", 4, 3, 3, 4, 0},
      {"more than in use", 4, 1, 3, 4, 0},
      {"huge count", 4, 2, 0xFFFF, 4, 0},
      {"total above signed 16 bits", 0xFFFF, 2, 0x9000, 32767, 0},
      {"size read again while in use", 4, 2, 2, 4, 0, true},
  };
  for (const IncrementCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(Peer(1), 0x0042);
    InStack([&] {
      L2SetBMBuffer(c.total, 192);
      EXPECT_GE(L2TellFreeACLBuffers(), 0);
      for (int i = 0; i < c.sent; ++i) L2DecrementACLBuffers(0x0042);
      if (c.sizeReadAgain) L2SetBMBuffer(c.total, 192);
      L2IncrementACLBuffers(0x0042, c.completed);
      EXPECT_EQ(L2TellFreeACLBuffers(), c.expectedFree);
      EXPECT_EQ(CH2OpenLink(0x0042)->buffersInUse, c.expectedInUse);
      DellAllConDevices();
    });
  }
}

TEST_F(AclLinks, CompletionsForAnUnknownHandleAreIgnored) {
  Open(Peer(1), 0x0042);
  InStack([] {
    L2SetBMBuffer(4, 192);
    L2DecrementACLBuffers(0x0042);
    L2IncrementACLBuffers(0x0099, 1);
    EXPECT_EQ(L2TellFreeACLBuffers(), 3);
  });
}

TEST_F(AclLinks, ResetEbmBuffersForgetsTheLinksCount) {
  Open(Peer(1), 0x0042);
  InStack([] {
    L2SetBMBuffer(4, 192);
    L2DecrementACLBuffers(0x0042);
    L2ResetEBMBuffers(0x0042);
  });
  EXPECT_EQ(InUse(0x0042), 0);
}

struct RemovalCase {
  const char* name;
  void (*remove)();
  int expectedFree;
};

// However a link goes (disconnection, failed link, controller reset), the buffers its packets
// held come back: a reset during traffic must not leave the free count lowered for good.
TEST_F(AclLinks, RemovedLinksGiveTheirBuffersBack) {
  const RemovalCase cases[] = {
      {"disconnection", [] { ClearOneConDevice(0x0042); }, 3},
      {"link removed by address",
       [] {
         const BD_ADDR a = Peer(1);
         DelConDevice(&a);
       },
       3},
      {"all links removed", [] { DellAllConDevices(); }, 4},
      {"controller reset", [] { HCI_Reset(); }, 4},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open(Peer(1), 0x0042);
    Open(Peer(2), 0x0043);
    InStack([] {
      L2SetBMBuffer(4, 192);
      L2DecrementACLBuffers(0x0042);
      L2DecrementACLBuffers(0x0042);
      L2DecrementACLBuffers(0x0043);
    });
    ASSERT_EQ(Free(), 1);
    InStack(c.remove);
    EXPECT_EQ(Free(), c.expectedFree);
    InStack([] { DellAllConDevices(); });
    EXPECT_EQ(Free(), 4);
    controller.Serve();  // answers the reset of the last case
  }
}

// Buffers coming back from none restart the writer that held an ACL packet; a reset in the
// middle of traffic thus never leaves the reset command stuck behind a held packet.
TEST_F(AclLinks, BuffersComingBackRestartTheHeldWriter) {
  Open(Peer(1), 0x0042);
  auto sendPacket = [&] {
    InStack([] {
      TStackBuffer* buffer = TlAllocBuf(kStartL2capFragment + 2 + 1, kStartL2capFragment, 2);
      ASSERT_NE(buffer, nullptr);
      std::memcpy(TlBufData(buffer), "\x01\x02", 2);
      HCI_DataPacket(buffer, 0x0042, kAclFlagsFirst, 0);
    });
  };
  InStack([] { L2SetBMBuffer(1, 192); });
  sendPacket();
  EXPECT_EQ(controller.TakePackets().size(), 1u);
  EXPECT_EQ(Free(), 0);
  sendPacket();
  EXPECT_TRUE(controller.TakePackets().empty()) << "written without a free controller buffer";

  InStack([] { L2IncrementACLBuffers(0x0042, 1); });
  EXPECT_EQ(controller.TakePackets().size(), 1u);
  EXPECT_EQ(Free(), 0);

  sendPacket();
  EXPECT_TRUE(controller.TakePackets().empty());
  InStack([] { HCI_Reset(); });
  const std::vector<Packet> sent = controller.TakePackets();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][0], kIndicatorAcl);
  EXPECT_EQ(OpcodeOf(sent[1]), kOpReset);
}

}  // namespace
