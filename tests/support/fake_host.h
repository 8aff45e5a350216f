// A host for unit tests: memory that can be made to fail, a fake clock that runs timers
// without waiting, and a lower serial port whose reads and writes the test drives by hand.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stack/core/host_interface.h"
#include "stack/stack_instance.h"
#include "tests/support/hand_driven_reads.h"

class FakeHost : public TStackHost {
 public:
  FakeHost();
  ~FakeHost() override;

  TStackInstance instance{this};

  // Runs `f` inside the stack (the host's job on every entry).
  template <class F>
  auto Enter(F&& f) {
    TStackScope scope(&instance);
    return f();
  }

  // BT_Startup with this host's table, and BT_Shutdown.
  void Start();
  void Shutdown();
  const TTcbSystemFunctions& Table() const { return table_; }

  // ---- memory ----
  void* AllocateMemory(std::size_t size) override;
  void FreeMemory(void* block) override;
  // The n-th allocation from now (1 = the next one) fails; 0 switches failing off.
  void FailAllocation(int n) { failCountdown_ = n; failEvery_ = false; }
  // Every allocation from now on fails, until FailAllocation(0).
  void FailAllAllocations() { failEvery_ = true; }
  std::size_t LiveAllocations() const { return live_.size(); }
  int allocations = 0;
  // When set, sees every block (and its size) just before it is given back, e.g. to prove that
  // a secret was wiped.
  std::function<void(const u8* block, std::size_t size)> inspectBeforeFree;

  // ---- timers and clock ----
  THostTimer AddTimerEvent(int seconds, void* context) override;
  void ClearTimerEvent(THostTimer timer) override;
  // Moves the clock on, firing every due timer in order of its due time.
  void AdvanceMs(u32 ms);
  void AdvanceSeconds(u32 seconds) { AdvanceMs(seconds * 1000u); }
  std::size_t ArmedTimers() const;
  // The due time of the earliest armed timer; false when no timer is armed. Lets a driver of
  // several hosts move their clocks in step, one due time at a time.
  bool NextTimerDue(u32* dueMs) const;
  u32 nowMs = 1000000;

  // ---- lower serial port ----
  void LsNeedToRead(u16 count, u8* destination) override;
  u16 LsRead(u16 count, u8* destination) override;
  u16 LsWrite(u16 count, const u8* source) override;
  // Feeds received octets to the stack, at most `chunk` octets per completed read (0: as many
  // as the armed read asks for). Stops when no read is armed; returns the octets consumed.
  std::size_t Deliver(const std::vector<u8>& octets, std::size_t chunk = 0);
  bool ReadArmed() const { return reads_.Armed(); }
  u16 ArmedReadCount() const { return reads_.ArmedCount(); }
  // Completes the outstanding write with `n` octets (all of it when n is -1).
  void CompleteWrite(int n = -1);
  // Completes writes, in full, until none is outstanding.
  void PumpWrites();
  bool WriteOutstanding() const { return writeOutstanding_; }
  std::vector<u8> written;  // every octet handed to LsWrite, in order
  bool portOpen = true;     // LsWrite writes nothing while false
  int protocolViolations = 0;  // a second read or write started while one was outstanding

  // ---- the host table's slots ----
  std::string localName = "Quenby test";
  std::vector<int> stackErrors;
  struct NameReport {
    BD_ADDR address;
    bool known;
    std::string name;
  };
  std::vector<NameReport> remoteNames;
  int basebandDownCalls = 0;

  // ---- security answers ----
  int linkKeyAnswer = kHostAnswerNo;
  u8 linkKey[16] = {};
  int pinAnswer = kHostAnswerNo;
  std::string pin;
  int HsProvideLinkKey(const BD_ADDR* address, u8 key[16]) override;
  void HsLinkKeyNotification(const BD_ADDR* address, const u8 key[16], u8 type) override;
  void HsInvalidateLinkKey(const BD_ADDR* address) override;
  int HsProvidePIN(const BD_ADDR* address, char pinOut[20]) override;
  std::vector<BD_ADDR> linkKeyRequests, invalidatedKeys, pinRequests;
  struct StoredKey {
    BD_ADDR address;
    std::vector<u8> key;
    u8 type;
  };
  std::vector<StoredKey> storedKeys;

