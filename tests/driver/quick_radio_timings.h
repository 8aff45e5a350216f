// The radio's timings for the driver's tests on a radio of the test's own: no settling, and a
// start-up deadline and command queue checks short enough that a radio that never answers
// fails a test in half a second.
#pragma once

#include <chrono>

#include "driver/host/driver_host.h"

namespace driver_test {

inline driver::RadioTimings QuickTimings() {
  using namespace std::chrono_literals;
  driver::RadioTimings timings;
  timings.settle = 0ms;
  timings.startupDeadline = 500ms;
  timings.queuePoll = 10ms;
  return timings;
}

}  // namespace driver_test
