// The base fixture of the system tests on the emulated radio: the emulator (BtvirtTest), the
// quenby program found, and a temporary folder for the sides' stores, sockets and reports. A
// test target that includes it defines QUENBY_PROGRAM, as every target here does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "platform/win32/comm.h"
#include "tests/registry/temp_store.h"
#include "tests/support/btvirt_emulator.h"
#include "tests/system/quenby_side.h"

namespace system_test {

// Keeps a broken program from hanging a test; nothing here takes nearly as long when it works.
inline constexpr std::chrono::seconds kBound{20};
// A port's read and write time-outs: a request that gets nothing for this long ends with what it
// moved, so a lost octet shows as a short transfer instead of a hang.
inline constexpr win32::COMMTIMEOUTS kTransferTimeouts{0, 0, 15000, 0, 15000};

// A derived fixture that overrides SetUp calls QuenbySystemTest::SetUp() first and returns when
// it skipped or failed, as BtvirtTest asks.
class QuenbySystemTest : public BtvirtTest {
 protected:
  void SetUp() override {
    BtvirtTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(QuenbyProgram().empty()) << "cannot open " << QUENBY_PROGRAM;
    ASSERT_FALSE(folder.Path().empty());
  }

  registry_test::TempFolder folder;
};

}  // namespace system_test
