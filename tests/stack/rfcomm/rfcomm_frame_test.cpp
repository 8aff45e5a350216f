// The RFCOMM frame codec: FCS values worked out by hand from the CRC, frames built byte for
// byte in front of their information field, round trips, and malformed frames refused.
#include <cstring>
#include <vector>

#include "stack/rfcomm/rfcomm_frame.h"
#include "tests/support/started_stack.h"

namespace {

using Octets = std::vector<u8>;

// Counts up from first and wraps past 0xFF because of the cast to u8, so a long field still has
// predictable content: Range(1000, 0x30) starts again at 0x00 after 208 octets.
Octets Range(u16 count, u8 first) {
  Octets octets(count);
  for (u16 i = 0; i < count; ++i) octets[i] = static_cast<u8>(first + i);
  return octets;
}

// Used to spell out a whole expected frame as header, information field and FCS.
Octets Concat(const Octets& a, const Octets& b, const Octets& c) {
  Octets out;
  out.reserve(a.size() + b.size() + c.size());
  out.assign(a.begin(), a.end());
  for (u8 o : b) out.push_back(o);
  for (u8 o : c) out.push_back(o);
  return out;
}

// Puts the information field into a fresh buffer with the header room of an RFCOMM frame.
TStackBuffer* InformationBuffer(const Octets& information, u16 start = kStartRfcommFrame) {
  // The extra octet leaves room behind the information field for the FCS, which RfWriteFrame
  // appends in place. A smaller start shortens the header room, which is how the refusal cases
  // take it away.
  const unsigned size = start + static_cast<unsigned>(information.size()) + 1;
  TStackBuffer* buffer = TlAllocBuf(size, start, static_cast<unsigned>(information.size()));
  if (buffer != nullptr && !information.empty()) std::memcpy(TlBufData(buffer), information.data(), information.size());
  return buffer;
}

// Copies what the buffer holds at the moment of the call. After RfWriteFrame that is the whole
// frame, as start and length then include header and FCS.
Octets Contents(const TStackBuffer* buffer) {
  return Octets(TlBufData(buffer), TlBufData(buffer) + buffer->length);
}

// Expected values run by hand through the CRC register, one bit at a time.
TEST(RfcommFcs, MatchesValuesWorkedOutFromTheCrc) {
  // The address octet is the DLCI shifted left by two, plus 2 for C/R and 1 for the extension bit:
  // DLCI 2 gives 0x0B with C/R 1 and 0x09 with C/R 0. UIH rows cover two octets, address and
  // control; the other types cover the length octet as well.
  const struct {
    const char* name;
    Octets covered;
    u8 fcs;
  } cases[] = {
      {"SABM DLCI 0 P=1, initiator", {0x03, 0x3F, 0x01}, 0x1C},
      {"UA DLCI 0 F=1, responder", {0x03, 0x73, 0x01}, 0xD7},
      {"DISC DLCI 0 P=1", {0x03, 0x53, 0x01}, 0xFD},
      {"DM DLCI 2 F=1", {0x0B, 0x1F, 0x01}, 0x73},
      {"UIH DLCI 0", {0x03, 0xEF}, 0x70},
      {"UIH DLCI 2 P=1, C/R 0", {0x09, 0xFF}, 0x5C},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalcFCS(c.covered.data(), c.covered.size()), c.fcs);
    EXPECT_TRUE(CheckFCS(c.covered.data(), c.covered.size(), c.fcs));
    // Flips the lowest and then the highest bit of the FCS, so an error at either end of the octet
    // has to be noticed.
    for (u8 flip : {0x01, 0x80}) EXPECT_FALSE(CheckFCS(c.covered.data(), c.covered.size(), c.fcs ^ flip));
  }
  // With no octets the CRC register keeps its initial 0xFF, whose complement is 0. The null
  // pointer must not be read when the length is zero.
  EXPECT_EQ(CalcFCS(nullptr, 0), 0);
}

using RfcommFrameWrite = StartedStackTest;

