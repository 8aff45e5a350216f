// A minimal host for the benchmarks: plain memory, timers that never fire, and a lower serial
// port whose reads and writes the benchmark completes itself, as fast as the stack asks.
#pragma once

#include <cstddef>
#include <vector>

#include "stack/core/host_interface.h"
#include "stack/stack_instance.h"
#include "tests/support/hand_driven_reads.h"

class BenchHost : public TStackHost {
 public:
  TStackInstance instance{this};

  // Runs `f` inside the stack (the host's job on every entry).
  template <class F>
  auto Enter(F&& f) {
    TStackScope scope(&instance);
    return f();
  }

  void* AllocateMemory(std::size_t size) override;
  void FreeMemory(void* block) override;
  THostTimer AddTimerEvent(int seconds, void* context) override;
  void ClearTimerEvent(THostTimer timer) override;

  void LsNeedToRead(u16 count, u8* destination) override;
  u16 LsRead(u16 count, u8* destination) override;
  u16 LsWrite(u16 count, const u8* source) override;

  // Feeds `size` octets to the reader, each read completed with as much as it asked for.
  // Returns the octets taken (less than `size` only when the reader stopped reading).
  std::size_t Deliver(const u8* octets, std::size_t size);
  // Completes the outstanding write in full; false when none was outstanding.
  bool CompleteWrite();

 private:
  HandDrivenReads reads_;
  u16 writeOutstanding_ = 0;
};
