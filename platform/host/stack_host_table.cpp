// StackHost: the host function table handed to BT_Startup. The slots are plain functions; each
// finds its StackHost through the instance the stack is running in.
#include "platform/host/stack_host.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace host {

const TTcbSystemFunctions StackHost::kTable = {
    &StackHost::TimeStampSlot,   &StackHost::LocalNameSlot,    &StackHost::StackErrorSlot,
    &StackHost::RemoteNameKnownSlot, &StackHost::BasebandDownSlot,
};

StackHost& StackHost::Current() { return *static_cast<StackHost*>(CurrentStack().host); }

u32 StackHost::TimeStampSlot() { return Current().TimeStamp(); }
const char* StackHost::LocalNameSlot() { return Current().LocalNameForStack(); }
void StackHost::StackErrorSlot(int code) { Current().OnStackError(code); }
void StackHost::RemoteNameKnownSlot(const BD_ADDR* address, const char* name) {
  Current().OnRemoteNameKnown(address, name);
}
void StackHost::BasebandDownSlot() { Current().OnBasebandDown(); }

u32 StackHost::TimeStamp() {
  // Only differences matter to the stack, so a monotonic clock serves; the low 32 bits wrap.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<u32>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void StackHost::OnStackError(int code) {
  if (onStackError) onStackError(code);
}

void StackHost::OnRemoteNameKnown(const BD_ADDR* address, const char* name) {
  if (onRemoteNameKnown && address != nullptr) onRemoteNameKnown(*address, name);
}

void StackHost::OnBasebandDown() {
  if (onBasebandDown) onBasebandDown();
}

void StackHost::SetLocalName(const std::string& name) {
  std::lock_guard<std::mutex> guard(nameMutex_);
  localName_ = name.substr(0, sizeof nameForStack_ - 1);
}

// A copy that stays put while the stack copies it, refreshed at each call.
const char* StackHost::LocalNameForStack() {
  std::lock_guard<std::mutex> guard(nameMutex_);
  const std::size_t n = std::min(localName_.size(), sizeof nameForStack_ - 1);
  std::memcpy(nameForStack_, localName_.data(), n);
  nameForStack_[n] = '\0';
  return nameForStack_;
}

}  // namespace host