// The length octet is the length shifted left by one plus an extension bit of 1, so 4 gives 0x09
// and 127 gives 0xFF. From 128 on, a clear extension bit announces a second octet: 128 becomes
// 0x00, 0x01.
TEST_F(RfcommFrameWrite, PrependsTheHeaderAndAppendsTheFcs) {
  const Octets long128 = Range(128, 0);
  const struct {
    const char* name;
    u8 dlci;
    u8 cr;
    TFrameType type;
    u8 pf;
    s32 credits;
    Octets information;
    Octets frame;
    // Expected offset after writing. Address, control and one length octet move it from 20 to 17;
    // a credit octet or a second length octet takes one more, giving 16.
    u16 start;
  } cases[] = {
      {"SABM DLCI 0", 0, 1, kFrameSABM, 1, kRfNoCredits, {}, {0x03, 0x3F, 0x01, 0x1C}, 17},
      {"UA DLCI 0", 0, 1, kFrameUA, 1, kRfNoCredits, {}, {0x03, 0x73, 0x01, 0xD7}, 17},
      {"DM DLCI 2", 2, 1, kFrameDM, 1, kRfNoCredits, {}, {0x0B, 0x1F, 0x01, 0x73}, 17},
      {"DM DLCI 62, which no link uses", 62, 1, kFrameDM, 1, kRfNoCredits, {}, {0xFB, 0x1F, 0x01, 0x91}, 17},
      {"UIH DLCI 0 command", 0, 1, kFrameUIH, 0, kRfNoCredits, {0xE3, 0x05, 0x0B, 0x8D},
       {0x03, 0xEF, 0x09, 0xE3, 0x05, 0x0B, 0x8D, 0x70}, 17},
      {"UIH with credits forces P/F", 2, 0, kFrameUIH, 0, 7, {0x41}, {0x09, 0xFF, 0x03, 0x07, 0x41, 0x5C}, 16},
      {"UIH 127 octets, one length octet", 2, 1, kFrameUIH, 0, kRfNoCredits, Range(127, 0),
       Concat({0x0B, 0xEF, 0xFF}, Range(127, 0), {0x9A}), 17},
      {"UIH 128 octets, two length octets", 2, 1, kFrameUIH, 0, kRfNoCredits, long128,
       Concat({0x0B, 0xEF, 0x00, 0x01}, long128, {0x9A}), 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failing ASSERT inside the lambda leaves only the lambda, so the loop still goes on to the
    // remaining cases.
    InStack([&] {
      TStackBuffer* buffer = InformationBuffer(c.information);
      ASSERT_NE(buffer, nullptr);
      // Must be taken before the write, because TlBufData follows start, which RfWriteFrame lowers
      // to the beginning of the header.
      const u8* information = TlBufData(buffer);
      EXPECT_TRUE(RfWriteFrame(buffer, c.dlci, c.cr, c.type, c.pf, c.credits));
      EXPECT_EQ(buffer->start, c.start);
      EXPECT_EQ(Contents(buffer), c.frame);
      // The information field stayed where it was: only headers moved into the room.
      EXPECT_EQ(TlBufData(buffer) + RfHeaderLength(static_cast<u16>(c.information.size()), c.credits != kRfNoCredits),
                information);
      TlFreeBuf(buffer);
    });
  }
}

// A refusal has to come before anything visible changes, since the caller still owns the buffer
// and may keep or free it with its information field intact.
TEST_F(RfcommFrameWrite, RefusesWhatCannotBeSentAndLeavesTheBufferAlone) {
  const struct {
    const char* name;
    u8 dlci;
    TFrameType type;
    s32 credits;
    // Sets the header room of the last two cases: two octets where the shortest header needs
    // three, and three where the credit octet makes it four.
    u16 start;
  } cases[] = {
      {"DLCI 64, past the address field", 64, kFrameSABM, kRfNoCredits, kStartRfcommFrame},
      {"unknown type", 2, static_cast<TFrameType>(0x12), kRfNoCredits, kStartRfcommFrame},
      {"credits on SABM", 2, kFrameSABM, 3, kStartRfcommFrame},
      {"credits on DLCI 0", 0, kFrameUIH, 3, kStartRfcommFrame},
      {"credits above 255", 2, kFrameUIH, 256, kStartRfcommFrame},
      {"negative credits", 2, kFrameUIH, -2, kStartRfcommFrame},
      {"no header room", 2, kFrameUIH, kRfNoCredits, static_cast<u16>(sizeof(TStackBuffer) + 2)},
      {"no room for the credit octet", 2, kFrameUIH, 1, static_cast<u16>(sizeof(TStackBuffer) + 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InStack([&] {
      TStackBuffer* buffer = InformationBuffer({0x55, 0x66}, c.start);
      ASSERT_NE(buffer, nullptr);
      EXPECT_FALSE(RfWriteFrame(buffer, c.dlci, 1, c.type, 1, c.credits));
      EXPECT_EQ(buffer->start, c.start);
      // An FCS appended before the refusal would show up here as a third octet.
      EXPECT_EQ(Contents(buffer), (Octets{0x55, 0x66}));
      TlFreeBuf(buffer);
    });
  }
}

// Covers the combinations that change the frame's layout: one or two length octets, with and
// without a credit octet, and information fields on types other than UIH. Zero credits still
// produce a credit octet, as only kRfNoCredits leaves it out.
TEST_F(RfcommFrameWrite, EveryBuiltFrameReadsBackAsBuilt) {
  const struct {
    u8 dlci;
    u8 cr;
    TFrameType type;
    u8 pf;
    s32 credits;
    u16 informationLength;
  } cases[] = {
      {0, 1, kFrameSABM, 1, kRfNoCredits, 0},   {0, 0, kFrameUA, 1, kRfNoCredits, 0},
      {5, 1, kFrameDISC, 1, kRfNoCredits, 0},   {60, 0, kFrameDM, 0, kRfNoCredits, 0},
      {0, 1, kFrameUIH, 0, kRfNoCredits, 10},   {3, 1, kFrameUIH, 0, kRfNoCredits, 127},
      {3, 0, kFrameUIH, 1, kRfNoCredits, 128},  {4, 1, kFrameUIH, 1, 0, 0},
      {4, 1, kFrameUIH, 1, 255, 1},             {4, 0, kFrameUIH, 0, 33, 127},
      {60, 1, kFrameUIH, 1, 12, 1000},          {7, 0, kFrameSABM, 0, kRfNoCredits, 200},
      {63, 1, kFrameSABM, 1, kRfNoCredits, 0},  {61, 0, kFrameDM, 1, kRfNoCredits, 0},
  };
  for (const auto& c : cases) {
    // The int casts make the one-octet values print as numbers rather than as characters.
    SCOPED_TRACE(testing::Message() << "DLCI " << int(c.dlci) << " type " << int(c.type) << " length "
                                    << c.informationLength << " credits " << c.credits);
    InStack([&] {
      const Octets information = Range(c.informationLength, 0x30);
      TStackBuffer* buffer = InformationBuffer(information);
      ASSERT_NE(buffer, nullptr);
      ASSERT_TRUE(RfWriteFrame(buffer, c.dlci, c.cr, c.type, c.pf, c.credits));
      // Also tells the parser whether credit flow is on. The case with DLCI 3, P/F 1 and no
      // credits needs it off, or the first information octet, 0x30, would be read as credits.
      const bool withCredits = c.credits != kRfNoCredits;
      TRfFrame frame{};
      ASSERT_EQ(RfParseFrame(TlBufData(buffer), buffer->length, withCredits, &frame), TRfParseResult::kOk);
      EXPECT_EQ(frame.dlci, c.dlci);
      EXPECT_EQ(frame.cr, c.cr);
      EXPECT_EQ(frame.type, c.type);
      // Credits force P/F on, so the case that asks for P/F 0 with 33 credits reads back 1.
      EXPECT_EQ(frame.pf, withCredits ? 1 : c.pf);
      EXPECT_EQ(frame.hasCredits, withCredits ? 1 : 0);
      EXPECT_EQ(frame.credits, withCredits ? c.credits : 0);
      EXPECT_EQ(frame.informationLength, c.informationLength);
      EXPECT_EQ(frame.announcedLength, c.informationLength);
      // For 1000 octets with credits the header is five octets: address, control, two of length
      // and one of credits. With the FCS the whole frame is 1006 octets.
      EXPECT_EQ(frame.headerLength, RfHeaderLength(c.informationLength, withCredits));
      EXPECT_EQ(frame.frameLength, buffer->length);
      EXPECT_EQ(frame.information, TlBufData(buffer) + frame.headerLength);
      EXPECT_EQ(Octets(frame.information, frame.information + frame.informationLength), information);
      // The parsed information pointer refers into this buffer, so it is freed only after the last
      // comparison.
      TlFreeBuf(buffer);
    });
  }
}

// Each frame sits in memory of exactly its own size, so the sanitizer builds catch any read
// past the received octets.
TEST(RfcommFrameParse, RefusesMalformedFrames) {
  // UIH rows measure the information field from the octets received: in 0x03, 0xEF, 0x03, 0x70
  // nothing is left between header and FCS, yet one octet is announced. Two length octets hold 15
  // bits, at most 0x7FFF, so 0x8000 information octets are too long whatever the length field
  // says.
  const struct {
    const char* name;
    Octets frame;
    bool creditFlow;
    TRfParseResult result;
  } cases[] = {
      {"empty", {}, false, TRfParseResult::kTooShort},
      {"address only", {0x03}, false, TRfParseResult::kTooShort},
      {"no length", {0x03, 0x3F}, false, TRfParseResult::kTooShort},
      {"no FCS", {0x03, 0x3F, 0x01}, false, TRfParseResult::kTooShort},
      {"second length octet missing", {0x03, 0x3F, 0x00}, false, TRfParseResult::kTooShort},
      {"two length octets, no FCS", {0x03, 0xEF, 0x00, 0x00}, false, TRfParseResult::kTooShort},
      {"credit octet missing", {0x09, 0xFF, 0x01}, true, TRfParseResult::kTooShort},
      {"credit octet, no FCS", {0x09, 0xFF, 0x01, 0x05}, true, TRfParseResult::kTooShort},
      {"address EA 0", {0x02, 0x3F, 0x01, 0x1C}, false, TRfParseResult::kBadAddress},
      {"unknown control", {0x03, 0x3E, 0x01, 0x1C}, false, TRfParseResult::kUnknownType},
      {"UIH length one, nothing received", {0x03, 0xEF, 0x03, 0x70}, false, TRfParseResult::kLengthPastPayload},
      {"UIH length 0x4000", {0x03, 0xEF, 0x00, 0x80, 0x41, 0x70}, false, TRfParseResult::kLengthPastPayload},
      {"SABM length one, only the FCS", {0x03, 0x3F, 0x03, 0x1C}, false, TRfParseResult::kLengthPastPayload},
      {"UIH length 127 with 126 octets", Concat({0x0B, 0xEF, 0xFF}, Range(126, 0), {0x9A}), false,
       TRfParseResult::kLengthPastPayload},
      {"SABM wrong FCS", {0x03, 0x3F, 0x01, 0x1D}, false, TRfParseResult::kBadFcs},
      {"UA with the SABM's FCS", {0x03, 0x73, 0x01, 0x1C}, false, TRfParseResult::kBadFcs},
      {"UIH wrong FCS", {0x03, 0xEF, 0x03, 0x41, 0x71}, false, TRfParseResult::kBadFcs},
      {"credits on DLCI 0", {0x03, 0xFF, 0x01, 0x05, 0x00}, true, TRfParseResult::kCreditNotAllowed},
      {"UIH beyond any length field", Concat({0x03, 0xEF, 0x01}, Octets(0x8000, 0x00), {0x70}), false,
       TRfParseResult::kTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Octets exact(c.frame);  // capacity equal to the size
    TRfFrame frame{};
    // A DLCI has six bits and ends at 63, so 0xAA cannot come from a frame and any write to the
    // field would show.
    frame.dlci = 0xAA;
    EXPECT_EQ(RfParseFrame(exact.data(), exact.size(), c.creditFlow, &frame), c.result);
    EXPECT_EQ(frame.dlci, 0xAA);  // nothing is reported from a refused frame
  }
}

// The counterpart of the length refusals: a UIH frame announcing less than it carries is accepted,
// while one announcing more is not.
TEST(RfcommFrameParse, TakesWhatTheFcsDoesNotCoverFromTheReceivedOctets) {
  const struct {
    const char* name;
    Octets frame;
    // Decides what P/F means on a UIH frame. With it off, the 0x41 after the length octet stays
    // information; with it on, the 0x09 in that place is the credit count. The SABM row shows that
    // it leaves other types alone.
    bool creditFlow;
    u8 dlci;
    u8 credits;
    Octets information;
    // The length field as received, which may differ from the information taken: the first row
    // announces 0 but delivers 6 - 3 - 1 = 2 octets.
    u16 announced;
    // Octets that belong to the frame, FCS included. The SABM followed by 0x99 counts 4 of the 5
    // received.
    u16 frameLength;
  } cases[] = {
      // UIH: the length field is not covered, the information field runs up to the FCS.
      {"UIH length says less", {0x03, 0xEF, 0x01, 0xAA, 0xBB, 0x70}, false, 0, 0, {0xAA, 0xBB}, 0, 6},
      {"UIH P/F without credit flow", {0x09, 0xFF, 0x03, 0x41, 0x5C}, false, 2, 0, {0x41}, 1, 5},
      {"UIH credits, no information", {0x09, 0xFF, 0x01, 0x09, 0x5C}, true, 2, 9, {}, 0, 5},
      // Other types: the FCS follows the announced field; what comes after it is not the frame's.
      {"SABM with an octet after the FCS", {0x03, 0x3F, 0x01, 0x1C, 0x99}, false, 0, 0, {}, 0, 4},
      {"SABM length in two octets", {0x03, 0x3F, 0x00, 0x00, 0x8D}, true, 0, 0, {}, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Octets exact(c.frame);
    TRfFrame frame{};
    ASSERT_EQ(RfParseFrame(exact.data(), exact.size(), c.creditFlow, &frame), TRfParseResult::kOk);
    EXPECT_EQ(frame.dlci, c.dlci);
    EXPECT_EQ(frame.credits, c.credits);
    EXPECT_EQ(Octets(frame.information, frame.information + frame.informationLength), c.information);
    EXPECT_EQ(frame.announcedLength, c.announced);
    EXPECT_EQ(frame.frameLength, c.frameLength);
  }
}

}  // namespace
