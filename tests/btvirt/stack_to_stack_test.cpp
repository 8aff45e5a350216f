// Two stacks in one process, each on its own controller of the emulated radio.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "platform/nt/dispatcher.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "tests/btvirt/btvirt_stack.h"
#include "tests/btvirt/two_stacks_fixture.h"

namespace {

using namespace std::chrono_literals;

constexpr u8 kPageScanRepetitionR1 = 0x01;
constexpr u8 kAllowRoleSwitch = 1;
// Inquiry lengths are counted in units of 1.28 s.
constexpr u8 kShortInquiryLength = 2;
constexpr u8 kLongInquiryLength = 8;
constexpr u8 kUnlimitedResponses = 0;

// Generous: an inquiry alone runs for seconds.
constexpr auto kInquiryBound = 30000ms;
constexpr auto kLinkBound = 20000ms;

class StackToStackTest : public TwoStacksTest<BtvirtStack> {
 protected:
  // `from` asks for a baseband link to `to`, as L2CAP does: the link record first, then the
  // Create Connection.
  static void CreateLink(BtvirtStack& from, const BD_ADDR& to) {
    from.Enter([&] {
      AddConDevice(&to, true, true, kRoleMaster);
      HCI_Create_Connection_3(&to, kAclPacketTypesUpToFiveSlots, kPageScanRepetitionR1, 0, 0, kAllowRoleSwitch, false);
    });
  }
  static bool WaitLinkOpen(BtvirtStack& stack, const BD_ADDR& peer) {
    return stack.WaitInside(
        [&] { return GetACL_LinkState(&peer) == LinkOpen && BD_ADDR2CH(&peer) != kNoHandle; }, kLinkBound);
  }
  static bool WaitLinkGone(BtvirtStack& stack, const BD_ADDR& peer) {
    return stack.WaitInside([&] { return BD_ADDR2OpenLink(&peer) == nullptr; }, kLinkBound);
  }
  static void Disconnect(BtvirtStack& stack, const BD_ADDR& peer) {
    stack.Enter([&] { HCI_Disconnect(BD_ADDR2CH(&peer), kStatusUserEndedConnection); });
  }
};

TEST_F(StackToStackTest, EachStackInitialisesItsOwnController) {
  EXPECT_FALSE(SameAddress(addressA, InvalidBD_ADDR));
  EXPECT_FALSE(SameAddress(addressB, InvalidBD_ADDR));
  EXPECT_FALSE(SameAddress(addressA, addressB)) << AddressText(addressA);
  // The emulator refuses the vendor revision read; the stack carries on without it.
  for (BtvirtStack* stack : {a.get(), b.get()}) {
    EXPECT_TRUE(stack->notifier.Read([&] { return stack->stackErrors.empty(); }));
  }
}

TEST_F(StackToStackTest, RemoteNameIsTheNameTheOtherStackSet) {
  a->Enter([&] { HCI_Remote_Name_Request(&addressB, kPageScanRepetitionR1, 0, 0); });
  ASSERT_TRUE(a->notifier.WaitUntil([&] { return !a->names.empty(); }, kLinkBound));
  const auto report = a->NameOf(addressB);
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(report->name.has_value()) << "the request failed";
  EXPECT_EQ(*report->name, "Quenby B");
}

TEST_F(StackToStackTest, RemoteNameOfAnAbsentDeviceFails) {
  const BD_ADDR absent{{0x42, 0x00, 0x7F, 0x01, 0xAA, 0x00}};
  a->Enter([&] { HCI_Remote_Name_Request(&absent, kPageScanRepetitionR1, 0, 0); });
  ASSERT_TRUE(a->notifier.WaitUntil([&] { return !a->names.empty(); }, kLinkBound));
  const auto report = a->NameOf(absent);
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(report->name.has_value()) << *report->name;
  ASSERT_TRUE(a->WaitReady());
}

struct InquiryCase {
  const char* label;
  u8 length;
  u8 responses;
};

class InquiryTest : public StackToStackTest, public ::testing::WithParamInterface<InquiryCase> {};

// With one response asked for, the emulator ends the inquiry right after it, sooner than any
// real inquiry ends; the stack then resets its controller and initialises it again. The result
// is reported either way, and the controller serves the next request.
TEST_P(InquiryTest, FindsTheOtherStack) {
  const InquiryCase c = GetParam();
  a->Enter([&] { HCI_Inquiry(kGeneralInquiryLap, c.length, c.responses); });
  ASSERT_TRUE(a->notifier.WaitUntil([&] { return a->inquiryEnds > 0; }, kInquiryBound));
  EXPECT_TRUE(a->HasFound(addressB)) << "B (" << AddressText(addressB) << ") was not reported";
  EXPECT_FALSE(a->HasFound(addressA)) << "a controller does not find itself";
  ASSERT_TRUE(a->WaitReady()) << "the controller did not come back after the inquiry";

  a->Enter([&] { HCI_Remote_Name_Request(&addressB, kPageScanRepetitionR1, 0, 0); });
  ASSERT_TRUE(a->notifier.WaitUntil([&] { return !a->names.empty(); }, kLinkBound));
  EXPECT_EQ(a->NameOf(addressB).value_or(NameReport{}).name.value_or(""), "Quenby B");
}

INSTANTIATE_TEST_SUITE_P(Inquiries, InquiryTest,
                         ::testing::Values(InquiryCase{"EndsAfterOneResponse", kLongInquiryLength, 1},
                                           InquiryCase{"RunsItsFullLength", kShortInquiryLength,
                                                       kUnlimitedResponses}),
                         [](const auto& info) { return std::string(info.param.label); });

// A link made by A and taken down by A; then a new link made by A and taken down by B. Each
// time both sides lose their last link and report the baseband down.
TEST_F(StackToStackTest, LinksComeUpAndGoDownFromEitherSide) {
  struct Round {
    BtvirtStack* disconnecting;
    const BD_ADDR* peerOfDisconnecting;
  };
  const Round rounds[] = {{a.get(), &addressB}, {b.get(), &addressA}};
  // Controller resets at start-up report the baseband down as well; count from here.
  const int downsA = a->BasebandDowns(), downsB = b->BasebandDowns();
  int round = 0;
  for (const Round& r : rounds) {
    SCOPED_TRACE(round == 0 ? "initiator disconnects" : "acceptor disconnects");
    ++round;
    CreateLink(*a, addressB);
    ASSERT_TRUE(WaitLinkOpen(*a, addressB));
    ASSERT_TRUE(WaitLinkOpen(*b, addressA));
    a->Enter([&] { EXPECT_TRUE(IsInitiator(&addressB)); });
    b->Enter([&] { EXPECT_FALSE(IsInitiator(&addressA)); });

    Disconnect(*r.disconnecting, *r.peerOfDisconnecting);
    ASSERT_TRUE(WaitLinkGone(*a, addressB));
    ASSERT_TRUE(WaitLinkGone(*b, addressA));
    EXPECT_TRUE(a->notifier.WaitUntil([&] { return a->basebandDowns == downsA + round; }, kLinkBound));
    EXPECT_TRUE(b->notifier.WaitUntil([&] { return b->basebandDowns == downsB + round; }, kLinkBound));
    ASSERT_TRUE(a->WaitReady());
    ASSERT_TRUE(b->WaitReady());
  }
}

}  // namespace
