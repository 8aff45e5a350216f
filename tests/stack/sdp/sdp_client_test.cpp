// The SDP client against a hand-driven remote server: the requests it writes byte for byte, the
// three procedures, continuation, the protocol descriptor lists it understands, how queries to
// one device share the way to it, and how it ends a query on a response it cannot trust.
#include <string>
#include <vector>

#include "stack/hci/hci_constants.h"
#include "tests/stack/sdp/sdp_client_fixture.h"

namespace {

const u8 kPrinterClass[16] = {0xCC, 0xE3, 0x05, 0x90, 0xEC, 0x87, 0x11, 0xD4,
                              0xA5, 0xA8, 0x00, 0xE0, 0x18, 0x90, 0x0A, 0xC1};

// ---- the first request of each procedure ----

struct FirstRequestCase {
  const char* name;
  u8 mode;
  const u8* uuid;
  Packet expected;  // with transaction id 1
};

class SdpClientFirstRequest : public SdpClientTest, public ::testing::WithParamInterface<FirstRequestCase> {};

TEST_P(SdpClientFirstRequest, IsWrittenByteForByte) {
  const FirstRequestCase& c = GetParam();
  SetMode(c.mode);
  OpenQuery(c.uuid);
  EXPECT_EQ(TakeRequest(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SdpClientFirstRequest,
    ::testing::Values(
        // Any service is searched for as L2CAP, which every record names.
        FirstRequestCase{"normal", kSdpModeNormal, nullptr,
                         Bytes({0x02, 0x00, 0x01, 0x00, 0x08, 0x35, 0x03, 0x19, 0x01, 0x00, 0x00, 0x40, 0x00})},
        FirstRequestCase{"short", kSdpModeSearchAttrShort, nullptr,
                         Bytes({0x06, 0x00, 0x01, 0x00, 0x0F, 0x35, 0x03, 0x19, 0x01, 0x00, 0x04, 0x00, 0x35, 0x05,
                                0x0A, 0x00, 0x01, 0x01, 0x05, 0x00})},
        FirstRequestCase{"long_with_class", kSdpModeSearchAttrLong, kPrinterClass,
                         Cat({Bytes({0x06, 0x00, 0x01, 0x00, 0x1D, 0x35, 0x11, 0x1C}), Packet(kPrinterClass, kPrinterClass + 16),
                              Bytes({0x04, 0x00, 0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x00})})}),
    [](const ::testing::TestParamInfo<FirstRequestCase>& info) { return std::string(info.param.name); });

TEST_F(SdpClientTest, ClientModeTakesOnlyTheThreeProcedures) {
  EXPECT_FALSE(InStack([] { return SdpSetClientMode(3); }));
  OpenQuery();
  EXPECT_EQ(TakeRequest()[0], kSdpServiceSearchAttributeRequest) << "the mode after reset is the short one";
}

// ---- one attribute at a time ----

// A remote server with three records; the client asks attribute by attribute.
TEST_F(SdpClientTest, NormalModeWorksRecordsFromLastHandleToFirst) {
  SetMode(kSdpModeNormal);
  OpenQuery();
  u16 tid = 0;
  TakeRequest(&tid);
  const std::vector<u32> handles{0x10000, 0x10001, 0x10002};
  Respond(SearchResponse(tid, handles));

  const u16 order[] = {0x0001, 0x0004, 0x0100, 0x0101, 0x0102};
  u16 lastTid = tid;
  for (int record = 2; record >= 0; --record) {
    for (u16 id : order) {
      const Packet request = TakeRequest(&tid);
      EXPECT_EQ(tid, lastTid + 1) << "every request takes the next transaction id";
      lastTid = tid;
      EXPECT_EQ(request, Cat({Packet{kSdpServiceAttributeRequest}, Be16(tid), Bytes({0x00, 0x0C}),
                              Be32(handles[record]), Bytes({0x04, 0x00, 0x35, 0x03, 0x09}), Be16(id), Bytes({0x00})}));
      Packet value;
      switch (id) {
        case 0x0001: value = Des(Uuid16(0x1101)); break;
        case 0x0004: value = Des(Cat({Des(Uuid16(0x0100)), Des(Cat({Uuid16(0x0003), Uint8(static_cast<u8>(record + 1))}))})); break;
        case 0x0100: value = Text("Port " + std::to_string(record)); break;
        case 0x0101: value = Text("Desc"); break;
        default: value = Text("Maker"); break;
      }
      Respond(AttributeResponse(kSdpServiceAttributeResponse, tid, Des(Attr(id, value))));
    }
  }
  ASSERT_TRUE(PeerConfirmsClose());
  ASSERT_EQ(results.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const int record = 2 - i;
    EXPECT_EQ(results[i].name, "Port " + std::to_string(record));
    EXPECT_EQ(results[i].channel, record + 1);
    EXPECT_EQ(results[i].protocol, kSdpProtocolRFCOMM);
    EXPECT_EQ(results[i].psm, 3);
    EXPECT_EQ(results[i].description, "Desc");
    EXPECT_EQ(results[i].provider, "Maker");
    EXPECT_EQ(results[i].serviceClass[2], 0x11);
    EXPECT_EQ(results[i].serviceClass[3], 0x01);
    EXPECT_EQ(std::memcmp(results[i].address.octet, kDevice1.octet, 6), 0);
  }
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].reason, 0);
}

TEST_F(SdpClientTest, NormalModeKeepsTheFirst64Handles) {
  SetMode(kSdpModeNormal);
  OpenQuery();
  u16 tid = 0;
  TakeRequest(&tid);
  std::vector<u32> handles;
  for (u32 i = 0; i < 70; ++i) handles.push_back(0x20000 + i);
  Respond(SearchResponse(tid, handles));
  // The last handle kept is examined first.
  const Packet request = TakeRequest();
  ASSERT_EQ(request.size(), 17u);
  EXPECT_EQ(Packet(request.begin() + 5, request.begin() + 9), Be32(0x20000 + 63));
}

TEST_F(SdpClientTest, SearchWithoutRecordsEndsTheQuery) {
  SetMode(kSdpModeNormal);
  OpenQuery();
  u16 tid = 0;
  TakeRequest(&tid);
  Respond(SearchResponse(tid, {}));
  ASSERT_TRUE(PeerConfirmsClose());
  EXPECT_TRUE(results.empty());
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].reason, 0);
}

