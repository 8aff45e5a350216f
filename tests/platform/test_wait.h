// Waiting in tests for something another thread does: observers record under the notifier's
// mutex and notify; the test waits for its condition with a generous bound. Durations are
// never asserted: the bound only keeps a broken test from hanging.
#pragma once

#include <chrono>

#include "platform/nt/notifier.h"

namespace testwait {

inline constexpr std::chrono::milliseconds kBound{5000};

// nt::Notifier with the tests' generous bound as the default.
class Notifier : public nt::Notifier {
 public:
  template <class P>
  bool WaitUntil(P condition, std::chrono::milliseconds bound = kBound) {
    return nt::Notifier::WaitUntil(condition, bound);
  }
};

template <class P>
bool PollUntil(P condition, std::chrono::milliseconds bound = kBound) {
  return nt::PollUntil(condition, bound);
}

}  // namespace testwait
