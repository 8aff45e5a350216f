// The stack's outstanding signalling requests: fresh identifiers, the limit of 32, and timers
// that end with their request and never act on a later one.
#include <vector>

#include "stack/l2cap/l2cap.h"
#include "stack/stack_instance.h"
#include "tests/support/started_stack.h"

namespace {

// Checks the stack's table of signalling requests on a started stack with a fake clock. New makes
// a request with its timer, DelID and DelIDsOfChannel end requests early, and advancing the host's
// seconds makes the remaining ones expire. L2ResetRequests is given RecordTimedOut, so an expiry
// shows up as an entry in gTimedOut and an ended request as its absence. The vector is shared by
// all tests here, which is why SetUp empties it before each.
std::vector<TUsedIDs> gTimedOut;
void RecordTimedOut(const TUsedIDs& request) { gTimedOut.push_back(request); }

class L2capRequests : public StartedStackTest {
 protected:
  void SetUp() override {
    StartedStackTest::SetUp();
    gTimedOut.clear();
    InStack([] { L2ResetRequests(RecordTimedOut); });
  }
  u8 New(u16 lcid, u32 seconds = kRequestSeconds, TReqSent kind = ConnectReqSent) {
    return InStack([&] { return NewEventEx(seconds, lcid, kind); });
  }
};

TEST_F(L2capRequests, IdentifiersAreFreshAndSkipZeroAndThoseInUse) {
  EXPECT_EQ(New(0x40), 1);
  EXPECT_EQ(New(0x41), 2);
  InStack([] {
    DelID(1);
    // Puts the counter just before its end: the next requests get 255, then 1, which DelID has
    // just freed, then 3.
    L2().requests.LastIdentifier = 254;
  });
  EXPECT_EQ(New(0x42), 255);
  EXPECT_EQ(New(0x43), 1) << "0 is skipped when the counter wraps";
  EXPECT_EQ(New(0x44), 3) << "2 is still outstanding";
  InStack([] { EXPECT_EQ(FindID(0), nullptr); });
}

TEST_F(L2capRequests, BeyondThirtyTwoARequestGoesWithoutIdentifierOrTimer) {
  for (int i = 0; i < kMaxOutstandingRequests; ++i) ASSERT_NE(New(0x40), 0);
  // Taken with the table full, so a timer armed for the refused request would show as a
  // difference.
  const std::size_t armed = host.ArmedTimers();
  EXPECT_EQ(New(0x40), 0);
  EXPECT_EQ(host.ArmedTimers(), armed);
  EXPECT_EQ(InStack([] { return L2().requests.AnzahlUsedIDs; }), kMaxOutstandingRequests);
}

TEST_F(L2capRequests, ExpiryIsReportedOnceAndEndsTheRequest) {
  const u8 id = New(0x40, kRequestSeconds, ConfigReqSent);
  host.AdvanceSeconds(kRequestSeconds - 1);
  EXPECT_TRUE(gTimedOut.empty());
  host.AdvanceSeconds(1);
  ASSERT_EQ(gTimedOut.size(), 1u);
  EXPECT_EQ(gTimedOut[0].identifier, id);
  EXPECT_EQ(gTimedOut[0].lcid, 0x40);
  EXPECT_EQ(gTimedOut[0].kind, ConfigReqSent);
  InStack([&] { EXPECT_EQ(FindID(id), nullptr); });
}

TEST_F(L2capRequests, EndedRequestsLeaveNoTimerBehind) {
  const u8 answered = New(0x40);
  New(0x41);
  New(0x41);
  InStack([&] {
    DelID(answered);
    DelIDsOfChannel(0x41);  // the channel went
  });
  host.AdvanceSeconds(3);
  New(0x41);  // a new channel with the same id
  // Brings the clock to kRequestSeconds, when the old timers would have fired; the request made at
  // second 3 has three seconds left.
  host.AdvanceSeconds(kRequestSeconds - 3);
  EXPECT_TRUE(gTimedOut.empty()) << "no timer of the old requests acts on the new one";
  host.AdvanceSeconds(3);
  EXPECT_EQ(gTimedOut.size(), 1u);
}

TEST_F(L2capRequests, PendingAnswerBuysTime) {
  const u8 id = New(0x40);
  host.AdvanceSeconds(4);
  // The new period counts from this call, so expiry comes 4 + kPendingConnectionSeconds after the
  // request was made.
  InStack([&] { ReplaceRequestTimer(id, kPendingConnectionSeconds); });
  host.AdvanceSeconds(kPendingConnectionSeconds - 1);
  EXPECT_TRUE(gTimedOut.empty());
  host.AdvanceSeconds(1);
  EXPECT_EQ(gTimedOut.size(), 1u);
}

}  // namespace
