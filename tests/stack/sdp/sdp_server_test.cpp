// The SDP server driven over a real L2CAP channel to PSM 1: request PDUs in, response PDUs out,
// both octet for octet. Malformed and forged requests get their error code; a response never
// exceeds what the channel carries.
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/stack/sdp/sdp_server_fixture.h"

namespace {

// The root record as a ServiceAttributeResponse lists it.
const Packet kRootAttributeList{0x36, 0x00, 0x18, 0x09, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x09, 0x02, 0x00,
                                0x35, 0x03, 0x09, 0x01, 0x00, 0x09, 0x02, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x00};

Packet SearchRequest(const Packet& pattern, u16 maximumRecords, const Packet& continuation = kNoContinuation) {
  return SdpPdu(kSdpServiceSearchRequest, Cat({pattern, Be({maximumRecords}), continuation}));
}
Packet AttributeRequest(u32 handle, u16 maximumBytes, const Packet& ids,
                        const Packet& continuation = kNoContinuation) {
  return SdpPdu(kSdpServiceAttributeRequest, Cat({Be32(handle), Be({maximumBytes}), ids, continuation}));
}
Packet SearchAttributeRequest(const Packet& pattern, u16 maximumBytes, const Packet& ids,
                              const Packet& continuation = kNoContinuation) {
  return SdpPdu(kSdpServiceSearchAttributeRequest, Cat({pattern, Be({maximumBytes}), ids, continuation}));
}
// An attribute response carrying `list`, without continuation.
Packet AttributeResponse(u8 pduId, const Packet& list) {
  return SdpPdu(pduId, Cat({Be({static_cast<u16>(list.size())}), list, kNoContinuation}));
}
// The serial port record of SdpServerTest::AddSerialPortRecord as an attribute list.
Packet SerialPortList(u32 handle, u8 channel) {
  return Cat({Packet{0x36, 0x00, 0x31}, Packet{0x09, 0x00, 0x00, kSdpUint32}, Be32(handle),
              Packet{0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01},
              Packet{0x09, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x00, 0x03},
              Packet{0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08,
                     channel},
              Packet{0x09, 0x01, 0x00, 0x25, 0x03, 'C', 'O', 'M'}});
}
Packet SearchResponse(u16 total, const std::vector<u32>& handles) {
  Packet listed;
  for (u32 h : handles) listed = Cat({listed, Be32(h)});
  return SdpPdu(kSdpServiceSearchResponse,
                Cat({Be({total, static_cast<u16>(handles.size())}), listed, kNoContinuation}));
}
Packet PatternOf(int uuids) {
  Packet content;
  for (int i = 0; i < uuids; ++i) content = Cat({content, Uuid16(0x1101)});
  return Des(content);
}

TEST_F(SdpServerTest, AnswersTheRootRecord) {
  EXPECT_EQ(Exchange(AttributeRequest(0, 0xFFFF, kAllAttributes)),
            std::vector<Packet>{AttributeResponse(kSdpServiceAttributeResponse, kRootAttributeList)});
}

TEST_F(SdpServerTest, ServiceSearchCountsUpToTheMaximumAndListsTwelve) {
  std::vector<u32> handles;
  for (u8 channel = 1; channel <= 14; ++channel) handles.push_back(AddSerialPortRecord(channel));
  const std::vector<u32> first10(handles.begin(), handles.begin() + 10);
  const std::vector<u32> first12(handles.begin(), handles.begin() + 12);
  EXPECT_EQ(Exchange(SearchRequest(Des(Uuid16(0x1101)), 10)), std::vector<Packet>{SearchResponse(10, first10)});
  EXPECT_EQ(Exchange(SearchRequest(Des(Uuid16(0x1101)), 20)), std::vector<Packet>{SearchResponse(14, first12)});
  // Both UUIDs of the pattern must be in a record; RFCOMM is, inside its protocol list.
  EXPECT_EQ(Exchange(SearchRequest(Des(Cat({Uuid16(0x1101), Uuid16(0x0003)})), 2)),
            std::vector<Packet>{SearchResponse(2, {handles[0], handles[1]})});
  EXPECT_EQ(Exchange(SearchRequest(Des(Cat({Uuid16(0x1101), Uuid16(0x1102)})), 20)),
            std::vector<Packet>{SearchResponse(0, {})});
}

TEST_F(SdpServerTest, SearchAttributeListsEveryMatchingRecord) {
  const u32 first = AddSerialPortRecord(1);
  const u32 second = AddSerialPortRecord(2);
  const Packet lists = Cat({SerialPortList(first, 1), SerialPortList(second, 2)});
  EXPECT_EQ(Exchange(SearchAttributeRequest(Des(Uuid16(0x1101)), 0xFFFF, kAllAttributes)),
            std::vector<Packet>{AttributeResponse(kSdpServiceSearchAttributeResponse,
                                                  Joined({0x36, 0x00, static_cast<u8>(lists.size())}, lists))});
  // Two ID elements naming the same attribute write it twice; a record without any attribute
  // asked for is left out.
  InStack([] {
    const u32 nameless = SdAddSR();
    AddElement(nameless, 0x0001, Des(Uuid16(0x1101)));
    SdSetValid(nameless);
  });
  const Packet name{0x09, 0x01, 0x00, 0x25, 0x03, 'C', 'O', 'M'};
  const Packet nameTwice = Cat({Packet{0x36, 0x00, 0x10}, name, name});
  EXPECT_EQ(Exchange(SearchAttributeRequest(Des(Uuid16(0x1101)), 0xFFFF, Des(Cat({Id(0x0100), IdRange(0x0100, 0x0100)})))),
            std::vector<Packet>{AttributeResponse(kSdpServiceSearchAttributeResponse,
                                                  Cat({Packet{0x36, 0x00, 0x26}, nameTwice, nameTwice}))});
  EXPECT_EQ(Exchange(SearchAttributeRequest(Des(Uuid16(0x1105)), 0xFFFF, kAllAttributes)),
            std::vector<Packet>{AttributeResponse(kSdpServiceSearchAttributeResponse, Packet{0x36, 0x00, 0x00})});
}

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
  ASSERT_TRUE(InStack([&] { return SdDeleteSR(handle); }));
  EXPECT_EQ(Exchange(AttributeRequest(handle, 0xFFFF, kAllAttributes)),
            std::vector<Packet>{ErrorPdu(kSdpErrorInvalidRecordHandle)});
  EXPECT_EQ(Exchange(SearchRequest(Des(Uuid16(0x1101)), 5)), std::vector<Packet>{SearchResponse(0, {})});
}

