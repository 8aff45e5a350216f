// A minimal host for fuzz targets: plain memory, timers that fire only when the target moves
// the clock on (or fires them all), and a lower serial port fed from the fuzzer's input. No
// test framework, so it links into libFuzzer.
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
  // Moves the clock on, firing every timer that falls due meanwhile in order of its due time
  // (a timer armed by an expiry fires too when it falls due within the step).
  void AdvanceSeconds(u32 seconds);
  u32 nowMs = 0;

  void LsNeedToRead(u16 count, u8* destination) override;
  u16 LsRead(u16 count, u8* destination) override;
  u16 LsWrite(u16 count, const u8* source) override;
  // Completes one read with up to `n` octets of `data`; returns the octets taken (0 when no
  // read is armed).
  std::size_t CompleteRead(const u8* data, std::size_t n);
  void CompleteWrites();  // completes outstanding writes in full until none is left
  bool ReadArmed() const { return reads_.Armed(); }
  // When set, every octet handed to LsWrite is appended to `written` (for a fake controller).
  bool keepWritten = false;
  std::vector<u8> written;

  // The host's answers to the stack's policy questions (the neutral ones unless a target sets
  // others).
  int acceptAnswer = kHostAnswerNo;
  bool askAuthentication = false;
  bool wantEncryption = false;
  int HsAcceptCon(const BD_ADDR* address, u16 psm) override;
  bool HsAskAuthenticateLink(const BD_ADDR* address, u16 psm) override;
  bool HsWantEncryptionForServerPorts(const BD_ADDR* address, u16 psm) override;
  // Whether an open port device takes the data the virtual COMM layer receives (it then waits
  // in the port's read queue); by default none does and the data is dropped.
  bool takeReadData = false;
  bool HsReadAvailable(u8 port, const u8* data, u16 length) override;

  int failAllocationsAfter = -1;  // when >= 0, allocations fail once this many have succeeded
  std::size_t LiveAllocations() const { return live_.size(); }

 private:
  std::set<void*> live_;
  std::vector<void*> armedTimers_;  // contexts, in arming order
  std::set<void*> timerHandles_;
  HandDrivenReads reads_;
  u16 writeOutstanding_ = 0;
};

// Ends the run on a broken invariant, saying which: a finding.
[[noreturn]] void FuzzFinding(const char* what);
