// The lower transport on its own: a FakeHost whose serial port the test drives, the reader's
// receivers replaced by a recorder, and the controller buffer count set by hand. The rest of
// the stack is not started.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "stack/hci/acl_links.h"
#include "stack/hci/lower_transport.h"
#include "tests/support/fake_controller.h"

inline Packet Concat(std::initializer_list<Packet> parts) {
  Packet all;
  for (const Packet& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class TransportHost : public FakeHost {
 public:
  struct Received {
    Packet octets;  // the buffer's data, indicator first
    u16 start;      // the buffer's header room
  };
  std::vector<Received> received;

  static TransportHost& Current() { return static_cast<TransportHost&>(FakeHost::Current()); }
  static void Record(TStackBuffer* buffer) {
    const u8* data = TlBufData(buffer);
    Current().received.push_back({Packet(data, data + buffer->length), buffer->start});
    TlFreeBuf(buffer);  // the receiver owns what it is given
  }
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The frame's table, so that StackError reaches the host; no BT_Startup.
    host.instance.frame.table = host.Table();
    host.instance.frame.SysFuncs = &host.instance.frame.table;
    SetFreeBuffers(4);
    host.Enter([] {
      ResetLTL();
      const TLtPacketSinks sinks{TransportHost::Record, TransportHost::Record};
      LtSetPacketSinks(&sinks);
      StartLTL();
    });
  }

  void TearDown() override {
    host.Enter([] { ShutdownLTL(); });
    EXPECT_EQ(host.LiveAllocations(), 0u) << "the transport left memory behind";
    EXPECT_EQ(host.protocolViolations, 0) << "a second read or write was started while one was outstanding";
  }

  TLowerTransportState& Lt() { return host.instance.lt; }
  TAclLinkState& Acl() { return host.instance.acl; }
  void SetFreeBuffers(s16 count) { Acl().BM_BufferCount = count; }

  // A link record, so that a completed ACL packet takes one of the controller's buffers.
  TLinks& AddOpenLink(u16 handle) {
    TLinks& link = Acl().OpenLinks[Acl().AnzahlOpenLinks++];
    link = TLinks{};
    link.handle = handle;
    link.address = InvalidBD_ADDR;
    link.state = LinkOpen;
    return link;
  }

  std::vector<Packet> ReceivedPackets() const {
    std::vector<Packet> packets;
    for (const auto& r : host.received) packets.push_back(r.octets);
    return packets;
  }

  TransportHost host;
};
