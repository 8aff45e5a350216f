// One stack on the fake controller with ACL links from fake remote devices, and a fake peer
// on them: it sends signalling commands and data frames as ACL packets, and takes the ACL
// packets the stack writes apart into frames and signalling commands, so that tests can
// assert every code, identifier, result and option. The higher layer is an L2capRecorder
// registered for kPsm.
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "stack/core/stack_frame.h"
#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_signalling.h"
#include "tests/support/fake_controller.h"
#include "tests/support/l2cap_recorder.h"
#include "tests/support/started_stack.h"

inline constexpr u16 kPsm = 0x1001;
inline constexpr u16 kLink1 = 0x0011;
inline constexpr u16 kLink2 = 0x0012;
inline constexpr u16 kControllerAclSize = 339;
inline const BD_ADDR kDevice1 = Address({0x01, 0x22, 0x33, 0x44, 0x55, 0x66});
inline const BD_ADDR kDevice2 = Address({0x02, 0x22, 0x33, 0x44, 0x55, 0x66});

// 16-bit fields, little-endian, one after the other.
inline Packet Le(std::initializer_list<u16> fields) {
  Packet p(fields.size() * 2);
  std::size_t at = 0;
  for (u16 f : fields) {
    p[at++] = static_cast<u8>(f & 0xFF);
    p[at++] = static_cast<u8>(f >> 8);
  }
  return p;
}

// The parts joined, built at their final size (see Joined).
inline Packet Cat(std::initializer_list<Packet> parts) {
  std::size_t size = 0;
  for (const Packet& part : parts) size += part.size();
  Packet p(size);
  auto at = p.begin();
  for (const Packet& part : parts) at = std::copy(part.begin(), part.end(), at);
  return p;
}

// A configuration option stating an MTU.
inline Packet MtuOption(u16 mtu) { return Cat({Packet{kL2OptionMtu, 2}, Le({mtu})}); }
// The data of the stack's Configuration Request to the peer's channel `dcid`: flags 0 and the
// channel's receive MTU.
inline Packet StackConfigData(u16 dcid, u16 receiveMtu = kL2DefaultMtu) {
  return Cat({Le({dcid, 0}), MtuOption(receiveMtu)});
}

// One signalling command: code, identifier, data.
struct Signal {
  u8 code;
  u8 identifier;
  Packet data;
  bool operator==(const Signal& o) const { return code == o.code && identifier == o.identifier && data == o.data; }
};
inline void PrintTo(const Signal& s, std::ostream* os) {
  *os << "{code " << int{s.code} << ", id " << int{s.identifier} << ", data " << Hex(s.data) << "}";
}

// An ACL packet the stack wrote: its link, whether it starts a frame, its data.
struct AclOut {
  u16 handle;
  bool start;
  Packet data;
};

// A request of the stack seen by the peer: the stack's channel and the request's identifier.
struct StackRequest {
  u16 lcid;
  u8 identifier;
};

class L2capPeerTest : public StartedStackTest {
 protected:
  void SetUp() override {
    controller.aclLength = aclSize;
    StartedStackTest::SetUp();
    ASSERT_TRUE(InStack([&] { return user.Register(kPsm); }));
    ConnectDevice(kDevice1, kLink1);
  }

  // The controller's ACL buffer size, for fixtures that want another one.
  u16 aclSize = kControllerAclSize;

  // ---- the controller's side ----

  // Answers every command as the simple controller does and keeps every ACL packet, giving the
  // controller buffer back at once, until the stack is quiet.
  void Pump() {
    for (int round = 0; round < 1000; ++round) {
      const std::vector<Packet> packets = controller.TakePackets();
      if (packets.empty()) return;
      for (const Packet& p : packets) {
        if (p[0] == kIndicatorCommand) {
          hciCommands_.push_back(p);
          for (const Packet& answer : controller.StandardAnswer(p)) controller.Send(answer);
          continue;
        }
        const u16 handleField = ReadLE16(&p[1]);
        const u16 handle = handleField & kAclHandleMask;
        fromStack_.push_back({handle, (handleField & 0x2000) != 0, Packet(p.begin() + 5, p.end())});
        controller.Send(FakeController::Event(kEvNumberOfCompletedPackets,
                                              {1, static_cast<u8>(handle & 0xFF), static_cast<u8>(handle >> 8), 1, 0}));
      }
    }
    ADD_FAILURE() << "the stack never went quiet";
  }

