// The SDP client of one stack against a hand-driven remote SDP server: the peer of the L2CAP
// fixture accepts the channel the client asks for, reads each request PDU the client writes and
// answers with response PDUs built by the test. Results and final notifications are recorded.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stack/sdp/sdp.h"
#include "stack/sdp/sdp_client.h"
#include "tests/stack/l2cap/l2cap_peer_fixture.h"

// ---- big-endian fields and data elements, as a remote server writes them ----
inline Packet Be16(u16 v) { return Packet{static_cast<u8>(v >> 8), static_cast<u8>(v)}; }
inline Packet Be32(u32 v) { return Cat({Be16(static_cast<u16>(v >> 16)), Be16(static_cast<u16>(v))}); }
// A sequence around `content`, with the smallest length field that holds it.
inline Packet Des(const Packet& content) {
  if (content.size() <= 0xFF) return Joined({0x35, static_cast<u8>(content.size())}, content);
  return Joined({0x36, static_cast<u8>(content.size() >> 8), static_cast<u8>(content.size())}, content);
}
inline Packet Uint8(u8 v) { return Packet{0x08, v}; }
inline Packet Uint16(u16 v) { return Joined({0x09}, Be16(v)); }
inline Packet Uuid16(u16 v) { return Joined({0x19}, Be16(v)); }
inline Packet Text(const std::string& s) {
  return Joined({0x25, static_cast<u8>(s.size())}, Packet(s.begin(), s.end()));
}
// An attribute id and its value.
inline Packet Attr(u16 id, const Packet& value) { return Cat({Uint16(id), value}); }

// A continuation state: its length octet and octets.
inline Packet Continuation(const Packet& state = {}) { return Joined({static_cast<u8>(state.size())}, state); }
// A response PDU: id, transaction id, parameter length, parameters.
inline Packet Pdu(u8 id, u16 tid, const Packet& parameters) {
  return Cat({Packet{id}, Be16(tid), Be16(static_cast<u16>(parameters.size())), parameters});
}
inline Packet SearchResponse(u16 tid, const std::vector<u32>& handles, const Packet& continuation = Continuation()) {
  Packet listed;
  for (u32 h : handles) listed = Cat({listed, Be32(h)});
  const u16 count = static_cast<u16>(handles.size());
  return Pdu(kSdpServiceSearchResponse, tid, Cat({Be16(count), Be16(count), listed, continuation}));
}
// ServiceAttributeResponse or ServiceSearchAttributeResponse carrying `octets` of list.
inline Packet AttributeResponse(u8 id, u16 tid, const Packet& octets, const Packet& continuation = Continuation()) {
  return Pdu(id, tid, Cat({Be16(static_cast<u16>(octets.size())), octets, continuation}));
}

// What a result callback saw, copied out of the description.
struct SeenService {
  BD_ADDR address;
  u8 serviceClass[16];
  u16 psm;
  u32 protocol;
  u8 channel;
  u16 dataPsm;
  u16 controlPsm;
  u16 notificationPsm;
  bool hasName;
  std::string name, description, provider;
};

class SdpClientTest : public L2capPeerTest {
 protected:
  static constexpr u16 kRemoteCid = 0x0040;

  void SetUp() override {
    L2capPeerTest::SetUp();
    current_ = this;
  }
  void TearDown() override {
    current_ = nullptr;
    L2capPeerTest::TearDown();
  }

  void SetMode(u8 mode) {
    ASSERT_TRUE(InStack([&] { return SdpSetClientMode(mode); }));
  }

  // Starts a query of kDevice1 (uuid null: any service).
  void Ask(const u8* uuid = nullptr, bool askName = false) {
    InStack([&] { SDPAsk4Service(&kDevice1, uuid, askName, OnResult, OnFinal); });
    Pump();
  }

  // The client's Connection Request for PSM 1, which the peer has not answered yet.
  StackRequest TakeConnectRequest() {
    const std::vector<Signal> s = TakeSignals(kLink1);
    if (s.size() != 1 || s[0].code != kL2ConnectionRequest || s[0].data.size() != 4) {
      ADD_FAILURE() << "no Connection Request; " << ::testing::PrintToString(s);
      return {0, 0};
    }
    EXPECT_EQ(ReadLE16(&s[0].data[0]), kSdpPsm);
    return {ReadLE16(&s[0].data[2]), s[0].identifier};
  }

