// The signalling channel's wire format: packets built byte for byte, commands read only within
// the frame, configuration options only within their command.
#include <cstring>

#include "stack/l2cap/l2cap_signalling_codec.h"
#include "tests/support/started_stack.h"

namespace {

using L2capSignallingCodec = StartedStackTest;

TEST_F(L2capSignallingCodec, PacketHasBothHeadersAndRoomForTheAclHeader) {
  InStack([] {
    // The last argument is the length of the command's data alone; the caller fills those 4 octets
    // in afterwards through L2SignallingData.
    TStackBuffer* packet = SetupLPBuffer(kL2ConnectionRequest, 0x07, 4);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->start, kStartL2capSignalling);
    u8* data = L2SignallingData(packet);
    WriteLE16(data, 0x0003);
    WriteLE16(data + 2, 0x0040);
    // The L2CAP length 8 is the 4-octet command header plus 4 octets of data, on channel 1. Code
    // 0x02, identifier 0x07 and data length 4 follow, then the two fields, low octet first.
    EXPECT_EQ(Packet(TlBufData(packet), TlBufData(packet) + packet->length),
              (Packet{0x08, 0x00, 0x01, 0x00, 0x02, 0x07, 0x04, 0x00, 0x03, 0x00, 0x40, 0x00}));
    TlFreeBuf(packet);
  });
}

// Collects commands until L2NextCommand returns false, whether at the end of the frame or at a
// command that does not fit. The data pointers refer to the octets of `frame`, so it must outlive
// the result.
std::vector<TCommand> Commands(const Packet& frame) {
  std::vector<TCommand> commands;
  TByteReader reader(frame.data(), frame.size());
  TCommand command{};
  while (L2NextCommand(reader, &command)) commands.push_back(command);
  return commands;
}

TEST(L2capSignallingCommands, AreReadOnlyWithinTheFrame) {
  const struct {
    const char* name;
    Packet frame;
    std::vector<std::pair<u8, u16>> commands;  // code, length
  } cases[] = {
      {"two commands", {0x08, 0x01, 0x02, 0x00, 0xAA, 0xBB, 0x0A, 0x02, 0x02, 0x00, 0x01, 0x00}, {{0x08, 2}, {0x0A, 2}}},
      {"empty data", {0x09, 0x01, 0x00, 0x00}, {{0x09, 0}}},
      {"length runs past the frame", {0x08, 0x01, 0x10, 0x00, 0xAA}, {}},
      {"second command cut short", {0x09, 0x01, 0x00, 0x00, 0x08, 0x02, 0x05, 0x00, 0x01}, {{0x09, 0}}},
      {"trailing octets shorter than a header", {0x09, 0x01, 0x00, 0x00, 0x08, 0x02}, {{0x09, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TCommand> commands = Commands(c.frame);
    ASSERT_EQ(commands.size(), c.commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      EXPECT_EQ(commands[i].code, c.commands[i].first);
      EXPECT_EQ(commands[i].length, c.commands[i].second);
      // Checks the pointer as well as the length: a command's data must end inside the frame it
      // was read from.
      EXPECT_LE(commands[i].data + commands[i].length, c.frame.data() + c.frame.size());
    }
  }
}

TEST(L2capConfigOptions, KnownOptionsAreTakenHintsSkippedUnknownListed) {
  // Type 3 and length 0x16, that is 22 octets: flags 0, service type 2, then five 32-bit fields,
  // low octet first. Token rate is 0x10 and peak bandwidth 0x30, with the bucket size 0x20 between
  // them.
  const Packet flow = {0x03, 0x16, 0x00, 0x02, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
                       0x30, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Types 0x85 and 0x05 differ only in the top bit, which marks a hint: the first may be skipped
  // silently, the second must be reported.
  Packet options = {0x01, 0x02, 0x28, 0x00,   // MTU 40
                    0x02, 0x02, 0x64, 0x00,   // flush time-out 100
                    0x85, 0x01, 0x00,         // a hint of unknown type
                    0x05, 0x01, 0x07};        // unknown
  options.insert(options.end(), flow.begin(), flow.end());
  TConfigOptions parsed;
  ASSERT_TRUE(L2ParseConfigOptions(options.data(), static_cast<u16>(options.size()), &parsed));
  EXPECT_TRUE(parsed.hasMtu);
  EXPECT_EQ(parsed.mtu, 40);
  EXPECT_EQ(parsed.flushTimeout, 100);
  ASSERT_TRUE(parsed.hasFlow);
  EXPECT_EQ(parsed.flow.serviceType, 2);
  EXPECT_EQ(parsed.flow.tokenRate, 0x10u);
  EXPECT_EQ(parsed.flow.peakBandwidth, 0x30u);
  EXPECT_FALSE(FlowEqual(parsed.flow, L2DefaultFlow()));
  EXPECT_TRUE(parsed.hasUnknown);
  // The unknown option is kept whole, with its type and length octets, and the hint before it
  // leaves no trace in the list.
  EXPECT_EQ(Packet(parsed.unknown, parsed.unknown + parsed.unknownLength), (Packet{0x05, 0x01, 0x07}));
}

// Broken framing fails the whole parse, while a known option with a wrong length is passed over
// and the parse succeeds. For example, {0x01, 0x02, 0x28} promises two octets and holds one, but
// {0x01, 0x01, 0x28} is complete and merely no MTU.
TEST(L2capConfigOptions, MalformedOrOddOptions) {
  const struct {
    const char* name;
    Packet options;
    bool wellFormed;
    bool hasMtu;
    bool hasUnknown;
  } cases[] = {
      {"option runs past the request", {0x01, 0x02, 0x28}, false, false, false},
      {"option header cut short", {0x01, 0x02, 0x30, 0x00, 0x01}, false, true, false},
      {"MTU of the wrong length is not used", {0x01, 0x01, 0x28}, true, false, false},
      {"flow specification of the wrong length is not used", {0x03, 0x02, 0x00, 0x01}, true, false, false},
      {"no options", {}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TConfigOptions parsed;
    EXPECT_EQ(L2ParseConfigOptions(c.options.data(), static_cast<u16>(c.options.size()), &parsed), c.wellFormed);
    // After a failed parse the fields are not compared, even where an option before the break was
    // complete.
    if (!c.wellFormed) continue;
    EXPECT_EQ(parsed.hasMtu, c.hasMtu);
    EXPECT_FALSE(parsed.hasFlow);
    EXPECT_EQ(parsed.hasUnknown, c.hasUnknown);
  }
}

TEST(L2capConfigOptions, UnknownOptionsBeyondTheListAreStillReported) {
  Packet options = {0x06, 200};
  options.resize(2 + 200, 0x00);
  TConfigOptions parsed;
  ASSERT_TRUE(L2ParseConfigOptions(options.data(), static_cast<u16>(options.size()), &parsed));
  EXPECT_TRUE(parsed.hasUnknown);
  // An option too large for the list is left out entirely rather than cut, so hasUnknown, not the
  // length, tells whether there was one.
  EXPECT_EQ(parsed.unknownLength, 0);
}

}  // namespace
