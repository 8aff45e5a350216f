// Two stacks, A and B, on controllers of the emulated radio, each with a host that answers the
// security and policy questions as the test sets them and an L2CAP user (L2capRecorder) that
// has registered the test's PSM. B's registration takes payloads of up to 1013 octets, so B
// announces its MTU; A keeps the default MTU and announces none.
//
// The recorders are filled on the dispatcher thread inside each stack: they are read inside
// the stack too (Enter, WaitInside).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "stack/hci/acl_links.h"
#include "stack/l2cap/l2cap.h"
#include "tests/btvirt/security_host_stack.h"
#include "tests/btvirt/two_stacks_fixture.h"
#include "tests/support/l2cap_recorder.h"

class L2capBtvirtTest : public TwoStacksTest<SecurityHostStack> {
 protected:
  static constexpr u16 kPsm = 0x1001;
  static constexpr u16 kReceiveMtuB = 1013;
  static constexpr u8 kPageScanRepetitionR1 = 0x01;
  static constexpr u8 kAllowRoleSwitch = 1;
  // Every step below takes well under a second on the emulator; the bound only keeps a broken
  // stack from hanging the test.
  static constexpr std::chrono::milliseconds kBound{5000};

  void BeforeStart() override {
    userA = std::make_unique<L2capRecorder>(a->Instance());
    userB = std::make_unique<L2capRecorder>(b->Instance());
  }
  void SetUp() override {
    TwoStacksTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(a->Enter([&] { return userA->Register(kPsm); }));
    ASSERT_TRUE(b->Enter([&] { return userB->Register(kPsm) && L2SetReceiveMtu(kPsm, kReceiveMtuB); }));
  }
  // The stacks have stopped: until then they may call into the recorders.
  void AfterStop() override {
    userA.reset();
    userB.reset();
  }

  // A asks for a channel to B on `psm`.
  void ConnectFromA(u16 psm, bool authentication = false, bool encryption = false) {
    a->Enter([&] {
      L2CA_ConnectReq(psm, &addressB, 0, kPageScanRepetitionR1, 0, 0, kAllowRoleSwitch, authentication, encryption,
                      false);
    });
  }
  // Waits until both users have been told of `count` channels in all.
  bool WaitEstablished(std::size_t count = 1) {
    return a->WaitInside([&] { return userA->established.size() == count; }, kBound) &&
           b->WaitInside([&] { return userB->established.size() == count; }, kBound);
  }
  static bool WaitLinkGone(SecurityHostStack& stack, const BD_ADDR& peer) {
    return stack.WaitInside([&] { return BD_ADDR2OpenLink(&peer) == nullptr; }, kBound);
  }
  bool WaitLinksGone() { return WaitLinkGone(*a, addressB) && WaitLinkGone(*b, addressA); }
  // A copy of the stack's record of its link to `peer`, none when there is none.
  static std::optional<TLinks> LinkOf(SecurityHostStack& stack, const BD_ADDR& peer) {
    return stack.Enter([&]() -> std::optional<TLinks> {
      const TLinks* link = BD_ADDR2OpenLink(&peer);
      if (link == nullptr) return std::nullopt;
      return *link;
    });
  }

  std::unique_ptr<L2capRecorder> userA, userB;
};
