// Two stacks, A and B, each on its own controller of the emulated radio and driven by one
// dispatcher: the common start of the stack-to-stack tests. `Stack` is the host the test needs
// (BtvirtStack, SecurityHostStack, PortHostStack).
//
// A derived fixture that overrides SetUp calls TwoStacksTest::SetUp() first and returns when it
// skipped or failed. Whatever the stacks call into (recorders, users) is made in BeforeStart
// and ended in AfterStop, so that it outlives the stacks.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/btvirt_dispatcher_test.h"

template <class Stack>
class TwoStacksTest : public BtvirtDispatcherTest {
 protected:
  void SetUp() override {
    BtvirtDispatcherTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    a = std::make_unique<Stack>(dispatcher, "Quenby A");
    b = std::make_unique<Stack>(dispatcher, "Quenby B");
    BeforeStart();
    ASSERT_EQ(a->Connect(), "");
    ASSERT_EQ(b->Connect(), "");
    ASSERT_TRUE(a->WaitReady()) << "stack A did not finish initialising its controller";
    ASSERT_TRUE(b->WaitReady()) << "stack B did not finish initialising its controller";
    addressA = a->Address();
    addressB = b->Address();
  }
  void TearDown() override {
    a.reset();
    b.reset();
    AfterStop();
    BtvirtDispatcherTest::TearDown();
  }
  virtual void BeforeStart() {}
  virtual void AfterStop() {}

  std::unique_ptr<Stack> a, b;
  BD_ADDR addressA{}, addressB{};
};
