// Serial ports between two stacks on the emulated radio: A's ports open links to server channels
// B listens on, through the virtual COMM layer and RFCOMM over one L2CAP channel. Both hosts
// see the links open; a megabyte goes each way at once; modem status, port settings and line
// status reach the other host; closing from either side leaves nothing behind; two links share
// one multiplexer; a link to a channel nobody listens on is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stack/core/stack_frame.h"
#include "stack/hci/acl_links.h"
#include "stack/l2cap/l2cap.h"
#include "stack/rfcomm/rfcomm_commands.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "stack/stack_instance.h"
#include "stack/vcomm/vcomm.h"
#include "tests/btvirt/port_host_stack.h"
#include "tests/btvirt/port_stream.h"
#include "tests/btvirt/two_stacks_fixture.h"
#include "tests/support/l2cap_recorder.h"

namespace {

using Event = PortHostStack::LinkEvent;

// B listens on kChannel in each test, on kSecondChannel only where a test registers it, and on
// kUnregisteredChannel nowhere.
constexpr u8 kChannel = 1;
constexpr u8 kSecondChannel = 2;
constexpr u8 kUnregisteredChannel = 9;
// A's and B's numbers do not overlap, so an event recorded under the other side's port number
// fails the comparison instead of passing by chance.
constexpr u8 kPortA = 3;
constexpr u8 kSecondPortA = 4;
constexpr u8 kPortB = 5;
constexpr u8 kSecondPortB = 6;
constexpr u8 kPageScanRepetitionR1 = 0x01;
constexpr u8 kAllowRoleSwitch = 1;
// Opening, closing and commands take well under a second on the emulator; the bounds only keep
// a broken stack from hanging the test.
constexpr std::chrono::milliseconds kBound{5000};

// Compares whole vectors inside EXPECT_TRUE, so a failure prints the two sizes and the first
// differing octet instead of the contents. When one side is a prefix of the other, that octet
// number is the shorter length.
void ExpectReceivedWhole(const PortStream& receiver, const PortStream& sender) {
  EXPECT_TRUE(receiver.in == sender.out) << "port " << int{receiver.port} << " received " << receiver.in.size()
                                         << " octets of " << sender.out.size() << ", first difference at octet "
                                         << FirstDifference(receiver.in, sender.out);
}


// Tests start with B listening on kChannel and no link. Links are opened by A, and the helpers
// wait on recorded host events or look at the state inside a stack.
class RfcommPortTest : public TwoStacksTest<PortHostStack> {
 protected:
  void SetUp() override {
    TwoStacksTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before b is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(b->Enter([] { return HtRegisterResponder(kPortB, kPsmRfcomm, kChannel); }));
  }

