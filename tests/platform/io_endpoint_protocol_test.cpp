/*
 * Checks the octet format of endpoint frames in both directions: what is encoded must decode to
 * the same frame, and malformed bodies and length prefixes must be refused. EveryKind supplies the
 * sample frames for the tests that loop over all layouts. BodyOf checks and strips the length
 * prefix, since the decoder takes the body alone.
 */
#include "platform/nt/io_endpoint_protocol.h"
#include "platform/nt/object_name_space.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

using Kind = nt::EndpointFrameKind;
using Octets = std::vector<std::uint8_t>;

// The body of an encoded frame, after its length prefix was checked against it.
Octets BodyOf(const Octets& frame) {
  EXPECT_GE(frame.size(), nt::kEndpointLengthSize);
  // The literal 4 must equal kEndpointLengthSize, the fixed extent of the span.
  const auto length = nt::EndpointBodyLength(std::span<const std::uint8_t, nt::kEndpointLengthSize>(frame.data(), 4));
  EXPECT_TRUE(length.has_value());
  // The prefix counts the body only, not its own octets.
  EXPECT_EQ(length.value_or(0), frame.size() - nt::kEndpointLengthSize);
  return Octets(frame.begin() + nt::kEndpointLengthSize, frame.end());
}

// The values sit at edges: an id that uses all eight octets, a read and a write at the maximum, a
// write with no data, and an information value, 0x100000000, that does not fit in 32 bits. A new
// kind must be added here for the looping tests to cover it.
std::vector<nt::EndpointFrame> EveryKind() {
  return {
      {.kind = Kind::Open, .id = 1, .data = {'\\', '\\', '.', '\\', 'C', 'O', 'M', '5'}},
      {.kind = Kind::Read, .id = 0x1122334455667788, .length = static_cast<std::uint32_t>(nt::kEndpointMaxData)},
      {.kind = Kind::Write, .id = 3, .data = Octets(nt::kEndpointMaxData, 0x5A)},
      {.kind = Kind::Write, .id = 4},
      {.kind = Kind::DeviceControl, .id = 5, .controlCode = 0x1B0048, .outputLength = 4, .data = {1, 2, 3}},
      {.kind = Kind::QueryInformation, .id = 6, .length = 24, .infoClass = 5},
      {.kind = Kind::SetInformation, .id = 7, .infoClass = 14, .data = {9, 8}},
      {.kind = Kind::Flush, .id = 8},
      {.kind = Kind::Cancel, .id = 1},
      {.kind = Kind::CleanUp, .id = 10},
      {.kind = Kind::Close, .id = 11},
      {.kind = Kind::Completion, .id = 12, .status = nt::STATUS_CANCELLED, .information = 0x100000000, .data = {7}},
      {.kind = Kind::Completion, .id = 13, .status = nt::STATUS_TIMEOUT},
  };
}

TEST(EndpointFrames, EveryKindComesBackAsItWasSent) {
  for (const nt::EndpointFrame& frame : EveryKind()) {
    const std::optional<nt::EndpointFrame> decoded = nt::DecodeEndpointBody(BodyOf(nt::EncodeEndpointFrame(frame)));
    ASSERT_TRUE(decoded.has_value()) << static_cast<int>(frame.kind);
    // Compares whole frames, so a field that the kind does not carry must come back with its
    // default value.
    EXPECT_EQ(*decoded, frame) << static_cast<int>(frame.kind);
  }
}

// Large writes and read completions are sent as a head followed by the data from where it lies,
// and received with the data left in the body: both must match the whole frame octet for octet.
TEST(EndpointFrames, AHeadWithItsDataIsTheWholeFrameAndDecodesInPlace) {
  for (const nt::EndpointFrame& frame : EveryKind()) {
    const Octets whole = nt::EncodeEndpointFrame(frame);
    // The head is given the size of the data to come, because its length prefix must already count
    // octets that are not in it yet.
    Octets joined = nt::EncodeEndpointHead(frame, frame.data.size());
    joined.insert(joined.end(), frame.data.begin(), frame.data.end());
    EXPECT_EQ(joined, whole) << static_cast<int>(frame.kind);

    const Octets body = BodyOf(whole);
    std::span<const std::uint8_t> data;
    const std::optional<nt::EndpointFrame> decoded = nt::DecodeEndpointBody(body, data);
    ASSERT_TRUE(decoded.has_value()) << static_cast<int>(frame.kind);
    // This form of the decoder hands the data out through the view and leaves the frame's own
    // vector empty.
    EXPECT_TRUE(decoded->data.empty());
    EXPECT_EQ(Octets(data.begin(), data.end()), frame.data) << static_cast<int>(frame.kind);
    if (!data.empty()) {
      // The view must end exactly where the body ends, which shows that it points into the body
      // and is not a copy. The body therefore has to outlive the view.
      EXPECT_EQ(data.data() + data.size(), body.data() + body.size());
    }
  }
  // A kind without data announces none, whatever it is given.
  EXPECT_EQ(nt::EncodeEndpointHead({.kind = Kind::Read, .id = 2, .length = 9}, 100),
            nt::EncodeEndpointFrame({.kind = Kind::Read, .id = 2, .length = 9}));
  // A malformed body leaves no view behind.
  std::span<const std::uint8_t> data;
  // One character over the longest object name, so the open is refused for its length alone.
  const Octets open = BodyOf(nt::EncodeEndpointFrame({.kind = Kind::Open, .id = 1, .data = Octets(nt::kMaxObjectNameLength + 1, 'a')}));
  EXPECT_FALSE(nt::DecodeEndpointBody(open, data).has_value());
  EXPECT_TRUE(data.empty());
}

