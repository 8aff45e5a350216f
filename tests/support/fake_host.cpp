/*
 * Implements the services the stack asks of its host, with time, memory and the serial port under
 * the test's control. Calls into the stack go through Enter, which makes this host's instance the
 * current one; the stack calls back through the virtual methods or through the thunks in the
 * table. Nothing happens by itself: timers fire only in AdvanceMs, reads complete only in Deliver
 * and writes only in CompleteWrite. Such a call can re-enter this object before it returns, so
 * state is updated before the stack is entered.
 */
#include "tests/support/fake_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stack/core/stack_buffer.h"
#include "stack/core/stack_frame.h"
#include "stack/core/timer_list.h"
#include "stack/hci/lower_transport.h"

namespace {
// The table's functions receive no host pointer, so the thunks find their host through the current
// stack. They can be called only while a stack is entered.
u32 TimeStampThunk() { return FakeHost::Current().nowMs; }
const char* LocalNameThunk() { return FakeHost::Current().localName.c_str(); }
void StackErrorThunk(int code) { FakeHost::Current().stackErrors.push_back(code); }
void RemoteNameThunk(const BD_ADDR* address, const char* name) {
  // A null name is stored as an empty string with known set to false, which keeps it apart from a
  // name that is really empty.
  FakeHost::Current().remoteNames.push_back({*address, name != nullptr, name != nullptr ? name : ""});
}
void BasebandDownThunk() { FakeHost::Current().basebandDownCalls++; }
}  // namespace

FakeHost::FakeHost() {
  table_.GetTimeStamp = TimeStampThunk;
  table_.GetLocalName = LocalNameThunk;
  table_.StackError = StackErrorThunk;
  table_.RemoteNameKnown = RemoteNameThunk;
  table_.BasebandDown = BasebandDownThunk;
}

FakeHost::~FakeHost() {
  // Shutdown runs first because the stack may still give blocks back through FreeMemory, which
  // needs them in the live list. What remains afterwards is freed here without inspection.
  if (instance.frame.StackInitialized) Shutdown();
  for (auto& entry : live_) std::free(entry.first);
}

// The cast relies on the current stack having been built with a FakeHost as its host.
FakeHost& FakeHost::Current() { return *static_cast<FakeHost*>(CurrentStack().host); }

void FakeHost::Start() {
  Enter([&] { BT_Startup(&table_); });
}

void FakeHost::Shutdown() {
  Enter([&] { BT_Shutdown(); });
}

void* FakeHost::AllocateMemory(std::size_t size) {
  allocations++;
  if (failEvery_) return nullptr;
  // After FailAllocation(2) the first request lowers the countdown to 1 and succeeds, the second
  // reaches 0 and fails, and later ones succeed again.
  if (failCountdown_ > 0 && --failCountdown_ == 0) return nullptr;
  void* block = std::malloc(size);
  // Fresh memory is filled with a pattern, so that a field the stack forgets to set shows up.
  std::memset(block, 0xA5, size);
  live_.emplace(block, size);
  return block;
}

void FakeHost::FreeMemory(void* block) {
  auto it = live_.find(block);
  if (it == live_.end()) {
    std::fprintf(stderr, "FakeHost: free of a block that is not live\n");
    std::abort();
  }
  if (inspectBeforeFree) inspectBeforeFree(static_cast<const u8*>(block), it->second);
  live_.erase(it);
  std::free(block);
}

THostTimer FakeHost::AddTimerEvent(int seconds, void* context) {
  // Only the low 16 bits are compared with the marker. An unarmed timer still gets an entry and a
  // handle that can be cleared, but it does not fire.
  bool arm = (seconds & 0xFFFF) != kTimerDoNotArm;
  timers_.push_back(std::make_unique<FakeTimer>(
      FakeTimer{nowMs + static_cast<u32>(seconds) * 1000u, context, arm}));
  return timers_.back().get();
}

void FakeHost::ClearTimerEvent(THostTimer timer) {
  timers_.remove_if([timer](const std::unique_ptr<FakeTimer>& t) { return t.get() == timer; });
}

std::size_t FakeHost::ArmedTimers() const {
  return static_cast<std::size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](const auto& t) { return t->armed; }));
}

bool FakeHost::NextTimerDue(u32* dueMs) const {
  bool any = false;
  for (const auto& t : timers_) {
    if (t->armed && (!any || t->dueMs < *dueMs)) {
      *dueMs = t->dueMs;
      any = true;
    }
  }
  return any;
}

void FakeHost::AdvanceMs(u32 ms) {
  const u32 target = nowMs + ms;
  for (;;) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // The list is searched afresh after each expiry, because the callback may add or clear
      // timers. With the clock at 1000000 and an advance of 5000, a 2-second timer that re-arms
      // itself fires at 1002000 and 1004000, and the clock stops at 1005000. Among equal due times
      // the one added first wins.
      if ((*it)->armed && (*it)->dueMs <= target && (due == timers_.end() || (*it)->dueMs < (*due)->dueMs)) due = it;
    }
    if (due == timers_.end()) break;
    // The clock stands at the due time during the callback, so a timer started there counts from
    // that moment.
    nowMs = (*due)->dueMs;
    void* context = (*due)->context;
    timers_.erase(due);  // a one-shot timer is gone once it has fired
    Enter([&] { HtTimerExpired(context); });
  }
  nowMs = target;
}

