/*
 * Ties a stack to the running test by capture name, and connects it to the emulator's endpoint.
 */
#include "tests/btvirt/btvirt_stack.h"

#include <gtest/gtest.h>

#include "tests/support/btvirt_emulator.h"

BtvirtStack::BtvirtStack(nt::Dispatcher& dispatcher, const std::string& localName)
    : ObservedStack(dispatcher, localName) {
  // Outside a running test the capture name is not set here.
  if (const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
    SetCaptureName(std::string(test->test_suite_name()) + "." + test->name() + "-" + localName);
  }
}

std::string BtvirtStack::Connect() { return ObservedStack::Connect(BtvirtEmulator::Endpoint()); }