  // True means only that the request was taken. The outcome comes later as an event: a request for
  // a channel without a listener also returns true and then reports kFailed.
  bool OpenFromA(u8 port, u8 channel) {
    return a->Enter([&] {
      return HtCreateCon(port, &addressB, kPsmRfcomm, channel, 0, kPageScanRepetitionR1, 0, kAllowRoleSwitch, false,
                         false);
    });
  }
  // Counts all events recorded for the port so far, not new ones. After Open has seen the first,
  // waiting for the close therefore takes a count of 2.
  static bool WaitEvent(PortHostStack& stack, u8 port, std::size_t count = 1) {
    return stack.notifier.WaitUntil(
        [&] {
          return static_cast<std::size_t>(std::count_if(stack.portEvents.begin(), stack.portEvents.end(),
                                                         [&](const auto& e) { return e.port == port; })) >= count;
        },
        kBound);
  }
  // Opens A's `portA` to B's `portB` on `channel`; both hosts are told the link opened.
  void Open(u8 portA, u8 portB, u8 channel) {
    ASSERT_TRUE(OpenFromA(portA, channel));
    ASSERT_TRUE(WaitEvent(*a, portA)) << "A's host was not told";
    ASSERT_TRUE(WaitEvent(*b, portB)) << "B's host was not told";
    // WaitEvent is content with more events than asked for; these checks demand exactly one, and
    // make the index 0 below valid.
    ASSERT_EQ(a->EventsOf(portA).size(), 1u);
    ASSERT_EQ(b->EventsOf(portB).size(), 1u);
    EXPECT_EQ(a->EventsOf(portA)[0].event, Event::kCompleted);
    EXPECT_EQ(b->EventsOf(portB)[0].event, Event::kCompleted);
  }
  // Waits until the stack holds no multiplexer, data link, L2CAP channel or ACL link.
  static bool WaitNothingLeft(PortHostStack& stack) {
    // The accessors take no stack argument, so the condition is evaluated inside `stack` to see
    // that stack's own state. It is polled because lower layers may still be closing when the host
    // has already been told.
    return stack.WaitInside(
        [] {
          return RfFirstUsedDLCI() == nullptr && Rf().SMAnchor.First() == nullptr &&
                 L2().UsedCIDsAnchor.First() == nullptr && Acl().AnzahlOpenLinks == 0;
        },
        kBound);
  }
  // What remains, for the message when something does.
  static std::string Leftovers(PortHostStack& stack) {
    // gtest evaluates a streamed message only on failure, so this is a second look after the wait
    // ran out; something released in between reads "gone".
    return stack.Enter([] {
      return "data link " + std::string(RfFirstUsedDLCI() != nullptr ? "left" : "gone") + ", multiplexer " +
             (Rf().SMAnchor.First() != nullptr ? "left" : "gone") + ", L2CAP channel " +
             (L2().UsedCIDsAnchor.First() != nullptr ? "left" : "gone") + ", ACL links " +
             std::to_string(Acl().AnzahlOpenLinks);
    });
  }
  // A port without an entry is reported as vCOMMFree, so callers need not tell a removed entry
  // from a free one.
  static TvCOMMStateEnum StateOf(PortHostStack& stack, u8 port) {
    return stack.Enter([&] {
      const TvCOMM* entry = vCOMMPtr(port);
      return entry != nullptr ? entry->state : vCOMMFree;
    });
  }
};

TEST_F(RfcommPortTest, OpensAndCarriesAMegabyteEachWayAtOnce) {
  Open(kPortA, kPortB, kChannel);
  PortStream fromA{a.get(), kPortA};
  PortStream fromB{b.get(), kPortB};
  // 1 << 20 is 1048576 octets for each side. Both streams go into one Transfer call, which makes
  // the two directions run together.
  Pair(fromA, fromB, 1u << 20, 0x11);
  const auto start = std::chrono::steady_clock::now();
  const bool finished = Transfer({&fromA, &fromB});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Printed before the assertion below, so the time and frame sizes are also there when the
  // transfer failed. The time is not checked; only Transfer's own bounds limit it.
  std::cout << "[ transfer ] 1 MiB each way in " << took.count() << " ms, frames of "
            << a->Enter([] { return RfGetOptimumWriteSize(HtGetRFCOMMHandle(kPortA)); }) << " (A) and "
            << b->Enter([] { return RfGetOptimumWriteSize(HtGetRFCOMMHandle(kPortB)); }) << " (B) octets\n";
  ASSERT_TRUE(finished) << Describe(fromA) << "; " << Describe(fromB);
  // PortStream::Finished accepts more octets than expected; the exact comparison here is what
  // catches surplus or altered ones.
  ExpectReceivedWhole(fromB, fromA);
  ExpectReceivedWhole(fromA, fromB);
  // Nothing more arrived or waits unread.
  EXPECT_EQ(a->Enter([] { return HtNbrOfBytesInReceiveQ(kPortA); }), 0u);
  EXPECT_EQ(b->Enter([] { return HtNbrOfBytesInReceiveQ(kPortB); }), 0u);
}

// The line status each host gives goes to the other at link open; modem status set later goes
// too (its break is not carried: only the signals octet travels), and is acknowledged.
TEST_F(RfcommPortTest, ModemStatusReachesTheOtherHost) {
  // The two values share no bit (0x48 & 0x84 is 0), so a status from the wrong side cannot pass
  // for the right one.
  constexpr u8 kStatusOfB = 0x48;  // RTR, IC
  constexpr u8 kSignals = 0x84;    // RTC, DV
  // Not zero, so that the zero break seen by B shows that it was not carried.
  constexpr u8 kBreak = 0x0A;
  // Has to be set before Open, since the status is sent as the link opens.
  b->notifier.Record([&] { b->lineStatus = kStatusOfB; });
  Open(kPortA, kPortB, kChannel);
  // Each side sends its status once at link open.
  ASSERT_TRUE(a->notifier.WaitUntil([&] { return !a->modemStatus.empty(); }, kBound)) << "B's status never came";
  // A's opening status must have arrived before the reports are counted below; coming later, it
  // would be taken for the one HtSetMSC sends.
  ASSERT_TRUE(b->notifier.WaitUntil([&] { return !b->modemStatus.empty(); }, kBound)) << "A's status never came";
  // The mask leaves only the signals a host sets, because the status octet has other bits too,
  // such as the flow control bit checked further down.
  a->notifier.Read([&] {
    EXPECT_EQ(a->modemStatus[0].port, kPortA);
    EXPECT_EQ(a->modemStatus[0].status & kRfSignalsFromUser, kStatusOfB);
  });
  const std::size_t before = b->notifier.Read([&] { return b->modemStatus.size(); });

  a->Enter([] { HtSetMSC(kPortA, kSignals, kBreak); });
  ASSERT_TRUE(b->notifier.WaitUntil([&] { return b->modemStatus.size() > before; }, kBound)) << "B was not told";
  b->notifier.Read([&] {
    const PortHostStack::ModemStatus& last = b->modemStatus.back();
    EXPECT_EQ(last.port, kPortB);
    EXPECT_EQ(last.status & kRfSignalsFromUser, kSignals);
    EXPECT_EQ(last.status & kRfSignalFC, 0) << "B's port was stopped";
    EXPECT_EQ(last.breakSignal, 0);
  });
  EXPECT_TRUE(a->notifier.WaitUntil(
      [&] {
        return std::any_of(a->acknowledgements.begin(), a->acknowledgements.end(), [](const auto& ack) {
          return ack.port == kPortA && ack.command == (kRfCmdMSC & kRfCommandKindMask);
        });
      },
      kBound))
      << "A's modem status was never acknowledged";
}

TEST_F(RfcommPortTest, PortSettingsReachTheOtherHostAndAreAnswered) {
  // B's reply below differs from this in the first value (0x03 against 0x07) and in the lowest bit
  // of the mask (0x3F7E against 0x3F7F), so B answers with settings other than those asked for.
  const TRPS wanted{0x07, 0x03, 0x00, 0x11, 0x13, 0x3F7F};
  Open(kPortA, kPortB, kChannel);
  // The reply is in place before A sends its command, as B's host may be asked at once.
  b->notifier.Record([&] { b->negotiatedReply = TRPS{0x03, 0x03, 0x00, 0x11, 0x13, 0x3F7E}; });
  ASSERT_TRUE(a->Enter([&] { return HtSetRPN(kPortA, &wanted); }));
  ASSERT_TRUE(b->notifier.WaitUntil([&] { return !b->negotiations.empty(); }, kBound)) << "B was not asked";
  b->notifier.Read([&] {
    ASSERT_EQ(b->negotiations.size(), 1u);
    const PortHostStack::Negotiation& n = b->negotiations[0];
    EXPECT_EQ(n.port, kPortB);
    EXPECT_EQ(n.requested.baudRate, wanted.baudRate);
    EXPECT_EQ(n.requested.dataFormat, wanted.dataFormat);
    EXPECT_EQ(n.requested.flowControl, wanted.flowControl);
    EXPECT_EQ(n.requested.xon, wanted.xon);
    EXPECT_EQ(n.requested.xoff, wanted.xoff);
    EXPECT_EQ(n.requested.parameterMask, wanted.parameterMask);
  });
  // B's answer came back: A's command is acknowledged.
  EXPECT_TRUE(a->notifier.WaitUntil(
      [&] {
        return std::any_of(a->acknowledgements.begin(), a->acknowledgements.end(), [](const auto& ack) {
          return ack.port == kPortA && ack.command == (kRfCmdRPN & kRfCommandKindMask);
        });
      },
      kBound))
      << "B's answer never reached A";
  // This test never registers kSecondPortB, so the port has no link to send the command on, and
  // the call must return false.
  EXPECT_FALSE(b->Enter([&] { return HtSetRPN(kSecondPortB, &wanted); })) << "a port without a link";
}

// The virtual COMM layer offers no operation that sends a line status, and RFCOMM none either:
// A's multiplexer sends the command frame itself, and B's host is told.
TEST_F(RfcommPortTest, LineStatusReachesTheOtherHost) {
  constexpr u8 kOverrun = 0x03;  // an error, of the overrun kind
  Open(kPortA, kPortB, kChannel);
  // gtest's fatal assertions need a function returning void, so the lambda reports each failure as
  // false and the assertion outside catches it.
  ASSERT_TRUE(a->Enter([] {
    _TDLCI* link = HtGetRFCOMMHandle(kPortA);
    if (link == nullptr) return false;
    // Two octets of command header, type and length, come before the RLS values.
    constexpr u16 kInformation = 2 + kRfRlsLength;
    // The information starts at kStartRfcommFrame, which leaves room in front of it for the lower
    // layers' headers, and two more octets are reserved behind it.
    TStackBuffer* buffer = TlAllocBuf(kStartRfcommFrame + kInformation + 2u, kStartRfcommFrame, kInformation);
    if (buffer == nullptr) return false;
    u8* p = TlBufData(buffer);
    p[0] = kRfCmdRLS | kRfCommandEA | kRfCommandCR;
    // The length sits above the extension bit, which is set because no further length octet
    // follows: a length of 2 is written as 5.
    p[1] = kRfRlsLength << 1 | 1;
    // The DLCI fills the upper six bits and both low bits are set, so DLCI 2 is written as 0x0B.
    // It names the link the status is about; the frame itself goes out on DLCI 0, the
    // multiplexer's control channel.
    p[2] = static_cast<u8>(link->dlci << 2 | 3);
    p[3] = kOverrun;
    // On success the buffer belongs to the send path and must not be touched again; on false it is
    // still ours and has to be freed here.
    if (SendCommandFrame(link->mux, 0, kFrameUIH, 0, buffer)) return true;
    TlFreeBuf(buffer);
    return false;
  }));
  ASSERT_TRUE(b->notifier.WaitUntil([&] { return !b->lineStatusReports.empty(); }, kBound)) << "B was not told";
  b->notifier.Read([&] {
    ASSERT_EQ(b->lineStatusReports.size(), 1u);
    EXPECT_EQ(b->lineStatusReports[0].port, kPortB);
    EXPECT_EQ(b->lineStatusReports[0].status, kOverrun);
  });
}

// The label becomes the end of the test's name, so it must be unique and made of letters and
// digits.
struct CloseCase {
  const char* label;
  bool closedByA;
};

class RfcommPortCloseTest : public RfcommPortTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(RfcommPortCloseTest, ClosingReachesTheOtherHostAndLeavesNothingBehind) {
  Open(kPortA, kPortB, kChannel);
  PortStream fromA{a.get(), kPortA};
  PortStream fromB{b.get(), kPortB};
  // Data goes both ways first, so the close is tried on a link that has been in use and not only
  // on a fresh one.
  Pair(fromA, fromB, 5000, 0x21);
  ASSERT_TRUE(Transfer({&fromA, &fromB})) << Describe(fromA) << "; " << Describe(fromB);