  // A remote device makes a link to us: the stack accepts it and the link comes up.
  void ConnectDevice(const BD_ADDR& address, u16 handle) {
    const Packet cod{0x00, 0x01, 0x00};
    controller.Send(FakeController::Event(
        kEvConnectionRequest, Cat({Packet(address.octet, address.octet + 6), cod, Packet{kLinkTypeAcl}})));
    Pump();
    controller.Send(FakeController::Event(
        kEvConnectionComplete, Cat({Packet{kStatusSuccess}, Le({handle}), Packet(address.octet, address.octet + 6),
                                    Packet{kLinkTypeAcl, 0x00}})));
    Pump();
    hciCommands_.clear();
  }

  void LoseLink(u16 handle, u8 reason) {
    controller.Send(FakeController::Event(kEvDisconnectionComplete, Cat({Packet{kStatusSuccess}, Le({handle}), Packet{reason}})));
    Pump();
  }

  void AdvanceMs(u32 ms) {
    host.AdvanceMs(ms);
    Pump();
  }

  // The parameters of every HCI command with `opcode` the stack wrote since the last call.
  std::vector<Packet> TakeHciCommands(u16 opcode) {
    std::vector<Packet> taken;
    for (const Packet& c : hciCommands_) {
      if (OpcodeOf(c) == opcode) taken.emplace_back(c.begin() + 4, c.end());
    }
    hciCommands_.clear();
    return taken;
  }

  // ---- the peer sends ----

  // One ACL packet; `start` sets the boundary flags of a first packet, else of a continuation.
  void SendAcl(u16 handle, bool start, const Packet& data) {
    controller.Send(FakeController::Acl(static_cast<u16>(handle | (start ? 0x2000 : 0x1000)), data));
    Pump();
  }
  // A whole frame for channel `cid` in one packet.
  void SendFrame(u16 handle, u16 cid, const Packet& payload) {
    SendAcl(handle, true, Cat({Le({static_cast<u16>(payload.size()), cid}), payload}));
  }
  void SendSignal(u16 handle, u8 code, u8 identifier, const Packet& data) {
    SendFrame(handle, kL2SignallingChannel,
              Cat({Packet{code, identifier}, Le({static_cast<u16>(data.size())}), data}));
  }

  // ---- what the stack sent ----

  // The signalling commands the stack sent on `handle` since the last call (packets on other
  // links stay).
  std::vector<Signal> TakeSignals(u16 handle = kLink1) {
    std::vector<Signal> signals;
    for (const AclOut& p : TakeAcl(handle, true)) {
      const u16 length = ReadLE16(&p.data[0]);
      EXPECT_EQ(length + 4u, p.data.size()) << "signalling frames fit one packet";
      std::size_t at = 4;
      while (at + 4 <= p.data.size()) {
        const u16 dataLength = ReadLE16(&p.data[at + 2]);
        if (at + 4 + dataLength > p.data.size()) {
          ADD_FAILURE() << "a command runs past its frame";
          break;
        }
        signals.push_back({p.data[at], p.data[at + 1],
                           Packet(p.data.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                  p.data.begin() + static_cast<std::ptrdiff_t>(at + 4 + dataLength))});
        at += 4 + dataLength;
      }
    }
    return signals;
  }
  // The data packets (everything not on the signalling channel) sent on `handle`.
  std::vector<AclOut> TakeDataPackets(u16 handle = kLink1) { return TakeAcl(handle, false); }
  // Every ACL packet sent on `handle`, as written.
  std::vector<AclOut> TakeAllAcl(u16 handle = kLink1) {
    std::vector<AclOut> all = TakeAcl(handle, true);
    for (AclOut& p : TakeAcl(handle, false)) all.push_back(std::move(p));
    return all;
  }

  // ---- channel set-ups ----

  // The peer asks for a channel from its `scid`; the stack must accept it and send its
  // Configuration Request. Returns that request.
  StackRequest PeerConnects(u16 handle, u16 scid, u8 identifier = 0x21) {
    SendSignal(handle, kL2ConnectionRequest, identifier, Le({kPsm, scid}));
    const std::vector<Signal> s = TakeSignals(handle);
    if (s.size() != 2 || s[0].code != kL2ConnectionResponse || s[1].code != kL2ConfigurationRequest) {
      ADD_FAILURE() << "no Connection Response and Configuration Request; " << ::testing::PrintToString(s);
      return {0, 0};
    }
    const u16 lcid = ReadLE16(&s[0].data[0]);
    EXPECT_EQ(s[0], (Signal{kL2ConnectionResponse, identifier, Le({lcid, scid, kConnectSuccess, 0})}));
    EXPECT_EQ(s[1].data, StackConfigData(scid));
    return {lcid, s[1].identifier};
  }

