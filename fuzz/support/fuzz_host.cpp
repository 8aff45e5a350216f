/*
 * Stands in for the operating system beneath the stack: memory, timers and the serial port. Calls
 * into the stack go through Enter, which makes this instance current. Nothing happens by itself:
 * reads, writes and timers finish only when the target calls CompleteRead, CompleteWrites,
 * AdvanceSeconds or FireAllTimers, and those calls may lead the stack to arm new ones.
 */
#include "fuzz/support/fuzz_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stack/core/stack_frame.h"
#include "stack/core/timer_list.h"
#include "stack/hci/lower_transport.h"

namespace {
u32 TimeStamp() { return 0; }
const char* LocalName() { return "fuzz"; }
void IgnoreError(int) {}
const TTcbSystemFunctions kTable{TimeStamp, LocalName, IgnoreError, nullptr, nullptr};

struct HostTimer {
  void* context;
  u32 dueMs;
};
}  // namespace

FuzzHost::FuzzHost() = default;

FuzzHost::~FuzzHost() {
  // Shutdown comes first because the stack may still hand back timers and blocks, which needs both
  // sets intact. Whatever is left is released afterwards.
  if (instance.frame.StackInitialized) Shutdown();
  for (void* t : timerHandles_) delete static_cast<HostTimer*>(t);
  for (void* block : live_) std::free(block);
}

void FuzzHost::Start() {
  Enter([] { BT_Startup(&kTable); });
}
void FuzzHost::Shutdown() {
  Enter([] { BT_Shutdown(); });
}

void* FuzzHost::AllocateMemory(std::size_t size) {
  // A limit of 2 lets two allocations through, then sits at 0 and refuses the rest; a negative
  // limit is never counted down.
  if (failAllocationsAfter == 0) return nullptr;
  if (failAllocationsAfter > 0) failAllocationsAfter--;
  void* block = std::malloc(size);
  live_.insert(block);
  return block;
}

void FuzzHost::FreeMemory(void* block) {
  if (live_.erase(block) == 0) std::abort();  // freeing what we never handed out
  std::free(block);
}

THostTimer FuzzHost::AddTimerEvent(int seconds, void* context) {
  // Only the low 16 bits count: 65537 seconds becomes 1.
  auto* t = new HostTimer{context, nowMs + static_cast<u32>(seconds & 0xFFFF) * 1000u};
  timerHandles_.insert(t);
  if ((seconds & 0xFFFF) != kTimerDoNotArm) armedTimers_.push_back(t);
  return t;
}

void FuzzHost::ClearTimerEvent(THostTimer timer) {
  armedTimers_.erase(std::remove(armedTimers_.begin(), armedTimers_.end(), timer), armedTimers_.end());
  if (timerHandles_.erase(timer) != 0) delete static_cast<HostTimer*>(timer);
}

void FuzzHost::FireAllTimers() {
  std::vector<void*> due;
  // Timers armed by an expiry land in the emptied list and wait for the next call.
  due.swap(armedTimers_);
  for (void* t : due) {
    if (timerHandles_.erase(t) == 0) continue;  // cleared meanwhile
    void* context = static_cast<HostTimer*>(t)->context;
    delete static_cast<HostTimer*>(t);
    Enter([&] { HtTimerExpired(context); });
  }
}

void FuzzHost::AdvanceSeconds(u32 seconds) {
  const u32 target = nowMs + seconds * 1000u;
  for (;;) {
    auto due = armedTimers_.end();
    for (auto it = armedTimers_.begin(); it != armedTimers_.end(); ++it) {
      const u32 at = static_cast<HostTimer*>(*it)->dueMs;
      // The strict comparison lets the timer armed first win when two fall due together.
      if (at <= target && (due == armedTimers_.end() || at < static_cast<HostTimer*>(*due)->dueMs)) due = it;
    }
    if (due == armedTimers_.end()) break;
    auto* t = static_cast<HostTimer*>(*due);
    armedTimers_.erase(due);
    timerHandles_.erase(t);
    // The clock stands at the due time during the expiry, so a timer re-armed there counts from
    // that moment, not from the end of the step.
    nowMs = t->dueMs;
    void* context = t->context;
    delete t;  // a one-shot timer is gone once it has fired
    Enter([&] { HtTimerExpired(context); });
  }
  nowMs = target;
}

int FuzzHost::HsAcceptCon(const BD_ADDR*, u16) { return acceptAnswer; }
bool FuzzHost::HsAskAuthenticateLink(const BD_ADDR*, u16) { return askAuthentication; }
bool FuzzHost::HsWantEncryptionForServerPorts(const BD_ADDR*, u16) { return wantEncryption; }
bool FuzzHost::HsReadAvailable(u8, const u8*, u16) { return takeReadData; }

void FuzzHost::LsNeedToRead(u16 count, u8* destination) {
  reads_.Arm(count, destination);
}

u16 FuzzHost::LsRead(u16 count, u8*) {
  return reads_.Take(count);
}

u16 FuzzHost::LsWrite(u16 count, const u8* source) {
  if (count == 0) return 0;
  if (keepWritten) written.insert(written.end(), source, source + count);
  // The write is accepted whole, but the stack hears of its completion only from CompleteWrites.
  writeOutstanding_ = count;
  return count;
}

std::size_t FuzzHost::CompleteRead(const u8* data, std::size_t n) {
  if (!reads_.Armed()) return 0;
  n = reads_.Complete(data, n);
  Enter([] { LtReadDataAvailable(); });
  return n;
}

void FuzzHost::CompleteWrites() {
  for (int i = 0; i < 10000 && writeOutstanding_ != 0; ++i) {
    u16 n = writeOutstanding_;
    // Cleared before the call because LtWriteDone may start the next write, whose count would
    // otherwise be lost.
    writeOutstanding_ = 0;
    Enter([n] { LtWriteDone(n); });
  }
}

void FuzzFinding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}