TEST(EndpointFrames, NumbersAreLittleEndianAfterTheLengthKindAndId) {
  // The octets of the id all differ, so any swap in the byte order would show.
  const Octets frame = nt::EncodeEndpointFrame(
      {.kind = Kind::DeviceControl, .id = 0x0102030405060708, .controlCode = 0x1B0044, .outputLength = 4, .data = {0xAB}});
  // The length is 1 for the kind, 8 for the id, 4 for the control code, 4 for the output length
  // and 1 for the input: 18.
  const Octets expected = {
      18,   0,    0,    0,                                // body length
      4,                                                 // device control
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,    // id
      0x44, 0x00, 0x1B, 0x00,                            // control code
      4,    0,    0,    0,                               // output length
      0xAB,                                              // input
  };
  EXPECT_EQ(frame, expected);
}

TEST(EndpointFrames, EveryCutOfAFixedLayoutIsRefused) {
  for (const nt::EndpointFrame& frame : EveryKind()) {
    const Octets body = BodyOf(nt::EncodeEndpointFrame(frame));
    // Kinds that end in data of any length are cut only into their fixed part.
    const bool endsInData = frame.kind == Kind::Open || frame.kind == Kind::Write || frame.kind == Kind::DeviceControl ||
                            frame.kind == Kind::SetInformation || frame.kind == Kind::Completion;
    // The device control sample has a body of 20 octets, 3 of them data, so its fixed part is 17
    // and the cuts run from 0 to 16. Cut 0 tries an empty body.
    const std::size_t fixed = body.size() - (endsInData ? frame.data.size() : 0);
    for (std::size_t cut = 0; cut < fixed; ++cut) {
      EXPECT_FALSE(nt::DecodeEndpointBody(std::span(body.data(), cut)).has_value())
          << static_cast<int>(frame.kind) << " cut to " << cut;
    }
  }
}

TEST(EndpointFrames, MalformedBodiesAreRefused) {
  const auto body = [](const nt::EndpointFrame& frame) { return BodyOf(nt::EncodeEndpointFrame(frame)); };
  const auto withExtra = [&](const nt::EndpointFrame& frame) {
    Octets b = body(frame);
    b.push_back(0);
    return b;
  };
  // A 32-bit field of a body, rewritten: the fixed fields follow the kind (1) and id (8).
  const auto with = [&](const nt::EndpointFrame& frame, std::size_t at, std::uint32_t value) {
    Octets b = body(frame);
    // Writes the lowest octet first, as the format does: 0x1B0044 becomes 44 00 1B 00.
    for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return b;
  };
  // The smallest length that must be refused.
  const auto beyond = static_cast<std::uint32_t>(nt::kEndpointMaxData + 1);
  Octets unknownKind = body({.kind = Kind::Flush, .id = 1});
  // Only the kind octet of a valid flush changes, so nothing else can be the cause of the refusal.
  unknownKind[0] = 0x42;
  // The bad lengths are written into an encoded body, so these cases do not depend on what the
  // encoder does with a value out of range. Offset 9 is the first field after kind and id, 1 + 8;
  // offset 13 is the second.
  const Octets readTooLong = with({.kind = Kind::Read, .id = 1}, 9, beyond);
  const Octets outputTooLong = with({.kind = Kind::DeviceControl, .id = 1}, 13, beyond);
  const Octets queryTooLong = with({.kind = Kind::QueryInformation, .id = 1}, 13, beyond);
  Octets writeTooLong = body({.kind = Kind::Write, .id = 1});
  // A write has no length field of its own: its data is the rest of the body, so exceeding the
  // bound takes real octets.
  writeTooLong.resize(writeTooLong.size() + nt::kEndpointMaxData + 1);
  const struct Case {
    const char* what;
    Octets body;
  } cases[] = {
      {"an unknown kind", unknownKind},
      {"an open without a name", body({.kind = Kind::Open, .id = 1})},
      {"a read with an octet over", withExtra({.kind = Kind::Read, .id = 1, .length = 4})},
      {"a cancel with an octet over", withExtra({.kind = Kind::Cancel, .id = 1})},
      {"a close with an octet over", withExtra({.kind = Kind::Close, .id = 1})},
      {"a query with an octet over", withExtra({.kind = Kind::QueryInformation, .id = 1})},
      {"a read of more than the bound", readTooLong},
      {"output room beyond the bound", outputTooLong},
      {"a query of more than the bound", queryTooLong},
      {"a write of more than the bound", writeTooLong},
  };
  // EXPECT and not ASSERT, so one accepted body does not hide the cases after it.
  for (const Case& c : cases) EXPECT_FALSE(nt::DecodeEndpointBody(c.body).has_value()) << c.what;
}

TEST(EndpointFrames, ALengthPrefixOfNothingOrBeyondTheBoundIsRefused) {
  // Builds the prefix by hand, lowest octet first, so the check does not rest on the encoder.
  const auto prefix = [](std::uint32_t length) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                       static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  };
  // A body has at least a kind and an id, so a length of zero cannot be a frame.
  EXPECT_FALSE(nt::EndpointBodyLength(prefix(0)).has_value());
  EXPECT_FALSE(nt::EndpointBodyLength(prefix(nt::kEndpointMaxBody + 1)).has_value());
  EXPECT_FALSE(nt::EndpointBodyLength(prefix(0xFFFFFFFF)).has_value());
  // The bound itself is accepted and one more, above, is refused, which pins the limit exactly.
  EXPECT_EQ(nt::EndpointBodyLength(prefix(nt::kEndpointMaxBody)), nt::kEndpointMaxBody);
}

}  // namespace
