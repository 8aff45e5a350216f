// Keeps a dispatcher busy, so that calls queued meanwhile wait behind the holding call until
// Release: what a test needs to look at something queued on the dispatcher before it runs.
// One hold per object.
#pragma once

#include "platform/nt/dispatcher.h"
#include "tests/platform/test_wait.h"

namespace testwait {

class DispatcherHold {
 public:
  explicit DispatcherHold(nt::Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  // Lets the holding call finish, and waits for it: it uses this object.
  ~DispatcherHold() {
    Release();
    dispatcher_.Drain();
  }
  DispatcherHold(const DispatcherHold&) = delete;
  DispatcherHold& operator=(const DispatcherHold&) = delete;

  // Queues the holding call and waits until it runs; false when it did not within the bound.
  bool Hold() {
    dispatcher_.Post([this] {
      gate_.Record([&] { held_ = true; });
      gate_.WaitUntil([&] { return released_; });
    });
    return gate_.WaitUntil([&] { return held_; });
  }
  void Release() { gate_.Record([&] { released_ = true; }); }

 private:
  nt::Dispatcher& dispatcher_;
  Notifier gate_;
  bool held_ = false, released_ = false;
};

}  // namespace testwait
