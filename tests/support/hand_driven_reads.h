// The read side of a lower serial port driven by hand, shared by the in-process hosts of the
// unit tests, the fuzzers and the benchmarks: the stack arms one read (LsNeedToRead), the
// driver completes it with octets of its choosing, and the stack fetches the count (LsRead).
// No test framework here, so fuzzers and benchmarks can use it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "stack/core/bt_types.h"

class HandDrivenReads {
 public:
  // LsNeedToRead. False when a read was armed already (the stack must never do that); the new
  // one replaces it.
  bool Arm(u16 count, u8* destination) {
    const bool wasIdle = destination_ == nullptr;
    destination_ = destination;
    count_ = count;
    return wasIdle;
  }
  // LsRead: the octets the last completed read placed, once.
  u16 Take(u16 count) {
    const u16 n = std::min(delivered_, count);
    delivered_ = 0;
    return n;
  }
  bool Armed() const { return destination_ != nullptr; }
  u16 ArmedCount() const { return count_; }
  // Completes the armed read with at most `n` octets of `data`; returns how many it took (0
  // when no read is armed). The caller then enters the stack with LtReadDataAvailable.
  std::size_t Complete(const u8* data, std::size_t n) {
    if (destination_ == nullptr) return 0;
    n = std::min<std::size_t>(n, count_);
    std::memcpy(destination_, data, n);
    delivered_ = static_cast<u16>(n);
    destination_ = nullptr;
    count_ = 0;
    return n;
  }

 private:
  u8* destination_ = nullptr;
  u16 count_ = 0;
  u16 delivered_ = 0;
};