  const CloseCase c = GetParam();
  PortHostStack& closer = c.closedByA ? *a : *b;
  PortHostStack& other = c.closedByA ? *b : *a;
  const u8 closerPort = c.closedByA ? kPortA : kPortB;
  const u8 otherPort = c.closedByA ? kPortB : kPortA;
  ASSERT_TRUE(closer.Enter([&] { return HtCloseCon(closerPort); }));
  // The first event on each port was the opening, the second is the disconnection.
  ASSERT_TRUE(WaitEvent(other, otherPort, 2)) << "the other host was not told";
  ASSERT_TRUE(WaitEvent(closer, closerPort, 2)) << "the closing host was not told";
  const std::vector<PortHostStack::PortEvent> closerEvents = closer.EventsOf(closerPort);
  const std::vector<PortHostStack::PortEvent> otherEvents = other.EventsOf(otherPort);
  ASSERT_EQ(closerEvents.size(), 2u);
  ASSERT_EQ(otherEvents.size(), 2u);
  EXPECT_EQ(closerEvents[1].event, Event::kDisconnected);
  // The reason depends on who closed: the closer sees a local disconnect, its peer a remote one,
  // whichever of them opened the link.
  EXPECT_EQ(closerEvents[1].reason, kRfReasonLocalDisc);
  EXPECT_EQ(otherEvents[1].event, Event::kDisconnected);
  EXPECT_EQ(otherEvents[1].reason, kRfReasonRemoteDisc);