struct ErrorCase {
  const char* name;
  Packet request;
  u16 code;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class SdpServerErrorTest : public SdpServerTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SdpServerErrorTest, AnswersTheErrorWithTheRequestsTransactionId) {
  const u32 handle = AddSerialPortRecord(1);
  EXPECT_EQ(Exchange(GetParam().request), std::vector<Packet>{ErrorPdu(GetParam().code)});
  // The channel still serves well-formed requests afterwards.
  EXPECT_EQ(Exchange(SearchRequest(Des(Uuid16(0x1101)), 5)), std::vector<Packet>{SearchResponse(1, {handle})});
}

Packet IdListOf(int ids) {
  Packet content;
  for (int i = 0; i < ids; ++i) content = Cat({content, Id(static_cast<u16>(i))});
  return Joined({kSdpDES16, static_cast<u8>(content.size() >> 8), static_cast<u8>(content.size())}, content);
}
Packet WithParameterLength(Packet pdu, u16 parameterLength) {
  pdu[3] = static_cast<u8>(parameterLength >> 8);
  pdu[4] = static_cast<u8>(parameterLength);
  return pdu;
}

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

INSTANTIATE_TEST_SUITE_P(Requests, SdpServerErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

TEST_F(SdpServerTest, DropsWhatIsNoRequestWithoutAnswer) {
  const Packet dropped[] = {
      Packet{},                                              // nothing at all
      Packet{kSdpServiceSearchRequest, 0x12, 0x34, 0x00},    // header cut short
      WithParameterLength(SdpPdu(kSdpServiceSearchResponse, Packet{0, 0, 0, 0, 0}), 6),  // response, wrong size
      SdpPdu(kSdpServiceSearchResponse, Packet{0, 0, 0, 0, 0}),  // response without a query of ours
      ErrorPdu(kSdpErrorInvalidSyntax),
  };
  for (const Packet& pdu : dropped) EXPECT_EQ(Exchange(pdu), std::vector<Packet>{}) << Hex(pdu);
}

// ---- responses fit the channel ----

class SdpServerSmallChannelTest : public SdpServerTest {
 protected:
  void SetUp() override {
    SdpServerTest::SetUp();
    // A second channel whose peer takes payloads of 48 octets only.
    smallLcid = OpenSdpChannel(kLink1, kSmallPeerCid, Packet{0x01, 0x02, 0x30, 0x00});
  }
  std::vector<Packet> ExchangeSmall(const Packet& pdu) {
    std::vector<Packet> answer = ExchangeOn(smallLcid, kSmallPeerCid, pdu);
    for (const Packet& p : answer) EXPECT_LE(p.size(), 48u);
    return answer;
  }
  static constexpr u16 kSmallPeerCid = 0x0041;
  u16 smallLcid = 0;
};

TEST_F(SdpServerSmallChannelTest, ServiceSearchListsOnlyTheHandlesThatFit) {
  std::vector<u32> handles;
  for (u8 channel = 1; channel <= 14; ++channel) handles.push_back(AddSerialPortRecord(channel));
  // 5 + 4 + 9 handles + 1 = 46 octets; a tenth handle would not fit 48.
  EXPECT_EQ(ExchangeSmall(SearchRequest(Des(Uuid16(0x1101)), 20)),
            std::vector<Packet>{SearchResponse(14, std::vector<u32>(handles.begin(), handles.begin() + 9))});
}

TEST_F(SdpServerSmallChannelTest, SearchAttributeResponseCountsEveryListHeader) {
  const u32 first = AddSerialPortRecord(1);
  const u32 second = AddSerialPortRecord(2);
  AddSerialPortRecord(3);
  // 40 octets for lists: the outer header, the first record's list (3 + 16), then the second
  // record's header and handle (3 + 8); the third record's list would hold nothing.
  const Packet lists = Cat({Packet{0x36, 0x00, 0x10, 0x09, 0x00, 0x00, kSdpUint32}, Be32(first),
                            Packet{0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01},
                            Packet{0x36, 0x00, 0x08, 0x09, 0x00, 0x00, kSdpUint32}, Be32(second)});
  EXPECT_EQ(ExchangeSmall(SearchAttributeRequest(Des(Uuid16(0x1101)), 0xFFFF, Des(IdRange(0x0000, 0x0001)))),
            std::vector<Packet>{AttributeResponse(kSdpServiceSearchAttributeResponse,
                                                  Joined({0x36, 0x00, static_cast<u8>(lists.size())}, lists))});
}

TEST_F(SdpServerSmallChannelTest, AttributeResponseEndsAtTheLastWholeAttribute) {
  const u32 handle = AddSerialPortRecord(7);
  // 40 octets for the list: its header and three attributes of 8; the protocol list (17) would
  // need 44.
  const Packet list = Cat({Packet{0x36, 0x00, 0x18, 0x09, 0x00, 0x00, kSdpUint32}, Be32(handle),
                           Packet{0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01},
                           Packet{0x09, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x00, 0x03}});
  EXPECT_EQ(ExchangeSmall(AttributeRequest(handle, 0xFFFF, kAllAttributes)),
            std::vector<Packet>{AttributeResponse(kSdpServiceAttributeResponse, list)});
}

TEST_F(SdpServerTest, OnlyTheAttributeResponseIsLimitedTo1024Octets) {
  // A channel that carries 2000 octets, so that only the byte count limits apply.
  InStack([] { L2().DefaultPayloadSize = 2000; });
  constexpr u16 kWidePeerCid = 0x0042;
  const u16 wideLcid = OpenSdpChannel(kLink1, kWidePeerCid, Packet{0x01, 0x02, 0xD0, 0x07});
  const u32 handle = AddSerialPortRecord(1);
  const Packet text = Joined({kSdpText16, 0x02, 0x58}, Packet(600, 'x'));  // 603 octets
  InStack([&] {
    AddElement(handle, 0x0101, text);
    AddElement(handle, 0x0102, text);
  });
  const Packet ids = Des(IdRange(0x0101, 0x0102));
  const Packet oneText = Cat({Packet{0x36, 0x02, 0x5E, 0x09, 0x01, 0x01}, text});
  const Packet bothTexts = Cat({Packet{0x36, 0x04, 0xBC, 0x09, 0x01, 0x01}, text, Packet{0x09, 0x01, 0x02}, text});
  for (u16 maximum : {u16{0xFFFF}, u16{1300}}) {
    EXPECT_EQ(ExchangeOn(wideLcid, kWidePeerCid, AttributeRequest(handle, maximum, ids)),
              std::vector<Packet>{AttributeResponse(kSdpServiceAttributeResponse, oneText)})
        << maximum;
  }
  EXPECT_EQ(ExchangeOn(wideLcid, kWidePeerCid, SearchAttributeRequest(Des(Uuid16(0x1101)), 0xFFFF, ids)),
            std::vector<Packet>{AttributeResponse(kSdpServiceSearchAttributeResponse,
                                                  Cat({Packet{0x36, 0x04, 0xBF}, bothTexts}))});
}

}  // namespace