TEST_F(SdpClientTest, OtherTransactionIdIsIgnoredAndErrorResponseEndsTheQuery) {
  OpenQuery();
  u16 tid = 0;
  TakeRequest(&tid);
  Respond(Pdu(kSdpErrorResponse, static_cast<u16>(tid + 1), Be16(kSdpErrorInvalidSyntax)));
  EXPECT_TRUE(TakeSignals(kLink1).empty()) << "an answer to no request of ours changes nothing";
  EXPECT_TRUE(finals.empty());
  Respond(Pdu(kSdpErrorResponse, tid, Be16(kSdpErrorInvalidSyntax)));
  ASSERT_TRUE(PeerConfirmsClose());
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].reason, 0);
}

// ---- search-attribute procedures and attribute lists ----

struct ListCase {
  const char* name;
  Packet list;  // one record's attribute list
  u32 protocol;
  u16 psm;
  u8 channel;       // protocol RFCOMM
  u16 dataPsm;      // protocol HCRP
  u16 controlPsm;
  u16 notificationPsm;
  const char* serviceName;  // null: none
};

class SdpClientAttributeList : public SdpClientTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(SdpClientAttributeList, IsReadIntoTheDescription) {
  const ListCase& c = GetParam();
  OpenQuery();
  u16 tid = 0;
  TakeRequest(&tid);
  Respond(AttributeResponse(kSdpServiceSearchAttributeResponse, tid, Des(c.list)));
  ASSERT_TRUE(PeerConfirmsClose());
  ASSERT_EQ(results.size(), 1u);
  const SeenService& s = results[0];
  EXPECT_EQ(s.protocol, c.protocol);
  EXPECT_EQ(s.psm, c.psm);
  if (c.protocol == kSdpProtocolRFCOMM) {
    EXPECT_EQ(s.channel, c.channel);
  }
  if (c.protocol == kSdpProtocolHCRP) {
    EXPECT_EQ(s.dataPsm, c.dataPsm);
  }
  EXPECT_EQ(s.controlPsm, c.controlPsm);
  EXPECT_EQ(s.notificationPsm, c.notificationPsm);
  EXPECT_EQ(s.hasName, c.serviceName != nullptr);
  if (c.serviceName != nullptr) {
    EXPECT_EQ(s.name, c.serviceName);
  }
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].reason, 0);
}