  // ---- connection policy answers ----
  int acceptAnswer = kHostAnswerNow;   // HsAcceptCon
  bool askAuthentication = false;      // HsAskAuthenticateLink
  bool wantEncryption = false;         // HsWantEncryptionForServerPorts
  int HsAcceptCon(const BD_ADDR* address, u16 psm) override;
  bool HsAskAuthenticateLink(const BD_ADDR* address, u16 psm) override;
  bool HsWantEncryptionForServerPorts(const BD_ADDR* address, u16 psm) override;
  struct PolicyQuestion {
    BD_ADDR address;
    u16 psm;
  };
  std::vector<PolicyQuestion> acceptQuestions, authenticationQuestions;

  // ---- virtual ports ----
  // What HsReadAvailable answers (true: an open device takes the data).
  bool deviceTakesData = true;
  struct PortEvent {
    char kind;  // 'C' completed, 'F' failed, 'D' disconnected, 'W' write done
    u8 port;
    int reason;
  };
  std::vector<PortEvent> portEvents;
  std::vector<std::pair<u8, std::vector<u8>>> dataOffered;  // HsReadAvailable (port, data)
  std::vector<std::pair<u8, u8>> modemStatus;                // HsSetMSC (port, status)
  // Which kinds of portEvents there were for `port`, in order (e.g. "CWWD").
  std::string PortEventsOf(u8 port) const;
  void HsConCompleted(u8 port) override { portEvents.push_back({'C', port, 0}); }
  void HsConFailed(u8 port, int reason) override { portEvents.push_back({'F', port, reason}); }
  void HsDisconnection(u8 port, int reason, const BD_ADDR*) override { portEvents.push_back({'D', port, reason}); }
  void HsWriteDone(u8 port) override { portEvents.push_back({'W', port, 0}); }
  bool HsReadAvailable(u8 port, const u8* data, u16 length) override {
    dataOffered.emplace_back(port, std::vector<u8>(data, data + length));
    return deviceTakesData;
  }
  void HsSetMSC(u8 port, u8 status, u8) override { modemStatus.emplace_back(port, status); }

  // ---- control channel: SDP channel events and PDUs no query of the stack's client took ----
  std::string controlEvents;  // 'E' channel open, 'N' no channel, 'D' channel gone, 'P' a PDU
  std::vector<std::vector<u8>> controlPdus;
  void CiConEstablished(const BD_ADDR*, u16, u16) override { controlEvents += 'E'; }
  void CiNoCon(const BD_ADDR*, int) override { controlEvents += 'N'; }
  void CiDisconnection(u16, int) override { controlEvents += 'D'; }
  // Keeps a copy and leaves the buffer to the stack.
  bool CiIncomingData(u16 lcid, u16 length, TStackBuffer* buffer) override;

  static FakeHost& Current();

 private:
  struct FakeTimer {
    u32 dueMs;
    void* context;
    bool armed;
  };
  std::list<std::unique_ptr<FakeTimer>> timers_;
  std::map<void*, std::size_t> live_;  // live blocks and their sizes
  int failCountdown_ = 0;
  bool failEvery_ = false;
  HandDrivenReads reads_;
  bool writeOutstanding_ = false;
  u16 writeCount_ = 0;
  TTcbSystemFunctions table_{};
};

// Octet helpers for readable expectations.
std::vector<u8> Bytes(std::initializer_list<int> values);
std::string Hex(const std::vector<u8>& octets);
BD_ADDR Address(std::initializer_list<int> lsbFirst);
