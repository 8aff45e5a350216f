// A minimal host for fuzz targets: plain memory, timers that never fire on their own, and a
// lower serial port fed from the fuzzer's input. No test framework, so it links into libFuzzer.
#pragma once

#include <cstddef>
#include <set>
#include <vector>

#include "stack/core/host_interface.h"
#include "stack/stack_instance.h"
#include "tests/support/hand_driven_reads.h"

class FuzzHost : public TStackHost {
 public:
  FuzzHost();
  ~FuzzHost() override;

  TStackInstance instance{this};
  template <class F>
  auto Enter(F&& f) {
    TStackScope scope(&instance);
    return f();
  }
  void Start();     // BT_Startup
  void Shutdown();  // BT_Shutdown

  void* AllocateMemory(std::size_t size) override;
  void FreeMemory(void* block) override;
  THostTimer AddTimerEvent(int seconds, void* context) override;
  void ClearTimerEvent(THostTimer timer) override;
  // Fires every armed timer once (in the order armed), as if their time had come.
  void FireAllTimers();

  void LsNeedToRead(u16 count, u8* destination) override;
  u16 LsRead(u16 count, u8* destination) override;
  u16 LsWrite(u16 count, const u8* source) override;
  // Completes one read with up to `n` octets of `data`; returns the octets taken (0 when no
  // read is armed).
  std::size_t CompleteRead(const u8* data, std::size_t n);
  void CompleteWrites();  // completes outstanding writes in full until none is left
  bool ReadArmed() const { return reads_.Armed(); }

  int failAllocationsAfter = -1;  // when >= 0, allocations fail once this many have succeeded
  std::size_t LiveAllocations() const { return live_.size(); }

 private:
  std::set<void*> live_;
  std::vector<void*> armedTimers_;  // contexts, in arming order
  std::set<void*> timerHandles_;
  HandDrivenReads reads_;
  u16 writeOutstanding_ = 0;
};