const Packet kL2capDescriptor = Des(Uuid16(0x0100));

INSTANTIATE_TEST_SUITE_P(
    Lists, SdpClientAttributeList,
    ::testing::Values(
        ListCase{"rfcomm_without_psm",
                 Des(Attr(0x0004, Des(Cat({kL2capDescriptor, Des(Cat({Uuid16(0x0003), Uint8(5)}))})))),
                 kSdpProtocolRFCOMM, 3, 5, 0, 0, 0, nullptr},
        // The HCRP channels run on the L2CAP PSM named before them.
        ListCase{"hcrp_control_and_data",
                 Des(Attr(0x0004, Des(Cat({Des(Cat({Uuid16(0x0100), Uint16(0x1001)})), Des(Uuid16(0x0012)),
                                           Des(Cat({Uuid16(0x0100), Uint16(0x1003)})), Des(Uuid16(0x0014))})))),
                 kSdpProtocolHCRP, 0x1003, 0, 0x1003, 0x1001, 0, nullptr},
        ListCase{"hcrp_notification_bare_uuids",
                 Des(Attr(0x0004, Des(Cat({Uuid16(0x0100), Uint16(0x1005), Uuid16(0x0016)})))),
                 kSdpProtocolHCRP, 0x1005, 0, 0, 0, 0x1005, nullptr},
        // A descriptor whose length runs past the list stops the walk where it is.
        ListCase{"descriptor_past_its_list",
                 Des(Cat({Attr(0x0004, Des(Cat({Des(Cat({Uuid16(0x0100), Uint16(0x1001)})),
                                                Bytes({0x35, 0x09, 0x19, 0x00, 0x03})}))),
                          Attr(0x0100, Text("After"))})),
                 kSdpProtocolNone, 0x1001, 0, 0, 0, 0, "After"},
        // A text that claims more octets than its list holds is not read; the pairs before it are.
        ListCase{"text_longer_than_its_list",
                 Des(Cat({Attr(0x0004, Des(Cat({kL2capDescriptor, Des(Cat({Uuid16(0x0003), Uint8(7)}))}))),
                          Attr(0x0100, Bytes({0x25, 0x40, 'a', 'b'}))})),
                 kSdpProtocolRFCOMM, 3, 7, 0, 0, 0, nullptr},
        // An id that is not an unsigned integer ends the list.
        ListCase{"id_not_an_integer",
                 Des(Cat({Uuid16(0x0100), Text("Lost"), Attr(0x0100, Text("Lost too"))})),
                 kSdpProtocolNone, 0, 0, 0, 0, 0, nullptr},
        // The RFCOMM layer refuses a server channel outside 1-30; it is reported as the server said.
        ListCase{"channel_out_of_range_kept",
                 Des(Cat({Attr(0x0004, Des(Cat({kL2capDescriptor, Des(Cat({Uuid16(0x0003), Uint8(200)}))}))),
                          Attr(0x0100, Text("Name"))})),
                 kSdpProtocolRFCOMM, 3, 200, 0, 0, 0, "Name"}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST_F(SdpClientTest, SearchAttributeResponseGivesOneResultPerRecord) {
  OpenQuery();
  u16 tid = 0;
  TakeRequest(&tid);
  const Packet lists = Des(Cat({Des(Attr(0x0100, Text("First"))), Des(Attr(0x0101, Text("Second only")))}));
  Respond(AttributeResponse(kSdpServiceSearchAttributeResponse, tid, lists));
  ASSERT_TRUE(PeerConfirmsClose());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].name, "First");
  // Each record starts from an empty description.
  EXPECT_FALSE(results[1].hasName);
  EXPECT_EQ(results[1].description, "Second only");
  EXPECT_EQ(finals.size(), 1u);
}

