// The SDP server driven over a real L2CAP channel to PSM 1: request PDUs in, response PDUs out,
// both octet for octet. Malformed and forged requests get their error code; a response never
// exceeds what the channel carries; a list too long for one response comes in parts that join
// to the whole list, each part asked for with the continuation state the server handed out.
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stack/core/uuid_helpers.h"
#include "stack/sdp/sdp_profile_records.h"
#include "tests/stack/sdp/sdp_server_fixture.h"

namespace {

// The root record as a ServiceAttributeResponse lists it.
const Packet kRootAttributeList{0x36, 0x00, 0x18, 0x09, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x09, 0x02, 0x00,
                                0x35, 0x03, 0x09, 0x01, 0x00, 0x09, 0x02, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x00};

// A search for one 16-bit UUID takes 8 parameter octets: 5 for the pattern, 2 for the maximum
// count and 1 for the empty continuation state. The "one too large" error case relies on this when
// it claims 9.
Packet SearchRequest(const Packet& pattern, u16 maximumRecords, const Packet& continuation = kNoContinuation) {
  return SdpPdu(kSdpServiceSearchRequest, Cat({pattern, Be({maximumRecords}), continuation}));
}
// Takes the ID list already encoded, so that callers can also pass lists the server must refuse.
// The default empty continuation state marks a first request; a follow-up passes the state from
// the previous answer and must repeat the other arguments unchanged.
Packet AttributeRequest(u32 handle, u16 maximumBytes, const Packet& ids,
                        const Packet& continuation = kNoContinuation) {
  return SdpPdu(kSdpServiceAttributeRequest, Cat({Be32(handle), Be({maximumBytes}), ids, continuation}));
}
// Same layout as an attribute request, with the search pattern in place of the 4-octet record
// handle.
Packet SearchAttributeRequest(const Packet& pattern, u16 maximumBytes, const Packet& ids,
                              const Packet& continuation = kNoContinuation) {
  return SdpPdu(kSdpServiceSearchAttributeRequest, Cat({pattern, Be({maximumBytes}), ids, continuation}));
}
// An attribute response carrying `list`, without continuation.
Packet AttributeResponse(u8 pduId, const Packet& list) {
  // The byte count covers the list alone, not the continuation octet behind it, and as a u16 it
  // holds for lists up to 65535 octets.
  return SdpPdu(pduId, Cat({Be({static_cast<u16>(list.size())}), list, kNoContinuation}));
}
// The serial port record of SdpServerTest::AddSerialPortRecord as an attribute list.
Packet SerialPortList(u32 handle, u8 channel) {
  // The outer length 0x31 is 49: 8 octets for the handle attribute, 8 for the class list, 8 for
  // attribute 0x0002, 17 for the protocol list and 8 for the name. With its 3-octet header the
  // list takes 52 octets, the number behind the part sizes expected further down. A new attribute
  // changes both.
  return Cat({Packet{0x36, 0x00, 0x31}, Packet{0x09, 0x00, 0x00, kSdpUint32}, Be32(handle),
              Packet{0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01},
              Packet{0x09, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x00, 0x03},
              Packet{0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08,
                     channel},
              Packet{0x09, 0x01, 0x00, 0x25, 0x03, 'C', 'O', 'M'}});
}
// The two counts differ when the server finds more records than it lists: `total` is what it
// reports as found, while the second count is taken from `handles`. The continuation state is
// empty even then, so the remaining handles are not offered in a further part.
Packet SearchResponse(u16 total, const std::vector<u32>& handles) {
  Packet listed;
  for (u32 h : handles) listed = Cat({listed, Be32(h)});
  return SdpPdu(kSdpServiceSearchResponse,
                Cat({Be({total, static_cast<u16>(handles.size())}), listed, kNoContinuation}));
}
// Repeats one UUID on purpose. Thirteen copies are refused although they name a single service
// class, so the limit applies to the elements in the pattern and not to distinct UUIDs.
Packet PatternOf(int uuids) {
  Packet content;
  for (int i = 0; i < uuids; ++i) content = Cat({content, Uuid16(0x1101)});
  return Des(content);
}

// Handle 0 reaches the server's own record without any record having been added by the test. Its
// list is 27 octets: three attributes of 8 octets each, 24 or 0x18 in all, behind a 3-octet
// header.
TEST_F(SdpServerTest, AnswersTheRootRecord) {
  EXPECT_EQ(Exchange(AttributeRequest(0, 0xFFFF, kAllAttributes)),
            std::vector<Packet>{AttributeResponse(kSdpServiceAttributeResponse, kRootAttributeList)});
}

TEST_F(SdpServerTest, ServiceSearchCountsUpToTheMaximumAndListsTwelve) {
  std::vector<u32> handles;
  // Fourteen records exceed both the first maximum of 10 and the twelve handles listed in one
  // response, so each limit shows on its own.
  for (u8 channel = 1; channel <= 14; ++channel) handles.push_back(AddSerialPortRecord(channel));
  const std::vector<u32> first10(handles.begin(), handles.begin() + 10);
  const std::vector<u32> first12(handles.begin(), handles.begin() + 12);
  // The maximum caps the reported total too: 14 records match, yet the answer says 10.
  EXPECT_EQ(Exchange(SearchRequest(Des(Uuid16(0x1101)), 10)), std::vector<Packet>{SearchResponse(10, first10)});
  // Here the maximum of 20 does not bite, so the total is the true 14 while only the first twelve
  // handles follow, in the order the records were added.
  EXPECT_EQ(Exchange(SearchRequest(Des(Uuid16(0x1101)), 20)), std::vector<Packet>{SearchResponse(14, first12)});
  // Both UUIDs of the pattern must be in a record; RFCOMM is, inside its protocol list.
  EXPECT_EQ(Exchange(SearchRequest(Des(Cat({Uuid16(0x1101), Uuid16(0x0003)})), 2)),
            std::vector<Packet>{SearchResponse(2, {handles[0], handles[1]})});
  // No record holds 0x1102, so the pattern fails as a whole even though 0x1101 matches all
  // fourteen. Finding nothing is a normal response with two zero counts, not an error.
  EXPECT_EQ(Exchange(SearchRequest(Des(Cat({Uuid16(0x1101), Uuid16(0x1102)})), 20)),
            std::vector<Packet>{SearchResponse(0, {})});
}

// Devices that list services by browsing ask for the public browse root: every record the
// stack publishes is found that way, hidden ones and the server's own root record are not.
TEST_F(SdpServerTest, BrowsingThePublicRootFindsEveryPublishedRecordButNotTheRoot) {
  // Builds the 16-octet form from a 16-bit UUID, whose octets go in high byte first: 0x1103
  // becomes 0x11, 0x03. The results are kept in named vectors below because AddSDPbyUUID is given
  // a raw pointer into them.
  const auto widened = [](u16 value) {
    const u8 shortForm[2] = {static_cast<u8>(value >> 8), static_cast<u8>(value)};
    std::vector<u8> uuid(16);
    UUID16to128(uuid.data(), shortForm);
    return uuid;
  };
  const std::vector<u8> dialUp = widened(0x1103);
  const std::vector<u8> lanAccess = widened(0x1102);
  const u8 printerClass[16] = {0xCC, 0xE3, 0x05, 0x90, 0xEC, 0x87, 0x11, 0xD4,
                               0xA5, 0xA8, 0x00, 0xE0, 0x18, 0x90, 0x0A, 0xC1};
  const u8 deviceIdClass[16] = {0xD5, 0xFA, 0x69, 0xA0, 0xEC, 0x88, 0x11, 0xD4,
                                0xA5, 0xA8, 0x00, 0xE0, 0x18, 0x90, 0x0A, 0xC1};
  // A braced initializer list is evaluated from left to right, so the handles stand in the order
  // the records were created. The comparison below depends on that, as it expects the response to
  // list them in the same order.
  const std::vector<u32> published = InStack([&] {
    return std::vector<u32>{AddSDPbyUUID(nullptr, 1, "COM"), AddSDPbyUUID(dialUp.data(), 2, "DUN"),
                            AddSDPbyUUID(printerClass, 3, "LPT"), AddSDPbyUUID(deviceIdClass, 0, nullptr)};
  });
  // 0 counts as failure here; it is also the handle of the root record, which must not turn up
  // among the published ones.
  for (u32 handle : published) ASSERT_NE(handle, 0u);
  // Adding the record and hiding it happen in one InStack call, and the handle is returned so that
  // the test can tell a hidden record from one that was never created.
  const u32 hidden = InStack([&] {
    const u32 handle = AddSDPbyUUID(lanAccess.data(), 4, "LAN");
    SdSetInvalid(handle);
    return handle;
  });
  ASSERT_NE(hidden, 0u);
  // Four handles are expected although the maximum leaves room for 20, so a hidden record or the
  // root record appearing in the answer would change both the counts and the list.
  EXPECT_EQ(Exchange(SearchRequest(Des(Uuid16(0x1002)), 20)),
            std::vector<Packet>{SearchResponse(static_cast<u16>(published.size()), published)});
}

TEST_F(SdpServerTest, SearchAttributeListsEveryMatchingRecord) {
  const u32 first = AddSerialPortRecord(1);
  const u32 second = AddSerialPortRecord(2);
  // Two lists of 52 octets make 104, or 0x68. The one-octet cast in the outer header below is good
  // only while the lists stay under 256 octets.
  const Packet lists = Cat({SerialPortList(first, 1), SerialPortList(second, 2)});
  EXPECT_EQ(Exchange(SearchAttributeRequest(Des(Uuid16(0x1101)), 0xFFFF, kAllAttributes)),
            std::vector<Packet>{AttributeResponse(kSdpServiceSearchAttributeResponse,
                                                  Joined({0x36, 0x00, static_cast<u8>(lists.size())}, lists))});
  // Two ID elements naming the same attribute write it twice; a record without any attribute
  // asked for is left out.
  InStack([] {
    // This record matches the pattern through its class list but has no attribute 0x0100. It must
    // leave no trace in the next answer, not even an empty inner list.
    const u32 nameless = SdAddSR();
    AddElement(nameless, 0x0001, Des(Uuid16(0x1101)));
    SdSetValid(nameless);
  });
  const Packet name{0x09, 0x01, 0x00, 0x25, 0x03, 'C', 'O', 'M'};
  // The name attribute takes 8 octets, so two copies make 0x10. With its header each record's list
  // is 19 octets, and the two records together give the 38, or 0x26, of the outer sequence.
  const Packet nameTwice = Cat({Packet{0x36, 0x00, 0x10}, name, name});
  EXPECT_EQ(Exchange(SearchAttributeRequest(Des(Uuid16(0x1101)), 0xFFFF, Des(Cat({Id(0x0100), IdRange(0x0100, 0x0100)})))),
            std::vector<Packet>{AttributeResponse(kSdpServiceSearchAttributeResponse,
                                                  Cat({Packet{0x36, 0x00, 0x26}, nameTwice, nameTwice}))});
  // When nothing matches, the answer is an empty outer sequence, still with a byte count of 3 for
  // its header, and not an error.
  EXPECT_EQ(Exchange(SearchAttributeRequest(Des(Uuid16(0x1105)), 0xFFFF, kAllAttributes)),
            std::vector<Packet>{AttributeResponse(kSdpServiceSearchAttributeResponse, Packet{0x36, 0x00, 0x00})});
}

// Visibility affects ServiceSearch alone. ServiceSearchAttribute still lists the record for the
// same pattern, and a request naming its handle still reads it, so hiding a record does not
// withhold its contents.
TEST_F(SdpServerTest, InvisibleRecordIsHiddenFromSearchesOnly) {
  const u32 hidden = AddSerialPortRecord(5, /*visible=*/false);
  EXPECT_EQ(Exchange(SearchRequest(Des(Uuid16(0x1101)), 5)), std::vector<Packet>{SearchResponse(0, {})});
  const Packet list = SerialPortList(hidden, 5);
  EXPECT_EQ(Exchange(SearchAttributeRequest(Des(Uuid16(0x1101)), 0xFFFF, kAllAttributes)),
            std::vector<Packet>{AttributeResponse(kSdpServiceSearchAttributeResponse,
                                                  Joined({0x36, 0x00, static_cast<u8>(list.size())}, list))});
  EXPECT_EQ(Exchange(AttributeRequest(hidden, 0xFFFF, kAllAttributes)),
            std::vector<Packet>{AttributeResponse(kSdpServiceAttributeResponse, list)});
}

TEST_F(SdpServerTest, DeletedRecordsHandleIsInvalid) {
  const u32 handle = AddSerialPortRecord(1);
  // The deletion has to succeed before the requests below mean anything, hence the ASSERT.
  ASSERT_TRUE(InStack([&] { return SdDeleteSR(handle); }));
  EXPECT_EQ(Exchange(AttributeRequest(handle, 0xFFFF, kAllAttributes)),
            std::vector<Packet>{ErrorPdu(kSdpErrorInvalidRecordHandle)});
  EXPECT_EQ(Exchange(SearchRequest(Des(Uuid16(0x1101)), 5)), std::vector<Packet>{SearchResponse(0, {})});
}

// One refused request and the error code it must get. The name also becomes part of the test's
// name once its punctuation is replaced, so two names that differ only in punctuation would
// collide.
struct ErrorCase {
  const char* name;
  Packet request;
  u16 code;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class SdpServerErrorTest : public SdpServerTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SdpServerErrorTest, AnswersTheErrorWithTheRequestsTransactionId) {
  // The record gives requests for 0x1101 something to match, so an error cannot stem from an empty
  // search. Its handle is also what the closing search must return.
  const u32 handle = AddSerialPortRecord(1);
  EXPECT_EQ(Exchange(GetParam().request), std::vector<Packet>{ErrorPdu(GetParam().code)});
  // The channel still serves well-formed requests afterwards.
  EXPECT_EQ(Exchange(SearchRequest(Des(Uuid16(0x1101)), 5)), std::vector<Packet>{SearchResponse(1, {handle})});
}

// Uses a sequence header with a two-octet length, high byte first. The 65 IDs of the error case
// are 0 to 64 at 3 octets each, 195 octets in all, so the length octets are 0x00 and 0xC3.
Packet IdListOf(int ids) {
  Packet content;
  for (int i = 0; i < ids; ++i) content = Cat({content, Id(static_cast<u16>(i))});
  return Joined({kSdpDES16, static_cast<u8>(content.size() >> 8), static_cast<u8>(content.size())}, content);
}
// Overwrites only the length field, octets 3 and 4 behind the PDU ID and the transaction ID; the
// parameters keep their real size, which is how the mismatch arises. The PDU must have at least 5
// octets. It is taken by value, so the caller's copy stays as it was.
Packet WithParameterLength(Packet pdu, u16 parameterLength) {
  pdu[3] = static_cast<u8>(parameterLength >> 8);
  pdu[4] = static_cast<u8>(parameterLength);
  return pdu;
}

// Elements or fields that run past the parameters give the PDU size error; content that is
// delimited but unacceptable gives the syntax error. So a pattern 0x35 0x09 with only two octets
// behind it is a size error, while 0x35 0x02 0x19 0x11 0x01 is a syntax error: the sequence ends
// after two octets, inside its UUID. A continuation state that overruns the PDU or exceeds 16
// octets, such as length 0x11, gets the continuation error instead. The ID list is checked even
// when no record matches.
const ErrorCase kErrorCases[] = {
    {"unknown PDU 0x08", SdpPdu(0x08, {}), kSdpErrorInvalidSyntax},
    {"PDU 0x00", SdpPdu(0x00, Packet{0x01}), kSdpErrorInvalidSyntax},
    {"parameter length one too large",
     WithParameterLength(SearchRequest(Des(Uuid16(0x1101)), 5), 9), kSdpErrorInvalidPduSize},
    {"parameter length one too small",
     WithParameterLength(AttributeRequest(0, 0xFFFF, kAllAttributes), 13), kSdpErrorInvalidPduSize},
    {"search: continuation state of one octet",
     SearchRequest(Des(Uuid16(0x1101)), 5, Packet{0x01, 0x00}), kSdpErrorInvalidContinuation},
    {"attribute: forged continuation state",
     AttributeRequest(0, 0xFFFF, kAllAttributes, Packet{0x02, 0x00, 0x10}), kSdpErrorInvalidContinuation},
    {"search attribute: forged continuation state",
     SearchAttributeRequest(Des(Uuid16(0x1101)), 0xFFFF, kAllAttributes, Packet{0x04, 0xDE, 0xAD, 0xBE, 0xEF}),
     kSdpErrorInvalidContinuation},
    {"continuation longer than 16 octets", SearchRequest(Des(Uuid16(0x1101)), 5, Packet{0x11}),
     kSdpErrorInvalidContinuation},
    {"continuation running past the PDU", AttributeRequest(0, 0xFFFF, kAllAttributes, Packet{0x08, 0x01}),
     kSdpErrorInvalidContinuation},
    {"search: no continuation octet",
     SdpPdu(kSdpServiceSearchRequest, Cat({Des(Uuid16(0x1101)), Be({5})})), kSdpErrorInvalidPduSize},
    {"search: no maximum count", SdpPdu(kSdpServiceSearchRequest, Des(Uuid16(0x1101))), kSdpErrorInvalidPduSize},
    {"search: pattern runs past the parameters", SdpPdu(kSdpServiceSearchRequest, Packet{0x35, 0x09, 0x19, 0x11}),
     kSdpErrorInvalidPduSize},
    {"search: thirteen UUIDs", SearchRequest(PatternOf(13), 5), kSdpErrorInvalidSyntax},
    {"search attribute: thirteen UUIDs", SearchAttributeRequest(PatternOf(13), 0xFFFF, kAllAttributes),
     kSdpErrorInvalidSyntax},
    {"search: empty pattern", SearchRequest(Des({}), 5), kSdpErrorInvalidSyntax},
    {"search: pattern holding a uint16", SearchRequest(Des(Cat({Uuid16(0x1101), Id(0x1101)})), 5),
     kSdpErrorInvalidSyntax},
    {"search: pattern not a sequence", SearchRequest(Uuid16(0x1101), 5), kSdpErrorInvalidSyntax},
    {"search: UUID cut by its sequence", SearchRequest(Packet{0x35, 0x02, 0x19, 0x11, 0x01}, 5),
     kSdpErrorInvalidSyntax},
    {"attribute: handle cut short", SdpPdu(kSdpServiceAttributeRequest, Packet{0x00, 0x00}), kSdpErrorInvalidPduSize},
    {"attribute: ID list holding a uint8", AttributeRequest(0, 0xFFFF, Des(Packet{kSdpUint8, 0x01})),
     kSdpErrorInvalidSyntax},
    {"attribute: empty ID list", AttributeRequest(0, 0xFFFF, Des({})), kSdpErrorInvalidSyntax},
    {"attribute: ID list not a sequence", AttributeRequest(0, 0xFFFF, IdRange(0, 0xFFFF)), kSdpErrorInvalidSyntax},
    {"attribute: ID list longer than 64", AttributeRequest(0, 0xFFFF, IdListOf(65)), kSdpErrorInvalidSyntax},
    {"attribute: ID list runs past the parameters", SdpPdu(kSdpServiceAttributeRequest, Cat({Be32(0), Be({0xFFFF}),
                                                                                             Packet{0x35, 0x05, 0x0A}})),
     kSdpErrorInvalidPduSize},
    {"attribute: maximum byte count below 7", AttributeRequest(0, 6, kAllAttributes), kSdpErrorInvalidSyntax},
    {"attribute: unknown handle", AttributeRequest(0x00020000, 0xFFFF, kAllAttributes), kSdpErrorInvalidRecordHandle},
    {"search attribute: maximum byte count below 7", SearchAttributeRequest(Des(Uuid16(0x1101)), 6, kAllAttributes),
     kSdpErrorInvalidSyntax},
    {"search attribute: bad ID list though nothing matches",
     SearchAttributeRequest(Des(Uuid16(0x1105)), 0xFFFF, Des(Packet{kSdpUint8, 0x01})), kSdpErrorInvalidSyntax},
    {"search attribute: empty ID list", SearchAttributeRequest(Des(Uuid16(0x1101)), 0xFFFF, Des({})),
     kSdpErrorInvalidSyntax},
};

// GoogleTest accepts only letters, digits and underscores in the names of parameterized tests, so
// the readable case names have to be converted.
INSTANTIATE_TEST_SUITE_P(Requests, SdpServerErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             // The cast matters because std::isalnum is undefined for negative
                             // values other than EOF, which a plain char can hold. "PDU 0x00"
                             // becomes "PDU_0x00".
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

TEST_F(SdpServerTest, DropsWhatIsNoRequestWithoutAnswer) {
  // Covers PDUs too short to hold a full header as well as responses and error PDUs. Answering the
  // latter could set two devices replying to each other's replies.
  const Packet dropped[] = {
      Packet{},                                              // nothing at all
      Packet{kSdpServiceSearchRequest, 0x12, 0x34, 0x00},    // header cut short
      WithParameterLength(SdpPdu(kSdpServiceSearchResponse, Packet{0, 0, 0, 0, 0}), 6),  // response, wrong size
      SdpPdu(kSdpServiceSearchResponse, Packet{0, 0, 0, 0, 0}),  // response without a query of ours
      ErrorPdu(kSdpErrorInvalidSyntax),
  };
  // An empty vector means that no PDU at all came back, not even an error response.
  for (const Packet& pdu : dropped) EXPECT_EQ(Exchange(pdu), std::vector<Packet>{}) << Hex(pdu);
}

// Channel events and PDUs on PSM 1 that no query of the stack's own client is concerned with
// belong to the control channel, which runs queries of its own.
TEST_F(SdpServerTest, WhatNoQueryOwnsGoesToTheControlChannel) {
  // The single event stems from the channel the fixture has already opened; the test itself has
  // done nothing yet.
  EXPECT_EQ(host.controlEvents, "E") << "the peer's channel to our server";
  const Packet response = SdpPdu(kSdpServiceSearchResponse, Packet{0, 0, 0, 0, 0});
  // The server stays silent on the response, and the control channel receives it once and
  // unaltered, header included.
  EXPECT_EQ(Exchange(response), std::vector<Packet>{});
  ASSERT_EQ(host.controlPdus.size(), 1u);
  EXPECT_EQ(host.controlPdus[0], response);
  PeerDisconnects(kLink1, lcid, kSdpPeerCid);
  // The string grows in the order things happened: one letter for the PDU and one for the
  // disconnection, behind the first.
  EXPECT_EQ(host.controlEvents, "EPD");
}

// ---- responses fit the channel ----

class SdpServerSmallChannelTest : public SdpServerTest {
 protected:
  void SetUp() override {
    // The base fixture's own channel stays open beside the new one, so derived tests can use both
    // on the same link. In the option below, 0x30 0x00 is 48 with the low byte first, as L2CAP
    // writes it; SDP fields are written high byte first.
    SdpServerTest::SetUp();
    // A second channel whose peer takes payloads of 48 octets only.
    smallLcid = OpenSdpChannel(kLink1, kSmallPeerCid, Packet{0x01, 0x02, 0x30, 0x00});
  }
  // Use this instead of ExchangeOn for the small channel: it checks each whole PDU, header
  // included, against the 48 octets, so each test using it also verifies the size limit.
  std::vector<Packet> ExchangeSmall(const Packet& pdu) {
    std::vector<Packet> answer = ExchangeOn(smallLcid, kSmallPeerCid, pdu);
    for (const Packet& p : answer) EXPECT_LE(p.size(), 48u);
    return answer;
  }
  static constexpr u16 kSmallPeerCid = 0x0041;
  u16 smallLcid = 0;
};

// The total still reports all 14 matches although only 9 handles are listed. Ten handles would
// need 5 + 4 + 40 + 1 = 50 octets.
TEST_F(SdpServerSmallChannelTest, ServiceSearchListsOnlyTheHandlesThatFit) {
  std::vector<u32> handles;
  for (u8 channel = 1; channel <= 14; ++channel) handles.push_back(AddSerialPortRecord(channel));
  // 5 + 4 + 9 handles + 1 = 46 octets; a tenth handle would not fit 48.
  EXPECT_EQ(ExchangeSmall(SearchRequest(Des(Uuid16(0x1101)), 20)),
            std::vector<Packet>{SearchResponse(14, std::vector<u32>(handles.begin(), handles.begin() + 9))});
}

TEST_F(SdpServerTest, OnlyTheAttributeResponseIsLimitedTo1024Octets) {
  // A channel that carries 2000 octets, so that only the byte count limits apply.
  InStack([] { L2().DefaultPayloadSize = 2000; });
  // The default payload size is raised before this channel is opened. The peer's option matches
  // it: 0xD0 0x07 is 0x07D0, or 2000, low byte first.
  constexpr u16 kWidePeerCid = 0x0042;
  const u16 wideLcid = OpenSdpChannel(kLink1, kWidePeerCid, Packet{0x01, 0x02, 0xD0, 0x07});
  const u32 handle = AddSerialPortRecord(1);
  const Packet text = Joined({kSdpText16, 0x02, 0x58}, Packet(600, 'x'));  // 603 octets
  InStack([&] {
    AddElement(handle, 0x0101, text);
    AddElement(handle, 0x0102, text);
  });
  const Packet ids = Des(IdRange(0x0101, 0x0102));
  // Each attribute takes 3 octets for its ID and 603 for the text, so both make 1212, or 0x04BC,
  // the length expected in the list header below.
  const Packet bothTexts = Cat({Packet{0x09, 0x01, 0x01}, text, Packet{0x09, 0x01, 0x02}, text});
  // The attribute list (1215 octets) comes as 1024 octets and the rest.
  for (u16 maximum : {u16{0xFFFF}, u16{1300}}) {
    // Both maximums exceed the whole list of 1215 octets, so the split at 1024 must come from the
    // server's own limit and not from the request.
    const Gathered answer = FollowContinuation(wideLcid, kWidePeerCid, [&](const Packet& continuation) {
      return AttributeRequest(handle, maximum, ids, continuation);
    });
    EXPECT_EQ(answer.byteCounts, (std::vector<u16>{1024, 191})) << maximum;
    EXPECT_EQ(answer.list, Cat({Packet{0x36, 0x04, 0xBC}, bothTexts})) << maximum;
  }
  // The same attributes come in a single response here: 1218 list octets, well over 1024, in a PDU
  // of 5 + 2 + 1218 + 1 = 1226 octets, which the 2000-octet channel carries.
  EXPECT_EQ(ExchangeOn(wideLcid, kWidePeerCid, SearchAttributeRequest(Des(Uuid16(0x1101)), 0xFFFF, ids)),
            std::vector<Packet>{AttributeResponse(kSdpServiceSearchAttributeResponse,
                                                  Cat({Packet{0x36, 0x04, 0xBF, 0x36, 0x04, 0xBC}, bothTexts}))});
}

// ---- lists answered in parts ----

// Lists of three serial port records: each list and the outer header.
Packet ThreeSerialPortLists() {
  // The handles are fixed, so the result fits only a test whose first three records were added for
  // channels 1, 2 and 3 in that order. The lists take 3 * 52 = 156 octets, 159 with the outer
  // header.
  const Packet lists = Cat({SerialPortList(0x10000, 1), SerialPortList(0x10001, 2), SerialPortList(0x10002, 3)});
  return Joined({0x36, 0x00, static_cast<u8>(lists.size())}, lists);
}
// The lists of attributes 0x0000-0x0001 of the three records.
Packet ThreeShortLists() {
  Packet lists;
  // Each record contributes 8 octets for its handle and 8 for its class list, hence the inner
  // 0x10. With headers that is 19 octets a record, 57 for three and 60 for the whole list.
  for (u32 handle = 0x10000; handle <= 0x10002; ++handle) {
    lists = Cat({lists, Packet{0x36, 0x00, 0x10, 0x09, 0x00, 0x00, kSdpUint32}, Be32(handle),
                 Packet{0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01}});
  }
  return Joined({0x36, 0x00, static_cast<u8>(lists.size())}, lists);
}

// The request is a function because it is built anew for each part, with nothing but the
// continuation state changing. Both members are plain function pointers, so lambdas used for them
// cannot capture anything.
struct PartsCase {
  const char* name;
  bool smallChannel;                        // the 48-octet channel, else the default one
  Packet (*request)(const Packet& continuation);
  Packet (*list)();                         // the whole list the parts join to
  std::vector<u16> byteCounts;              // of the parts, in order
};

void PrintTo(const PartsCase& c, std::ostream* os) { *os << c.name; }

// Deriving from the small channel fixture gives each case both channels to choose from.
class SdpServerPartsTest : public SdpServerSmallChannelTest, public ::testing::WithParamInterface<PartsCase> {};

TEST_P(SdpServerPartsTest, PartsJoinToTheWholeList) {
  // These get the handles 0x10000 to 0x10002 that the requests and expected lists name. All three
  // exist in each case, even where only the first is read.
  for (u8 channel = 1; channel <= 3; ++channel) AddSerialPortRecord(channel);
  const PartsCase& c = GetParam();
  const Gathered answer = c.smallChannel ? FollowContinuation(smallLcid, kSmallPeerCid, c.request)
                                         : FollowContinuation(lcid, kSdpPeerCid, c.request);
  // Comparing the joined list catches lost or repeated octets at the seams; the byte counts then
  // pin where the seams lie.
  EXPECT_EQ(answer.list, c.list()) << Hex(answer.list);
  EXPECT_EQ(answer.byteCounts, c.byteCounts);
  // The transaction is over: its last state is not taken again.
  if (!answer.lastState.empty()) {
    // Replays the state that fetched the final part. The case answered whole was never given a
    // state and skips this.
    EXPECT_EQ(c.smallChannel ? ExchangeSmall(c.request(answer.lastState)) : Exchange(c.request(answer.lastState)),
              std::vector<Packet>{ErrorPdu(kSdpErrorInvalidContinuation)});
  }
}

// The maximum in a request bounds the list octets of one part, not the PDU. A 52-octet list asked
// for with 20 comes as 20, 20 and 12; the 159 octets of three lists with 64 come as 64, 64 and 31.
// Parts may end in the middle of an attribute, as only the joined list has to be well formed.
const PartsCase kPartsCases[] = {
    {"attribute list in three parts", false,
     [](const Packet& continuation) { return AttributeRequest(0x10000, 20, kAllAttributes, continuation); },
     [] { return SerialPortList(0x10000, 1); }, {20, 20, 12}},
    {"search attribute lists in three parts", false,
     [](const Packet& continuation) {
       return SearchAttributeRequest(Des(Uuid16(0x1101)), 64, kAllAttributes, continuation);
     },
     ThreeSerialPortLists, {64, 64, 31}},
    // 48 octets: 32 list octets fit beside the header, byte count and an 8-octet state; 40
    // beside an empty state.
    {"attribute list on a small channel", true,
     [](const Packet& continuation) { return AttributeRequest(0x10000, 0xFFFF, kAllAttributes, continuation); },
     [] { return SerialPortList(0x10000, 1); }, {32, 20}},
    {"search attribute lists on a small channel", true,
     [](const Packet& continuation) {
       // The range narrows each record to its handle and class list, 60 octets in all: too long
       // for the 40 that fit without a state, so 32 come first and then 28.
       return SearchAttributeRequest(Des(Uuid16(0x1101)), 0xFFFF, Des(IdRange(0x0000, 0x0001)), continuation);
     },
     ThreeShortLists, {32, 28}},
    {"search attribute lists whole on a small channel", true,
     [](const Packet& continuation) {
       return SearchAttributeRequest(Des(Uuid16(0x1101)), 0xFFFF, Des(Id(0x0001)), continuation);
     },
     [] {
       // One record's list is 11 octets, so three make 33, or 0x21, and 36 with the outer header.
       // That is within the 40 octets that fit beside an empty state, though more than the 32
       // beside a full one, so no continuation may be started.
       const Packet one{0x36, 0x00, 0x08, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01};
       return Cat({Packet{0x36, 0x00, 0x21}, one, one, one});
     },
     {36}},
};

INSTANTIATE_TEST_SUITE_P(Lists, SdpServerPartsTest, ::testing::ValuesIn(kPartsCases),
                         [](const ::testing::TestParamInfo<PartsCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

// Splits the 52 octets of the first serial port record into 20, 20 and 12, so a transaction hands
// out two states before it ends. Tests can stop after either part.
Packet FirstRecordInParts(const Packet& continuation) {
  return AttributeRequest(0x10000, 20, kAllAttributes, continuation);
}

TEST_F(SdpServerSmallChannelTest, OnlyTheStateHandedOutLastContinuesItsOwnRequest) {
  AddSerialPortRecord(1);
  const Gathered first = FirstPart(lcid, kSdpPeerCid, FirstRecordInParts(kNoContinuation));
  // One length octet and the 8 octets of state it announces. The altered copies below rely on this
  // layout.
  ASSERT_EQ(first.lastState.size(), 9u);
  Packet forged = first.lastState;
  // Changes a single bit of the last octet, leaving the length octet valid, so the refusal must
  // come from comparing the state itself.
  forged.back() ^= 0x01;
  // A consistent state of four octets that equals the beginning of the real one; matching a prefix
  // must not be enough.
  const Packet shorter = Joined({0x04}, Packet(first.lastState.begin() + 1, first.lastState.begin() + 5));
  // The last three carry the genuine state but belong to a different request. The range 0x0000 to
  // 0x0100 would even select the same attributes of this record, yet it is refused because the ID
  // list is not the one the transaction began with.
  const Packet refused[] = {
      FirstRecordInParts(forged),
      FirstRecordInParts(shorter),
      AttributeRequest(0x10000, 21, kAllAttributes, first.lastState),  // another byte count
      AttributeRequest(0x10000, 20, Des(IdRange(0x0000, 0x0100)), first.lastState),
      SearchAttributeRequest(Des(Uuid16(0x1101)), 20, kAllAttributes, first.lastState),
  };
  for (const Packet& request : refused) {
    EXPECT_EQ(Exchange(request), std::vector<Packet>{ErrorPdu(kSdpErrorInvalidContinuation)}) << Hex(request);
  }
  // The same request and state on another channel: that channel began nothing.
  EXPECT_EQ(ExchangeSmall(FirstRecordInParts(first.lastState)),
            std::vector<Packet>{ErrorPdu(kSdpErrorInvalidContinuation)});
  // None of that disturbed the transaction; a state once used is not taken again.
  const Gathered second = FirstPart(lcid, kSdpPeerCid, FirstRecordInParts(first.lastState));
  ASSERT_FALSE(second.lastState.empty());
  // The first state was consumed by the second part. Sending it again is refused and must not harm
  // the transaction, which goes on with the second state right after.
  EXPECT_EQ(Exchange(FirstRecordInParts(first.lastState)), std::vector<Packet>{ErrorPdu(kSdpErrorInvalidContinuation)});
  const Gathered rest = FollowContinuation(lcid, kSdpPeerCid, FirstRecordInParts, second.lastState);
  // The pieces of 20, 20 and 12 octets join without a gap, which shows that none of the refused
  // requests moved the position in the list.
  EXPECT_EQ(Cat({first.list, second.list, rest.list}), SerialPortList(0x10000, 1));
}

TEST_F(SdpServerTest, NewRequestEndsTheTransactionBefore) {
  for (u8 channel = 1; channel <= 3; ++channel) AddSerialPortRecord(channel);
  // Only the first part is fetched, so this transaction is still open when the next request
  // arrives on the same channel.
  const Gathered begun = FirstPart(lcid, kSdpPeerCid, FirstRecordInParts(kNoContinuation));
  ASSERT_FALSE(begun.lastState.empty());
  const auto search = [](const Packet& continuation) {
    return SearchAttributeRequest(Des(Uuid16(0x1101)), 64, kAllAttributes, continuation);
  };
  // An empty continuation state starts afresh, and a channel keeps one transaction at a time, so
  // this search replaces the unfinished attribute request.
  const Gathered searched = FirstPart(lcid, kSdpPeerCid, search(kNoContinuation));
  ASSERT_FALSE(searched.lastState.empty());
  EXPECT_EQ(Exchange(FirstRecordInParts(begun.lastState)), std::vector<Packet>{ErrorPdu(kSdpErrorInvalidContinuation)});
  // The refused old state in between must leave the search intact: its remaining parts still
  // complete the list.
  const Gathered rest = FollowContinuation(lcid, kSdpPeerCid, search, searched.lastState);
  EXPECT_EQ(Cat({searched.list, rest.list}), ThreeSerialPortLists());
}

TEST_F(SdpServerSmallChannelTest, ClosingTheChannelEndsItsTransaction) {
  AddSerialPortRecord(1);
  ASSERT_FALSE(FirstPart(smallLcid, kSmallPeerCid, FirstRecordInParts(kNoContinuation)).lastState.empty());
  // Makes sure there is something to clean up; otherwise the count of 0 after the disconnection
  // would prove nothing.
  ASSERT_EQ(PendingTransactions(), 1u);
  PeerDisconnects(kLink1, smallLcid, kSmallPeerCid);
  EXPECT_EQ(PendingTransactions(), 0u);
}

TEST_F(SdpServerTest, AtMostEightChannelsKeepATransaction) {
  AddSerialPortRecord(1);
  // What is needed to go on with a transaction later: both channel IDs and the state its first
  // part returned.
  struct Begun {
    u16 lcid;
    u16 peerCid;
    Packet state;
  };
  std::vector<Begun> begun;
  for (u16 i = 0; i < 9; ++i) {
    const u16 peerCid = static_cast<u16>(0x0050 + i);
    // The fixture's channel serves as the first of the nine, and eight more are opened with peer
    // IDs 0x0051 to 0x0058.
    const u16 opened = i == 0 ? lcid : OpenSdpChannel(kLink1, peerCid);
    const u16 answerCid = i == 0 ? kSdpPeerCid : peerCid;
    // Stops after the first part on purpose, so that each transaction remains unfinished and takes
    // up a place.
    begun.push_back({opened, answerCid, FirstPart(opened, answerCid, FirstRecordInParts(kNoContinuation)).lastState});
    ASSERT_FALSE(begun.back().state.empty());
  }
  EXPECT_EQ(PendingTransactions(), 8u);
  // The ninth took the place of the oldest.
  EXPECT_EQ(ExchangeOn(begun[0].lcid, begun[0].peerCid, FirstRecordInParts(begun[0].state)),
            std::vector<Packet>{ErrorPdu(kSdpErrorInvalidContinuation)});
  // The second oldest transaction survives, which shows that just one was given up. Its first 20
  // octets were already fetched, leaving 20 and 12.
  const Gathered rest = FollowContinuation(begun[1].lcid, begun[1].peerCid, FirstRecordInParts, begun[1].state);
  EXPECT_EQ(rest.byteCounts, (std::vector<u16>{20, 12}));
}

TEST_F(SdpServerTest, ListLongerThanTheGatheredBoundEndsAtTheLastWholeAttribute) {
  // Five records with a text of 15000 octets each: 75000 octets of lists, more than a list can
  // count.
  const Packet text = Joined({kSdpText16, 0x3A, 0x98}, Packet(15000, 't'));
  // Each record's list takes 15009 octets: a 3-octet header, a 3-octet attribute ID and 15003 for
  // the text. Five with the outer header would make 75048, beyond the 65535 a two-octet length can
  // express.
  for (u8 channel = 1; channel <= 5; ++channel) {
    const u32 handle = AddSerialPortRecord(channel);
    InStack([&] { AddElement(handle, 0x0101, text); });
  }
  // The default channel carries the list in many parts, so the shortened list has to be consistent
  // across the entire transaction.
  const Gathered answer = FollowContinuation(lcid, kSdpPeerCid, [](const Packet& continuation) {
    return SearchAttributeRequest(Des(Uuid16(0x1101)), 0xFFFF, Des(Id(0x0101)), continuation);
  });
  // Four records' texts fit the bound; the fifth's list would not.
  const Packet one = Cat({Packet{0x36, 0x3A, 0x9E, 0x09, 0x01, 0x01}, text});
  // The outer length 0xEA84 is 60036, exactly four lists of 15009 octets. The fifth record is left
  // out entirely, and the header counts only what is present, so the client still receives a
  // well-formed sequence.
  EXPECT_EQ(answer.list, Cat({Packet{0x36, 0xEA, 0x84}, one, one, one, one}));
}

}  // namespace