  // Both configurations: the peer's request (with `options`) is accepted without options, and
  // the peer accepts the stack's request `stackConfig`.
  void Configure(u16 handle, const StackRequest& stackConfig, u16 rcid, const Packet& options = {}) {
    SendSignal(handle, kL2ConfigurationRequest, 0x31, Cat({Le({stackConfig.lcid, 0}), options}));
    EXPECT_EQ(TakeSignals(handle),
              (std::vector<Signal>{{kL2ConfigurationResponse, 0x31, Le({rcid, 0, kConfigSuccess})}}));
    SendSignal(handle, kL2ConfigurationResponse, stackConfig.identifier, Le({stackConfig.lcid, 0, kConfigSuccess}));
  }

  // A channel the peer opens from `scid`, configured; returns its lcid.
  u16 OpenIncoming(u16 handle, u16 scid, const Packet& options = {}) {
    const std::size_t before = user.established.size();
    const StackRequest config = PeerConnects(handle, scid);
    Configure(handle, config, scid, options);
    EXPECT_EQ(user.established.size(), before + 1) << "the channel did not open";
    return config.lcid;
  }

  // The stack asks `address` (link `handle`) for a channel; returns its Connection Request.
  StackRequest StackConnects(const BD_ADDR& address, u16 handle) {
    InStack([&] { L2CA_ConnectReq(kPsm, &address, 0, 1, 0, 0, 1, false, false, false); });
    Pump();
    const std::vector<Signal> s = TakeSignals(handle);
    if (s.size() != 1 || s[0].code != kL2ConnectionRequest) {
      ADD_FAILURE() << "no Connection Request; " << ::testing::PrintToString(s);
      return {0, 0};
    }
    const u16 lcid = ReadLE16(&s[0].data[2]);
    EXPECT_EQ(s[0].data, Le({kPsm, lcid}));
    return {lcid, s[0].identifier};
  }

  // The peer accepts the stack's Connection Request with its channel `dcid`; returns the
  // stack's Configuration Request that follows.
  StackRequest PeerAccepts(u16 handle, const StackRequest& request, u16 dcid) {
    SendSignal(handle, kL2ConnectionResponse, request.identifier, Le({dcid, request.lcid, kConnectSuccess, 0}));
    const std::vector<Signal> s = TakeSignals(handle);
    if (s.size() != 1 || s[0].code != kL2ConfigurationRequest) {
      ADD_FAILURE() << "no Configuration Request; " << ::testing::PrintToString(s);
      return {0, 0};
    }
    EXPECT_EQ(s[0].data, StackConfigData(dcid));
    return {request.lcid, s[0].identifier};
  }

  // A channel the stack opens to the peer's `dcid`, configured; returns its lcid.
  u16 OpenOutgoing(const BD_ADDR& address, u16 handle, u16 dcid) {
    const std::size_t before = user.established.size();
    const StackRequest config = PeerAccepts(handle, StackConnects(address, handle), dcid);
    Configure(handle, config, dcid);
    EXPECT_EQ(user.established.size(), before + 1) << "the channel did not open";
    return config.lcid;
  }

  // The peer closes the channel; the stack must answer.
  void PeerDisconnects(u16 handle, u16 lcid, u16 rcid, u8 identifier = 0x41) {
    SendSignal(handle, kL2DisconnectionRequest, identifier, Le({lcid, rcid}));
    EXPECT_EQ(TakeSignals(handle), (std::vector<Signal>{{kL2DisconnectionResponse, identifier, Le({lcid, rcid})}}));
  }

  // ---- the stack's state ----
  bool ChannelExists(u16 lcid) {
    return InStack([&] { return FindCID(lcid) != nullptr; });
  }
  int LastError() {
    return InStack([] { return MiGetLastError(); });
  }
  // Writes `payload` on the channel and lets the controller take it; false when refused.
  bool Write(u16 lcid, const Packet& payload, u8 tag = 0) {
    const bool written = InStack([&] {
      TStackBuffer* buffer = PayloadBuffer(payload, tag);
      if (L2CA_WriteData(lcid, buffer)) return true;
      TlFreeBuf(buffer);
      return false;
    });
    Pump();
    return written;
  }

  L2capRecorder user{host.instance};

 private:
  std::vector<AclOut> TakeAcl(u16 handle, bool signalling) {
    std::vector<AclOut> taken, kept;
    for (AclOut& p : fromStack_) {
      const bool isSignalling = p.start && p.data.size() >= 4 && ReadLE16(&p.data[2]) == kL2SignallingChannel;
      (p.handle == handle && isSignalling == signalling ? taken : kept).push_back(std::move(p));
    }
    fromStack_ = std::move(kept);
    return taken;
  }

  std::vector<Packet> hciCommands_;
  std::vector<AclOut> fromStack_;
};
