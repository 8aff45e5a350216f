// The registry thread: registry work that the stack's answers need (reading, storing and
// deleting link keys) happens at passive level, never inside the stack. A stack entry queues a
// request here and carries on with a pending answer; this thread performs the requests strictly
// in the order they were queued and calls each request's completion on its own thread, with
// the stack lock not held, so a completion may enter the stack.
//
// The queue holds at most kFifoSize requests. A request that finds it full is refused at once
// (HandleRequest returns false and its completion is never called), so the caller can answer
// the stack itself - for a link key read, with "no key".
//
// Stopping (the destructor) performs what is still queued before the thread ends: a link key
// that the stack handed over is stored even when the driver unloads right after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/nt/kernel_semaphore.h"
#include "platform/nt/nt_status.h"
#include "platform/nt/spin_lock.h"
#include "platform/nt/system_thread.h"

namespace registry {
class Store;
}

namespace driver {

inline constexpr nt::NTSTATUS STATUS_NAME_TOO_LONG = static_cast<nt::NTSTATUS>(0xC0000106u);

enum class RegistryAccessKind { Read = 1, Write = 2, Delete = 3 };
// The value types a request reads or writes, with their registry type numbers.
enum class RegistryValueType : std::uint32_t { Binary = 3, Integer = 4 };

// What a request's completion receives: its status, and for a read that succeeded the value's
// octets (valid during the call only).
using RegistryCompletion = std::function<void(nt::NTSTATUS status, std::span<const std::uint8_t> data)>;

struct RegistryAccessRequest {
  RegistryAccessKind kind = RegistryAccessKind::Read;
  std::string keyPath;  // absolute NT path
  std::string valueName;
  RegistryValueType valueType = RegistryValueType::Binary;
  std::vector<std::uint8_t> data;  // what a write stores; what a read found
  RegistryCompletion completion;   // may be empty
  nt::NTSTATUS status = nt::STATUS_UNSUCCESSFUL;
};

class ThreadRegistry {
 public:
  static constexpr std::size_t kFifoSize = 50;
  // The longest key path the thread performs a request on; a longer one fails with
  // STATUS_NAME_TOO_LONG rather than being cut to the name of another key.
  static constexpr std::size_t kMaxKeyPathLength = 149;

  explicit ThreadRegistry(registry::Store& store);
  // Performs what is queued, then stops and joins the thread.
  ~ThreadRegistry();
  ThreadRegistry(const ThreadRegistry&) = delete;
  ThreadRegistry& operator=(const ThreadRegistry&) = delete;

  // Queues `request`. False, with the request dropped and its completion not called, when the
  // queue is full or the thread is stopping. Callable from any thread, inside the stack too.
  bool HandleRequest(std::unique_ptr<RegistryAccessRequest> request);

  // The three requests the host services make.
  bool QueryValueBinary(std::string keyPath, std::string valueName, RegistryCompletion completion);
  // Creates the key and any missing key above it, then writes the binary value.
  bool WriteValue(std::string keyPath, std::string valueName, std::span<const std::uint8_t> data,
                  RegistryCompletion completion = {});
  bool DeleteValue(std::string keyPath, std::string valueName, RegistryCompletion completion = {});

  // Runs on the thread before each request is performed; lets a test hold the thread.
  std::function<void()> beforeEachRequest;

 private:
  nt::NTSTATUS Run(std::stop_token stop);
  void Perform(RegistryAccessRequest& request);

  registry::Store& store_;
  nt::SpinLock fifoLock_;  // guards fifo_ and stopping_
  std::deque<std::unique_ptr<RegistryAccessRequest>> fifo_;
  bool stopping_ = false;
  nt::Semaphore wakeUp_{0, static_cast<std::int32_t>(kFifoSize) + 1};  // one more: the stop
  std::unique_ptr<nt::SystemThread> thread_;
};

}  // namespace driver