void FakeHost::LsNeedToRead(u16 count, u8* destination) {
  if (!reads_.Arm(count, destination)) protocolViolations++;
}

u16 FakeHost::LsRead(u16 count, u8* /*destination*/) {
  // The octets were placed in the armed destination when the read completed, so only the count is
  // handed over here.
  return reads_.Take(count);
}

u16 FakeHost::LsWrite(u16 count, const u8* source) {
  if (!portOpen || count == 0) return 0;
  if (writeOutstanding_) protocolViolations++;
  written.insert(written.end(), source, source + count);
  writeOutstanding_ = true;
  writeCount_ = count;
  return count;
}

std::size_t FakeHost::Deliver(const std::vector<u8>& octets, std::size_t chunk) {
  std::size_t pos = 0;
  while (pos < octets.size() && reads_.Armed()) {
    const std::size_t rest = octets.size() - pos;
    // An armed read of 4 with a chunk of 3 completes with 3 octets. Entering the stack then gives
    // it the chance to arm the next read, without which the loop ends.
    pos += reads_.Complete(octets.data() + pos, chunk != 0 ? std::min(rest, chunk) : rest);
    Enter([&] { LtReadDataAvailable(); });
  }
  return pos;
}

void FakeHost::CompleteWrite(int n) {
  if (!writeOutstanding_) return;
  u16 done = n < 0 ? writeCount_ : static_cast<u16>(n);
  // The flag is cleared before the stack is entered, because LtWriteDone may start the next write.
  // Clearing it afterwards would lose that write, and LsWrite would count a violation.
  writeOutstanding_ = false;
  writeCount_ = 0;
  Enter([&] { LtWriteDone(done); });
}

void FakeHost::PumpWrites() {
  while (writeOutstanding_) CompleteWrite();
}

int FakeHost::HsProvideLinkKey(const BD_ADDR* address, u8 key[16]) {
  linkKeyRequests.push_back(*address);
  if (linkKeyAnswer == kHostAnswerNow) std::memcpy(key, linkKey, 16);
  return linkKeyAnswer;
}

void FakeHost::HsLinkKeyNotification(const BD_ADDR* address, const u8 key[16], u8 type) {
  storedKeys.push_back({*address, std::vector<u8>(key, key + 16), type});
}

void FakeHost::HsInvalidateLinkKey(const BD_ADDR* address) { invalidatedKeys.push_back(*address); }

int FakeHost::HsProvidePIN(const BD_ADDR* address, char pinOut[20]) {
  pinRequests.push_back(*address);
  if (pinAnswer == kHostAnswerNow) {
    std::memset(pinOut, 0, 20);
    // At most 16 octets are copied into the 20 zeroed ones, so even a longer PIN ends in a NUL.
    std::memcpy(pinOut, pin.c_str(), std::min<std::size_t>(pin.size(), 16));
  }
  return pinAnswer;
}

int FakeHost::HsAcceptCon(const BD_ADDR* address, u16 psm) {
  acceptQuestions.push_back({*address, psm});
  return acceptAnswer;
}

bool FakeHost::HsAskAuthenticateLink(const BD_ADDR* address, u16 psm) {
  authenticationQuestions.push_back({*address, psm});
  return askAuthentication;
}

bool FakeHost::HsWantEncryptionForServerPorts(const BD_ADDR* /*address*/, u16 /*psm*/) { return wantEncryption; }

std::string FakeHost::PortEventsOf(u8 port) const {
  std::string kinds;
  for (const PortEvent& e : portEvents) {
    if (e.port == port) kinds += e.kind;
  }
  return kinds;
}

std::vector<u8> Bytes(std::initializer_list<int> values) {
  std::vector<u8> out;
  for (int v : values) out.push_back(static_cast<u8>(v));
  return out;
}

std::string Hex(const std::vector<u8>& octets) {
  std::string s;
  char b[4];
  for (u8 o : octets) {
    // Two digits, a space and the NUL fill the four characters exactly. The last space is removed,
    // so 1 and 171 give "01 AB".
    std::snprintf(b, sizeof b, "%02X ", o);
    s += b;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

BD_ADDR Address(std::initializer_list<int> lsbFirst) {
  BD_ADDR a{};
  int i = 0;
  for (int v : lsbFirst) {
    // Values past the sixth are ignored and absent ones stay zero: 1, 2 gives 01 02 00 00 00 00.
    if (i < 6) a.octet[i++] = static_cast<u8>(v);
  }
  return a;
}

bool FakeHost::CiIncomingData(u16, u16 length, TStackBuffer* buffer) {
  const u8* data = TlBufData(buffer);
  controlEvents += 'P';
  // The smaller of the two lengths bounds the copy, so it does not read past what the buffer says
  // it holds.
  controlPdus.emplace_back(data, data + std::min<u16>(length, buffer->length));
  return false;
}