  // The peer accepts the client's channel and both sides configure it; the client then sends
  // its first request. Returns the channel's lcid.
  u16 AcceptChannel(const StackRequest& request, u16 dcid = kRemoteCid) {
    Configure(kLink1, PeerAccepts(kLink1, request, dcid), dcid);
    lcid_ = request.lcid;
    dcid_ = dcid;
    return request.lcid;
  }
  u16 OpenQuery(const u8* uuid = nullptr) {
    Ask(uuid);
    return AcceptChannel(TakeConnectRequest());
  }

  // The request PDUs the client wrote on its channel since the last call.
  std::vector<Packet> TakeRequests() {
    std::vector<Packet> pdus;
    for (const AclOut& p : TakeDataPackets(kLink1)) {
      EXPECT_EQ(ReadLE16(&p.data[2]), dcid_) << "a request on another channel";
      pdus.emplace_back(p.data.begin() + 4, p.data.end());
    }
    return pdus;
  }
  // The one request in flight; its transaction id in `tid`.
  Packet TakeRequest(u16* tid = nullptr) {
    const std::vector<Packet> pdus = TakeRequests();
    if (pdus.size() != 1) {
      ADD_FAILURE() << "expected one request, saw " << pdus.size();
      return {};
    }
    if (tid != nullptr) *tid = static_cast<u16>(pdus[0][1] << 8 | pdus[0][2]);
    return pdus[0];
  }

  void Respond(const Packet& pdu) { SendFrame(kLink1, lcid_, pdu); }

  // The client closes its channel: the peer answers its Disconnection Request. False when the
  // client did not ask to close.
  bool PeerConfirmsClose() {
    const std::vector<Signal> s = TakeSignals(kLink1);
    if (s.size() != 1 || s[0].code != kL2DisconnectionRequest) return false;
    EXPECT_EQ(s[0].data, Le({dcid_, lcid_}));
    SendSignal(kLink1, kL2DisconnectionResponse, s[0].identifier, Le({dcid_, lcid_}));
    return true;
  }

  // Hands `payload` to the client as a PDU received on `lcid`, past L2CAP's own checks.
  bool DeliverDirectly(u16 lcid, const Packet& payload) {
    const bool claimed = InStack([&] {
      TStackBuffer* buffer = TlAllocBuf(static_cast<unsigned>(20 + payload.size()), 20,
                                        static_cast<unsigned>(payload.size()));
      if (!payload.empty()) std::memcpy(TlBufData(buffer), payload.data(), payload.size());
      const bool owned = SDPClientIncomingPacket(lcid, static_cast<u16>(payload.size()), buffer);
      TlFreeBuf(buffer);
      return owned;
    });
    Pump();
    return claimed;
  }

  std::vector<SeenService> results;
  struct Final {
    u16 reason;
  };
  std::vector<Final> finals;
  u16 lcid_ = 0;
  u16 dcid_ = kRemoteCid;

 private:
  static std::string Copy(const char* s) { return s != nullptr ? std::string(s) : std::string(); }
  static void OnResult(const TServiceDescription* d) {
    SeenService seen{};
    seen.address = d->bdAddr;
    std::memcpy(seen.serviceClass, d->serviceClass, 16);
    seen.psm = d->psm;
    seen.protocol = d->protocol;
    seen.channel = d->channel;
    seen.dataPsm = d->dataPsm;
    seen.controlPsm = d->controlPsm;
    seen.notificationPsm = d->notificationPsm;
    seen.hasName = d->serviceName != nullptr;
    seen.name = Copy(d->serviceName);
    seen.description = Copy(d->serviceDescription);
    seen.provider = Copy(d->providerName);
    EXPECT_EQ(d->marker, 1u);
    current_->results.push_back(seen);
  }
  static void OnFinal(const TServiceDescription* d, u16 reason) {
    EXPECT_EQ(d->marker, 1u);
    current_->finals.push_back({reason});
  }
  static inline SdpClientTest* current_ = nullptr;
};
