// Signalling frames as they arrive in ACL packets: joined to the length they announce before a
// command is read, cut at that length, and dropped (with nothing kept) when they cannot be
// completed.
#include "tests/stack/l2cap/l2cap_peer_fixture.h"

namespace {

using Signals = std::vector<Signal>;

// A signalling frame whose L2CAP header announces `announced` octets, followed by `commands`.
Packet SignallingFrame(u16 announced, const Packet& commands) {
  // The announced length is not derived from `commands`, so that a test can announce less than it
  // sends.
  return Cat({Le({announced, kL2SignallingChannel}), commands});
}
Packet Command(u8 code, u8 identifier, const Packet& data) {
  return Cat({Packet{code, identifier}, Le({static_cast<u16>(data.size())}), data});
}

// This command takes 8 octets, a 4-octet header and 4 of data, and kSecondEcho takes 4. A frame
// holding both therefore announces 12 and is 16 octets long with its L2CAP header.
const Packet kFirstEcho = Command(kL2EchoRequest, 0x51, Packet{1, 2, 3, 4});
const Packet kSecondEcho = Command(kL2EchoRequest, 0x52, {});
const Signals kBothAnswers = {{kL2EchoResponse, 0x51, Packet{1, 2, 3, 4}}, {kL2EchoResponse, 0x52, {}}};

class L2capSignallingFrames : public L2capPeerTest {
 protected:
  // `frame` cut at `cuts`: the first piece as a start packet, the others as continuations.
  std::vector<Packet> Pieces(const Packet& frame, std::initializer_list<std::size_t> cuts) {
    // The cuts are offsets from the start of the L2CAP header, in ascending order and within the
    // frame. Each ends one piece and begins the next, so {5, 13} on a 16-octet frame gives pieces
    // of 5, 8 and 3 octets.
    std::vector<Packet> pieces;
    std::size_t from = 0;
    for (std::size_t to : cuts) {
      pieces.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.begin() + static_cast<std::ptrdiff_t>(to));
      from = to;
    }
    pieces.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.end());
    return pieces;
  }
};

// In the 16-octet frame, octets 0 to 3 are the L2CAP header, 4 to 7 the first command's header, 8
// to 11 its data and 12 to 15 the second command. Cut 6 thus splits a command header and cut 10
// splits data.
TEST_F(L2capSignallingFrames, FrameInSeveralPacketsIsReadOnlyOnceWhole) {
  const Packet frame = SignallingFrame(12, Cat({kFirstEcho, kSecondEcho}));
  const struct {
    const char* name;
    std::vector<Packet> pieces;
  } cases[] = {
      {"cut between its commands", Pieces(frame, {12})},
      {"cut inside a command header", Pieces(frame, {6})},
      {"cut inside a command's data", Pieces(frame, {10})},
      {"in three packets", Pieces(frame, {5, 13})},
      {"an L2CAP header alone first", Pieces(frame, {4})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      SendAcl(kLink1, i == 0, c.pieces[i]);
      if (i + 1 < c.pieces.size()) {
        EXPECT_TRUE(TakeSignals().empty()) << "answered before the frame was whole";
      }
    }
    EXPECT_EQ(TakeSignals(), kBothAnswers);
  }
}

TEST_F(L2capSignallingFrames, FrameIsAsLongAsItAnnounces) {
  const std::size_t live = host.LiveAllocations();
  // The packet carries a second command beyond the frame, and a continuation follows.
  SendAcl(kLink1, true, SignallingFrame(8, Cat({kFirstEcho, kSecondEcho})));
  // The announced 8 octets cover only the first echo, so the frame was already complete and this
  // continuation has nothing to join. An answer with identifier 0x52 would mean that octets beyond
  // the frame were read.
  SendAcl(kLink1, false, kSecondEcho);
  EXPECT_EQ(TakeSignals(), (Signals{kBothAnswers[0]}));
  EXPECT_EQ(host.LiveAllocations(), live);
}