// The lists arrive in three pieces, cut inside a text; each piece asks for the next with the
// server's continuation state, and the whole is parsed once.
TEST_F(SdpClientTest, ListSplitOverThreeContinuationResponsesIsParsedOnce) {
  OpenQuery();
  u16 tid = 0;
  const Packet first = TakeRequest(&tid);
  const Packet lists = Des(Des(Cat({Attr(0x0001, Des(Uuid16(0x1101))), Attr(0x0100, Text("Split serial port"))})));
  const auto piece = [&](std::size_t from, std::size_t to) { return Packet(lists.begin() + from, lists.begin() + to); };
  const std::size_t cut1 = 6, cut2 = lists.size() - 5;

  Respond(AttributeResponse(kSdpServiceSearchAttributeResponse, tid, piece(0, cut1), Continuation({0xAA, 0xBB})));
  u16 tid2 = 0;
  const Packet repeat = TakeRequest(&tid2);
  EXPECT_EQ(tid2, tid + 1);
  // The same request with the server's continuation state in place of the empty one.
  EXPECT_EQ(Packet(repeat.begin() + 5, repeat.end() - 3), Packet(first.begin() + 5, first.end() - 1));
  EXPECT_EQ(Packet(repeat.end() - 3, repeat.end()), Bytes({0x02, 0xAA, 0xBB}));
  EXPECT_EQ(Be16(static_cast<u16>(repeat.size() - 5)), Packet(repeat.begin() + 3, repeat.begin() + 5));
  EXPECT_TRUE(results.empty());

  Respond(AttributeResponse(kSdpServiceSearchAttributeResponse, tid2, piece(cut1, cut2), Continuation({0xCC})));
  u16 tid3 = 0;
  EXPECT_EQ(TakeRequest(&tid3).back(), 0xCC);
  Respond(AttributeResponse(kSdpServiceSearchAttributeResponse, tid3, piece(cut2, lists.size())));

  ASSERT_TRUE(PeerConfirmsClose());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].name, "Split serial port");
  EXPECT_EQ(results[0].serviceClass[3], 0x01);
  EXPECT_EQ(finals.size(), 1u);
}

// A server that answers twice: the query has ended with the first answer and takes no other.
// (L2CAP itself drops data on a channel it is closing; the second answer is handed over past it.)
TEST_F(SdpClientTest, ResponseAfterTheQueryEndedIsIgnored) {
  const u16 lcid = OpenQuery();
  u16 tid = 0;
  TakeRequest(&tid);
  const Packet response = AttributeResponse(kSdpServiceSearchAttributeResponse, tid, Des(Des(Attr(0x0100, Text("Once")))));
  Respond(response);
  EXPECT_TRUE(DeliverDirectly(lcid, response));
  ASSERT_TRUE(PeerConfirmsClose());
  EXPECT_EQ(results.size(), 1u);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].reason, 0) << "the query ended well";
}

// ---- queries and channels ----

TEST_F(SdpClientTest, SecondQueryToADeviceOpensItsChannelAfterTheFirst) {
  Ask(nullptr, true);
  const StackRequest first = TakeConnectRequest();
  Ask();
  EXPECT_TRUE(TakeSignals(kLink1).empty()) << "the second query waits";
  const u16 lcid1 = AcceptChannel(first, 0x0040);
  u16 tid1 = 0;
  TakeRequest(&tid1);
  // The first channel is open: now the second query asks for its own.
  const u16 lcid2 = AcceptChannel(TakeConnectRequest(), 0x0041);
  EXPECT_NE(lcid1, lcid2);
  u16 tid2 = 0;
  TakeRequest(&tid2);
  EXPECT_EQ(tid2, tid1 + 1);
  // Only the query that asked for it asks the device's name.
  const std::vector<Packet> names = TakeHciCommands(kOpRemoteNameRequest);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], Cat({Packet(kDevice1.octet, kDevice1.octet + 6), Bytes({0x01, 0x00, 0x00, 0x00})}));
}

// The remote opens a channel to our server while our query waits for its own: the query keeps
// waiting for the channel it asked for.
TEST_F(SdpClientTest, ChannelTheRemoteOpensIsNotTakenByAWaitingQuery) {
  Ask();
  const StackRequest ours = TakeConnectRequest();
  constexpr u16 kRemoteOwnCid = 0x0050;
  SendSignal(kLink1, kL2ConnectionRequest, 0x21, Le({kSdpPsm, kRemoteOwnCid}));
  const std::vector<Signal> answer = TakeSignals(kLink1);
  ASSERT_EQ(answer.size(), 2u);
  ASSERT_EQ(answer[0].code, kL2ConnectionResponse);
  Configure(kLink1, {ReadLE16(&answer[0].data[0]), answer[1].identifier}, kRemoteOwnCid);
  dcid_ = kRemoteOwnCid;
  EXPECT_TRUE(TakeRequests().empty()) << "no request on the remote's channel";
  AcceptChannel(ours, kRemoteCid);
  EXPECT_EQ(TakeRequest()[0], kSdpServiceSearchAttributeRequest);
}

