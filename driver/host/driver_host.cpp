// DriverHost: construction, the settings, the server PIN, the local name and the time stamp.
#include "driver/host/driver_host.h"

#include <algorithm>
#include <cstring>

#include "platform/nt/registry_nt_status.h"
#include "platform/registry/store.h"
#include "stack/hci/hci_commands.h"

namespace driver {

namespace {

// The text of a caller's buffer: up to its first zero, and never its last octet, which counts as
// the end whatever it holds.
std::string TextOfBuffer(const char* text, std::size_t length) {
  if (text == nullptr || length == 0) return {};
  const std::size_t usable = length - 1;
  const char* end = static_cast<const char*>(std::memchr(text, '\0', usable));
  return std::string(text, end != nullptr ? static_cast<std::size_t>(end - text) : usable);
}

}  // namespace

DriverHost::DriverHost(nt::Dispatcher& dispatcher, registry::Store& store, std::string serviceKeyPath,
                       const nt::Clock& clock)
    : StackHost(dispatcher), store_(store), serviceKeyPath_(std::move(serviceKeyPath)), clock_(clock) {
  StackHost::SetLocalName(std::string());
  Port().SetFailureReport([this](nt::LowerSerialPort::Direction direction, const std::error_code& error) {
    LowerPortFailed(direction, error);
  });
  WatchController();
}

DriverHost::~DriverHost() {
  CloseRadio();
  {
    std::lock_guard<std::mutex> guard(closerMutex_);
    if (closer_.joinable()) closer_.join();
  }
  StopRegistryThread();
  Stop();
}

void DriverHost::SetTestConnection(const BD_ADDR& address, bool active) {
  std::lock_guard<std::mutex> guard(settingsMutex_);
  testConnectionAddress_ = address;
  testConnectionActive_ = active;
}

void DriverHost::StartRegistryThread() {
  if (!registry_) registry_ = std::make_unique<ThreadRegistry>(store_);
}

void DriverHost::StopRegistryThread() {
  // Taken out of reach first, so that a stack entry meanwhile finds no thread and answers by
  // itself; the stack lock keeps it from being taken away under an entry that uses it.
  std::unique_ptr<ThreadRegistry> stopping;
  Enter([&] { stopping = std::move(registry_); });
  stopping.reset();
}

// ---- time and name ----

u32 DriverHost::TimeStamp() { return static_cast<u32>(clock_.SystemTime() / 10000); }

nt::NTSTATUS DriverHost::SetLocalName(const char* text, std::size_t length) {
  std::string name = TextOfBuffer(text, length);
  if (name.size() > kLocalNameSize - 1) name.resize(kLocalNameSize - 1);
  {
    std::lock_guard<std::mutex> guard(settingsMutex_);
    std::memset(localName_, 0, sizeof localName_);
    std::memcpy(localName_, name.data(), name.size());
  }
  StackHost::SetLocalName(name);
  registry::KeyPath key;
  registry::Status status = registry::ParseNtPath(serviceKeyPath_, key);
  if (status == registry::Status::Success) status = store_.SetString(key, "LocalName", name);
  if (status != registry::Status::Success) return nt::StatusFromRegistry(status);
  if (RadioOpen()) Enter([&] { HCI_Change_Local_Name(name.c_str()); });
  return nt::STATUS_SUCCESS;
}

std::size_t DriverHost::GetLocalName(char* buffer, std::size_t size) const {
  if (buffer == nullptr || size == 0) return 0;
  std::lock_guard<std::mutex> guard(settingsMutex_);
  const std::size_t withZero = std::strlen(localName_) + 1;
  const std::size_t n = std::min(withZero, size);
  std::memcpy(buffer, localName_, n);
  return n;
}

// ---- server PIN ----

nt::NTSTATUS DriverHost::SetServerPIN(const char* text, std::size_t length) {
  const std::string pin = TextOfBuffer(text, length);
  if (pin.size() > kMaxServerPinLength) return nt::STATUS_INVALID_PARAMETER;
  registry::KeyPath key;
  registry::Status status = registry::ParseNtPath(serviceKeyPath_, key);
  if (status == registry::Status::Success) status = store_.SetString(key, "PIN", pin);
  if (pin.empty()) {
    // An empty text clears the PIN in memory whatever the store says.
    std::lock_guard<std::mutex> guard(settingsMutex_);
    serverPin_.clear();
    return nt::StatusFromRegistry(status);
  }
  if (status != registry::Status::Success) return nt::StatusFromRegistry(status);
  std::lock_guard<std::mutex> guard(settingsMutex_);
  serverPin_ = pin;
  return nt::STATUS_SUCCESS;
}

std::size_t DriverHost::GetServerPIN(char* buffer, std::size_t size) const {
  std::lock_guard<std::mutex> guard(settingsMutex_);
  if (buffer == nullptr || size == 0 || serverPin_.empty()) return 0;
  const std::size_t n = std::min(serverPin_.size(), size);
  std::memcpy(buffer, serverPin_.data(), n);
  if (n < size) buffer[n] = '\0';
  return serverPin_.size();
}

void DriverHost::LoadServerPIN(const std::string& stored) {
  std::lock_guard<std::mutex> guard(settingsMutex_);
  serverPin_ = stored.substr(0, std::min(stored.find('\0'), kMaxServerPinLength));
}

bool DriverHost::HasServerPIN() const {
  std::lock_guard<std::mutex> guard(settingsMutex_);
  return !serverPin_.empty();
}

}  // namespace driver
