// Base fixture for tests that run the kernel layer against the emulated radio: a private /tmp,
// a fresh emulator and a running dispatcher for each test. A derived fixture that overrides
// SetUp calls BtvirtDispatcherTest::SetUp() first and returns when it skipped or failed; one
// that overrides TearDown ends what runs on the dispatcher before it calls
// BtvirtDispatcherTest::TearDown().
#pragma once

#include "platform/nt/dispatcher.h"
#include "tests/support/btvirt_emulator.h"

class BtvirtDispatcherTest : public BtvirtTest {
 protected:
  void SetUp() override {
    BtvirtTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dispatcher.Start();
  }
  void TearDown() override {
    dispatcher.Stop();
    BtvirtTest::TearDown();
  }

  nt::Dispatcher dispatcher;
};