TEST_F(SdpClientTest, RefusedChannelEndsEveryQueryWaitingForIt) {
  Ask();
  const StackRequest request = TakeConnectRequest();
  Ask();
  SendSignal(kLink1, kL2ConnectionResponse, request.identifier, Le({0, request.lcid, kConnectRefusedPsm, 0}));
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_NE(finals[0].reason, 0);
  EXPECT_EQ(finals[0].reason, finals[1].reason);
  EXPECT_TRUE(TakeSignals(kLink1).empty()) << "the waiting query does not try again";
}

TEST_F(SdpClientTest, PeerClosingTheChannelEndsTheQueryOnce) {
  const u16 lcid = OpenQuery();
  TakeRequest();
  PeerDisconnects(kLink1, lcid, kRemoteCid);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].reason, kReasonPeerDisconnected);
  // A late response on the channel number belongs to no query any more.
  EXPECT_FALSE(DeliverDirectly(lcid, Pdu(kSdpErrorResponse, 1, Be16(3))));
  EXPECT_EQ(finals.size(), 1u);
}

// A request that cannot be sent would leave the query waiting for good: it ends instead.
TEST_F(SdpClientTest, RequestThatCannotBeSentEndsTheQueryWithAFailure) {
  SetMode(kSdpModeNormal);
  const u16 lcid = OpenQuery();
  u16 tid = 0;
  TakeRequest(&tid);
  const Packet response = SearchResponse(tid, {0x10000});
  InStack([&] {
    TStackBuffer* buffer = TlAllocBuf(static_cast<unsigned>(20 + response.size()), 20, static_cast<unsigned>(response.size()));
    std::memcpy(TlBufData(buffer), response.data(), response.size());
    host.FailAllocation(1);  // the attribute request's buffer
    SDPClientIncomingPacket(lcid, static_cast<u16>(response.size()), buffer);
    TlFreeBuf(buffer);
  });
  Pump();
  EXPECT_TRUE(TakeRequests().empty());
  ASSERT_TRUE(PeerConfirmsClose());
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].reason, kSdpReasonRequestNotSent);
}

// ---- responses the client cannot trust ----

struct HostileCase {
  const char* name;
  u8 mode;
  // The response to the first request, given its transaction id.
  Packet (*response)(u16 tid);
};

class SdpClientHostileResponse : public SdpClientTest, public ::testing::WithParamInterface<HostileCase> {};

// Each response ends the query: the client closes the channel, reports the failure once, and
// hands out no result.
TEST_P(SdpClientHostileResponse, EndsTheQueryWithAFailure) {
  const HostileCase& c = GetParam();
  SetMode(c.mode);
  OpenQuery();
  u16 tid = 0;
  TakeRequest(&tid);
  Respond(c.response(tid));
  EXPECT_TRUE(TakeRequests().empty()) << "no further request";
  ASSERT_TRUE(PeerConfirmsClose());
  EXPECT_TRUE(results.empty());
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].reason, kSdpReasonMalformedResponse);
}

