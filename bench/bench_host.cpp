#include "bench/bench_host.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "stack/hci/lower_transport.h"

void* BenchHost::AllocateMemory(std::size_t size) { return std::malloc(size); }
void BenchHost::FreeMemory(void* block) { std::free(block); }

// Timers are never run in the benchmarks; a non-null handle is all the stack needs.
THostTimer BenchHost::AddTimerEvent(int /*seconds*/, void* context) { return context; }
void BenchHost::ClearTimerEvent(THostTimer /*timer*/) {}

void BenchHost::LsNeedToRead(u16 count, u8* destination) {
  reads_.Arm(count, destination);
}

u16 BenchHost::LsRead(u16 count, u8* /*destination*/) {
  return reads_.Take(count);
}

// The octets are handed over as a port driver would take them; nothing is copied here.
u16 BenchHost::LsWrite(u16 count, const u8* /*source*/) {
  writeOutstanding_ = count;
  return count;
}

std::size_t BenchHost::Deliver(const u8* octets, std::size_t size) {
  std::size_t pos = 0;
  while (pos < size && reads_.Armed()) {
    pos += reads_.Complete(octets + pos, size - pos);
    Enter([] { LtReadDataAvailable(); });
  }
  return pos;
}

bool BenchHost::CompleteWrite() {
  if (writeOutstanding_ == 0) return false;
  u16 n = writeOutstanding_;
  writeOutstanding_ = 0;
  Enter([n] { LtWriteDone(n); });
  return true;
}