  EXPECT_TRUE(WaitNothingLeft(*a)) << "A: " << Leftovers(*a);
  EXPECT_TRUE(WaitNothingLeft(*b)) << "B: " << Leftovers(*b);
  // A's entry was created for this one link and ends with it, while B's was registered as a
  // responder and goes back to listening, even when B itself closed.
  EXPECT_EQ(StateOf(*a, kPortA), vCOMMFree) << "the opener's entry goes";
  EXPECT_EQ(StateOf(*b, kPortB), vCOMMListening);
  EXPECT_EQ(b->Enter([] { return HtGetRFCOMMHandle(kPortB); }), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Closers, RfcommPortCloseTest,
                         ::testing::Values(CloseCase{"ClosedByOpener", true}, CloseCase{"ClosedByListener", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(RfcommPortTest, SecondPortSharesTheMultiplexerAndBothCarryData) {
  // Must come before the second Open, or B would have no listener on that channel.
  ASSERT_TRUE(b->Enter([] { return HtRegisterResponder(kSecondPortB, kPsmRfcomm, kSecondChannel); }));
  Open(kPortA, kPortB, kChannel);
  Open(kSecondPortA, kSecondPortB, kSecondChannel);
  // The handles are checked for null first because the comparisons dereference them. One
  // multiplexer carries both links, and the DLCIs tell them apart, since each contains its server
  // channel number.
  a->Enter([] {
    ASSERT_NE(HtGetRFCOMMHandle(kPortA), nullptr);
    ASSERT_NE(HtGetRFCOMMHandle(kSecondPortA), nullptr);
    EXPECT_EQ(HtGetRFCOMMHandle(kPortA)->mux, HtGetRFCOMMHandle(kSecondPortA)->mux);
    EXPECT_NE(HtGetRFCOMMHandle(kPortA)->dlci, HtGetRFCOMMHandle(kSecondPortA)->dlci);
  });
  b->Enter([] {
    ASSERT_NE(HtGetRFCOMMHandle(kPortB), nullptr);
    ASSERT_NE(HtGetRFCOMMHandle(kSecondPortB), nullptr);
    EXPECT_EQ(HtGetRFCOMMHandle(kPortB)->mux, HtGetRFCOMMHandle(kSecondPortB)->mux);
  });
  EXPECT_EQ(a->Enter([] { return Acl().AnzahlOpenLinks; }), 1);

  PortStream firstA{a.get(), kPortA};
  PortStream firstB{b.get(), kPortB};
  PortStream secondA{a.get(), kSecondPortA};
  PortStream secondB{b.get(), kSecondPortB};
  // Each pair has its own seed: with equal data, octets delivered to the wrong port would go
  // unnoticed.
  Pair(firstA, firstB, 64 * 1024, 0x31);
  Pair(secondA, secondB, 64 * 1024, 0x51);
  // One call runs all four streams, so both links compete for the shared multiplexer.
  ASSERT_TRUE(Transfer({&firstA, &firstB, &secondA, &secondB}))
      << Describe(firstA) << "; " << Describe(firstB) << "; " << Describe(secondA) << "; " << Describe(secondB);
  ExpectReceivedWhole(firstB, firstA);
  ExpectReceivedWhole(firstA, firstB);
  ExpectReceivedWhole(secondB, secondA);
  ExpectReceivedWhole(secondA, secondB);
}

TEST_F(RfcommPortTest, LinkToAChannelNobodyListensOnIsRefused) {
  // The request itself succeeds; the refusal can only come from B and reaches A's host as the
  // event below.
  ASSERT_TRUE(OpenFromA(kPortA, kUnregisteredChannel));
  ASSERT_TRUE(WaitEvent(*a, kPortA)) << "A's host was not told";
  const std::vector<PortHostStack::PortEvent> events = a->EventsOf(kPortA);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, Event::kFailed);
  EXPECT_EQ(events[0].reason, kRfReasonRefused);
  // B's host hears nothing of the attempt, and its listener on kChannel stays as it was.
  EXPECT_TRUE(b->notifier.Read([&] { return b->portEvents.empty(); }));
  EXPECT_EQ(StateOf(*a, kPortA), vCOMMFree);
  EXPECT_EQ(StateOf(*b, kPortB), vCOMMListening);
  EXPECT_TRUE(WaitNothingLeft(*a)) << "A: " << Leftovers(*a);
  EXPECT_TRUE(WaitNothingLeft(*b)) << "B: " << Leftovers(*b);
}

}  // namespace