INSTANTIATE_TEST_SUITE_P(
    Responses, SdpClientHostileResponse,
    ::testing::Values(
        // A search answer to a search-attribute request.
        HostileCase{"pdu_of_another_state", kSdpModeSearchAttrShort,
                    [](u16 tid) { return SearchResponse(tid, {0x10000}); }},
        // Five handles announced, one there.
        HostileCase{"record_count_above_the_pdu", kSdpModeNormal,
                    [](u16 tid) {
                      return Pdu(kSdpServiceSearchResponse, tid, Cat({Be16(5), Be16(5), Be32(0x10000), Continuation()}));
                    }},
        HostileCase{"search_continuation_of_17", kSdpModeNormal,
                    [](u16 tid) { return SearchResponse(tid, {0x10000}, Continuation(Packet(17, 0x55))); }},
        HostileCase{"attribute_continuation_of_17", kSdpModeSearchAttrShort,
                    [](u16 tid) {
                      return AttributeResponse(kSdpServiceSearchAttributeResponse, tid, Des({}), Continuation(Packet(17, 0x55)));
                    }},
        HostileCase{"byte_count_beyond_the_parameters", kSdpModeSearchAttrShort,
                    [](u16 tid) {
                      return Pdu(kSdpServiceSearchAttributeResponse, tid, Cat({Be16(100), Des({}), Continuation()}));
                    }},
        // The parameters end before the continuation state.
        HostileCase{"parameters_shorter_than_their_fields", kSdpModeSearchAttrShort,
                    [](u16 tid) { return Pdu(kSdpServiceSearchAttributeResponse, tid, Be16(0)); }},
        HostileCase{"search_without_continuation", kSdpModeNormal,
                    [](u16 tid) { return Pdu(kSdpServiceSearchResponse, tid, Cat({Be16(1), Be16(1), Be32(0x10000)})); }},
        HostileCase{"octets_after_the_continuation", kSdpModeSearchAttrShort,
                    [](u16 tid) {
                      return Pdu(kSdpServiceSearchAttributeResponse, tid, Cat({Be16(2), Des({}), Continuation(), Bytes({0})}));
                    }}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// PDUs that the server's dispatch never passes on, handed to the client directly: one shorter
// than its header, and one whose parameter length disagrees with its size.
class SdpClientBrokenPdu : public SdpClientTest, public ::testing::WithParamInterface<Packet> {};

TEST_P(SdpClientBrokenPdu, EndsTheQueryWithAFailure) {
  const u16 lcid = OpenQuery();
  u16 tid = 0;
  TakeRequest(&tid);
  Packet pdu = GetParam();
  if (pdu.size() >= 3) {
    pdu[1] = static_cast<u8>(tid >> 8);
    pdu[2] = static_cast<u8>(tid);
  }
  EXPECT_TRUE(DeliverDirectly(lcid, pdu));
  ASSERT_TRUE(PeerConfirmsClose());
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].reason, kSdpReasonMalformedResponse);
}

INSTANTIATE_TEST_SUITE_P(Pdus, SdpClientBrokenPdu,
                         ::testing::Values(Bytes({0x07, 0x00}),
                                           Bytes({0x07, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00})));

// A server that hands out continuation states without end is followed 64 times.
TEST_F(SdpClientTest, EndlessContinuationIsCutAfter64Rounds) {
  OpenQuery();
  u16 tid = 0;
  TakeRequest(&tid);
  int repeats = 0;
  for (int round = 0; round < 100; ++round) {
    Respond(AttributeResponse(kSdpServiceSearchAttributeResponse, tid, Bytes({0x09, 0x00}), Continuation({0x01})));
    const std::vector<Packet> next = TakeRequests();
    if (next.empty()) break;
    ++repeats;
    tid = static_cast<u16>(next[0][1] << 8 | next[0][2]);
  }
  EXPECT_EQ(repeats, 64);
  ASSERT_TRUE(PeerConfirmsClose());
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].reason, kSdpReasonMalformedResponse);
}

// Responses larger than the channel would carry, handed over directly: the gathered octets are
// bounded as well, before the count of octets could wrap.
TEST_F(SdpClientTest, GatheredOctetsAreBounded) {
  const u16 lcid = OpenQuery();
  u16 tid = 0;
  TakeRequest(&tid);
  const Packet big(30000, 0x00);
  int repeats = 0;
  for (int round = 0; round < 5; ++round) {
    EXPECT_TRUE(DeliverDirectly(lcid, AttributeResponse(kSdpServiceSearchAttributeResponse, tid, big, Continuation({0x01}))));
    const std::vector<Packet> next = TakeRequests();
    if (next.empty()) break;
    ++repeats;
    tid = static_cast<u16>(next[0][1] << 8 | next[0][2]);
  }
  EXPECT_EQ(repeats, 2) << "60000 octets fit, 90000 do not";
  ASSERT_TRUE(PeerConfirmsClose());
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].reason, kSdpReasonMalformedResponse);
}

}  // namespace
