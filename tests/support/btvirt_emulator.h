// The emulated radio for stack-to-stack tests: BlueZ's controller emulator `btvirt -s -l0`,
// which gives every client of its Unix socket /tmp/bt-server-bredr a BR/EDR controller of its
// own, all of them in range of each other.
//
// The socket path is fixed, so each test process first gets a /tmp of its own: a private mount
// namespace with a tmpfs on /tmp. That must happen while the process has one thread only
// (unsharing the mount namespace is refused to a multi-threaded process), which is why the
// fixture does it in SetUpTestSuite, before any test has started a thread. Where this is not
// permitted (not root, no CAP_SYS_ADMIN) or btvirt is missing, the tests are skipped with the
// reason, never passed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

class BtvirtEmulator {
 public:
  static constexpr const char* kSocketPath = "/tmp/bt-server-bredr";
  // The lower serial port name that reaches it.
  static std::string Endpoint() { return std::string("unix:") + kSocketPath; }

  // Gives this process a private /tmp, once. Returns an empty string on success, otherwise why
  // it could not be done (the same answer on every later call).
  static std::string PreparePrivateTmp();

  BtvirtEmulator() = default;
  ~BtvirtEmulator() { Stop(); }
  BtvirtEmulator(const BtvirtEmulator&) = delete;
  BtvirtEmulator& operator=(const BtvirtEmulator&) = delete;

  // Starts the emulator and waits up to `bound` until its socket accepts connections. Returns
  // an empty string on success, otherwise the reason. Call from the main thread.
  std::string Start(std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
  // Stops the emulator this object started (SIGTERM, then SIGKILL if it does not end) and
  // reaps it. Does nothing when none runs.
  void Stop();
  bool Running() const { return pid_ > 0; }
  // Reaps the emulator if it has ended although nobody stopped it, and says how it ended;
  // returns an empty string while it runs (or none was started).
  std::string EndedOnItsOwn();

 private:
  pid_t pid_ = -1;
};

// Base fixture: a private /tmp for the test process and a fresh emulator for each test. Skips
// the test, with the reason, where the emulator cannot run (no permission, not installed); an
// emulator that is there but does not start fails the test.
class BtvirtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  BtvirtEmulator emulator;

 private:
  static std::string unavailable_;
};

// A derived fixture that overrides SetUp calls BtvirtTest::SetUp() first and returns when it
// skipped or failed: if (IsSkipped() || HasFatalFailure()) return;