TEST_F(L2capSignallingFrames, FramesThatCannotBeCompletedAreDroppedAndKeepNothing) {
  // The command header takes 4 of the announced octets, so the data is the limit less 4. The frame
  // is joined and read, but the expected answer is a Command Reject that states the signalling
  // MTU, not an echo.
  const Packet longest = SignallingFrame(kL2SignallingReceiveLimit, Command(kL2EchoRequest, 0x53, Pattern(kL2SignallingReceiveLimit - 4)));
  const Packet tooLong = SignallingFrame(kL2SignallingReceiveLimit + 1, Command(kL2EchoRequest, 0x54, Pattern(kL2SignallingReceiveLimit - 3)));
  const Packet frame = SignallingFrame(12, Cat({kFirstEcho, kSecondEcho}));
  // In the last two cases a second start replaces the frame being joined, and the old frame's
  // remaining 10 octets then arrive as a continuation. They must not complete the old frame, even
  // though they would fit it exactly.
  const struct {
    const char* name;
    std::vector<std::pair<bool, Packet>> packets;
    Signals answers;
  } cases[] = {
      {"the longest frame the stack reads, in pieces",
       {{true, Packet(longest.begin(), longest.begin() + 300)}, {false, Packet(longest.begin() + 300, longest.end())}},
       {{kL2CommandReject, 0x53, Le({kRejectSignallingMtuExceeded, kControllerAclSize - kL2SignallingHeaders})}}},
      {"a frame longer than that",
       {{true, Packet(tooLong.begin(), tooLong.begin() + 300)}, {false, Packet(tooLong.begin() + 300, tooLong.end())}},
       {}},
      {"a continuation without a start", {{false, kFirstEcho}}, {}},
      {"a new start while joining",
       {{true, Packet(frame.begin(), frame.begin() + 6)},
        {true, SignallingFrame(4, kSecondEcho)},
        {false, Packet(frame.begin() + 6, frame.end())}},
       {kBothAnswers[1]}},
      {"a data frame's start while joining",
       {{true, Packet(frame.begin(), frame.begin() + 6)},
        {true, Cat({Le({20, 0x0077}), Pattern(4)})},
        {false, Packet(frame.begin() + 6, frame.end())}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Measured anew for each case and compared after a good frame has gone through, so a case that
    // leaves something behind fails under its own name.
    const std::size_t live = host.LiveAllocations();
    for (const auto& [start, data] : c.packets) SendAcl(kLink1, start, data);
    EXPECT_EQ(TakeSignals(), c.answers);
    // The next frame is read as ever.
    SendAcl(kLink1, true, frame);
    EXPECT_EQ(TakeSignals(), kBothAnswers);
    EXPECT_EQ(host.LiveAllocations(), live) << "nothing is kept of a frame that cannot be completed";
  }
}

TEST_F(L2capSignallingFrames, StartTooShortToReadEndsTheFrameBeingJoined) {
  const Packet frame = SignallingFrame(12, Cat({kFirstEcho, kSecondEcho}));
  const std::size_t live = host.LiveAllocations();
  SendAcl(kLink1, true, Packet(frame.begin(), frame.begin() + 6));
  // Three octets hold the length but not the whole channel field, so this start cannot be assigned
  // to a channel. It still ends the earlier frame, whose remainder is sent next and must go
  // unanswered.
  SendAcl(kLink1, true, Packet{0x0C, 0x00, 0x01});
  EXPECT_EQ(host.LiveAllocations(), live) << "the frame in progress is still held";
  SendAcl(kLink1, false, Packet(frame.begin() + 6, frame.end()));
  EXPECT_TRUE(TakeSignals().empty());
}

TEST_F(L2capSignallingFrames, LinkLossDropsTheFrameBeingJoined) {
  // The first round makes the records later rounds reuse (recycled timer elements).
  LoseLink(kLink1, kStatusUserEndedConnection);
  ConnectDevice(kDevice1, kLink1);
  // Taken after one loss and reconnection, so that it compares with the count after the second,
  // when the link is in the same state.
  const std::size_t live = host.LiveAllocations();
  const Packet frame = SignallingFrame(12, Cat({kFirstEcho, kSecondEcho}));
  SendAcl(kLink1, true, Packet(frame.begin(), frame.begin() + 6));
  EXPECT_GT(host.LiveAllocations(), live) << "the frame in progress is held";
  LoseLink(kLink1, kStatusUserEndedConnection);
  ConnectDevice(kDevice1, kLink1);  // a new link with the same handle
  EXPECT_EQ(host.LiveAllocations(), live);
  // These octets would complete the old frame exactly, and the handle is the same, so only
  // dropping the frame with its link keeps them from being answered.
  SendAcl(kLink1, false, Packet(frame.begin() + 6, frame.end()));
  EXPECT_TRUE(TakeSignals().empty()) << "the old link's frame was completed on the new one";
}

TEST_F(L2capSignallingFrames, ShutdownFreesAFrameBeingJoined) {
  const Packet frame = SignallingFrame(12, Cat({kFirstEcho, kSecondEcho}));
  const std::size_t live = host.LiveAllocations();
  SendAcl(kLink1, true, Packet(frame.begin(), frame.begin() + 6));
  // Without a held frame the check after the shutdown would prove nothing about joining, so the
  // test stops here if none is held.
  ASSERT_GT(host.LiveAllocations(), live) << "the frame in progress is held";
  host.Shutdown();
  // The count is compared with zero, not with `live`, because shutdown must release the stack's
  // other allocations too.
  EXPECT_EQ(host.LiveAllocations(), 0u);
}

}  // namespace
