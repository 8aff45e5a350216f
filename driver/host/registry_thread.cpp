/*
 * Carries out registry reads, writes and deletions on one thread, so that callers only queue a
 * request and go on. Requests wait in a bounded queue guarded by a spin lock, and each one queued
 * releases the wake-up that the thread waits on. The thread takes them in order, performs each
 * against the store and then calls its completion, if it has one, on that same thread. Destruction
 * refuses new requests, lets the queued ones finish and joins the thread.
 */
#include "driver/host/registry_thread.h"

#include <utility>

#include "platform/nt/registry_nt_status.h"
#include "platform/registry/store.h"

namespace driver {

// The thread starts in the constructor's body, when the queue, lock and wake-up it uses have
// already been constructed.
ThreadRegistry::ThreadRegistry(registry::Store& store) : store_(store) {
  thread_ = std::make_unique<nt::SystemThread>([this](std::stop_token stop) { return Run(stop); });
}

// Blocks until the requests already queued are done, completions included, so whatever those
// completions use must still exist. The extra release wakes a thread that is idle.
ThreadRegistry::~ThreadRegistry() {
  {
    nt::SpinLockGuard guard(fifoLock_);
    stopping_ = true;
  }
  wakeUp_.Release();
  thread_->Join();
}

// False means the request was dropped and its completion will never be called; the caller must
// then act on the failure itself.
bool ThreadRegistry::HandleRequest(std::unique_ptr<RegistryAccessRequest> request) {
  if (!request) return false;
  {
    nt::SpinLockGuard guard(fifoLock_);
    if (stopping_ || fifo_.size() >= kFifoSize) return false;
    fifo_.push_back(std::move(request));
  }
  wakeUp_.Release();
  return true;
}

namespace {

std::unique_ptr<RegistryAccessRequest> MakeRequest(RegistryAccessKind kind, std::string keyPath, std::string valueName,
                                                   RegistryCompletion completion) {
  auto request = std::make_unique<RegistryAccessRequest>();
  request->kind = kind;
  request->keyPath = std::move(keyPath);
  request->valueName = std::move(valueName);
  request->completion = std::move(completion);
  return request;
}

}  // namespace

bool ThreadRegistry::QueryValueBinary(std::string keyPath, std::string valueName, RegistryCompletion completion) {
  return HandleRequest(
      MakeRequest(RegistryAccessKind::Read, std::move(keyPath), std::move(valueName), std::move(completion)));
}

bool ThreadRegistry::WriteValue(std::string keyPath, std::string valueName, std::span<const std::uint8_t> data,
                                RegistryCompletion completion) {
  auto request = MakeRequest(RegistryAccessKind::Write, std::move(keyPath), std::move(valueName), std::move(completion));
  // The octets are copied into the request, so the caller's buffer may go as soon as this returns.
  request->data.assign(data.begin(), data.end());
  return HandleRequest(std::move(request));
}

bool ThreadRegistry::DeleteValue(std::string keyPath, std::string valueName, RegistryCompletion completion) {
  return HandleRequest(
      MakeRequest(RegistryAccessKind::Delete, std::move(keyPath), std::move(valueName), std::move(completion)));
}

nt::NTSTATUS ThreadRegistry::Run(std::stop_token /*stop*/) {
  for (;;) {
    wakeUp_.Wait();
    std::unique_ptr<RegistryAccessRequest> request;
    {
      nt::SpinLockGuard guard(fifoLock_);
      if (fifo_.empty()) {
        if (stopping_) return nt::STATUS_SUCCESS;
        continue;
      }
      // The request leaves the queue before the lock is dropped, so neither store access nor a
      // completion runs under the spin lock, and a completion may queue another request.
      request = std::move(fifo_.front());
      fifo_.pop_front();
    }
    if (beforeEachRequest) beforeEachRequest();
    Perform(*request);
    if (request->completion) {
      // Data is passed on only for a read that succeeded; otherwise the completion gets an empty
      // span. The span points into the request, which is destroyed at the end of this round, so a
      // completion must copy what it wants to keep.
      const bool read = request->kind == RegistryAccessKind::Read && nt::NT_SUCCESS(request->status);
      request->completion(request->status,
                          read ? std::span<const std::uint8_t>(request->data) : std::span<const std::uint8_t>());
    }
    // Requests queued before the stop are all performed: the stop's own wake-up comes last,
    // and an empty queue ends the loop only once stopping.
    nt::SpinLockGuard guard(fifoLock_);
    // With three requests queued at the stop, the thread leaves here after the third, without
    // waiting for the stop's own wake-up.
    if (stopping_ && fifo_.empty()) return nt::STATUS_SUCCESS;
  }
}

// Leaves its result in the request's status, and for a read in its data; store and path errors are
// translated to NT status codes.
void ThreadRegistry::Perform(RegistryAccessRequest& request) {
  request.status = nt::STATUS_UNSUCCESSFUL;
  if (request.keyPath.size() > kMaxKeyPathLength) {
    request.status = STATUS_NAME_TOO_LONG;
    return;
  }
  registry::KeyPath key;
  if (const registry::Status parsed = registry::ParseNtPath(request.keyPath, key); parsed != registry::Status::Success) {
    request.status = nt::StatusFromRegistry(parsed);
    return;
  }
  switch (request.kind) {
    case RegistryAccessKind::Read: {
      registry::Value value;
      const registry::Status status = store_.GetValue(key, request.valueName, value);
      if (status != registry::Status::Success) {
        request.status = nt::StatusFromRegistry(status);
        request.data.clear();
        return;
      }
      // An integer must be exactly 4 octets long; a value of another size fails and is not copied.
      if (request.valueType == RegistryValueType::Integer && value.data.size() != 4) {
        request.status = nt::STATUS_UNSUCCESSFUL;
        return;
      }
      request.data.assign(value.data.begin(), value.data.end());
      request.status = nt::STATUS_SUCCESS;
      return;
    }
    case RegistryAccessKind::Write: {
      // The key is created first, since a value may be the first one under its path. If that
      // fails, nothing is written and its status is reported.
      if (const registry::Status created = store_.CreateKey(key); created != registry::Status::Success) {
        request.status = nt::StatusFromRegistry(created);
        return;
      }
      const registry::ValueType type = request.valueType == RegistryValueType::Integer ? registry::ValueType::Dword
                                                                                        : registry::ValueType::Binary;
      request.status = nt::StatusFromRegistry(store_.SetValue(key, request.valueName, type, request.data));
      return;
    }
    case RegistryAccessKind::Delete:
      request.status = nt::StatusFromRegistry(store_.DeleteValue(key, request.valueName));
      return;
  }
}

}  // namespace driver
