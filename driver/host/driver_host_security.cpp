// DriverHost: the stack's security questions. Connection acceptance, authentication and
// encryption follow the security mode; link keys live in the registry store and move through
// the registry thread; PINs follow the PIN rules.
#include "driver/host/driver_host.h"

#include <array>
#include <cstring>

#include "platform/host/address_text.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_events.h"
#include "stack/l2cap/l2cap.h"

namespace driver {

namespace {

constexpr const char* kLinkKeyValue = "LinkKey";
constexpr std::size_t kLinkKeyLength = 16;

}  // namespace

// Files each key under the local address and then the remote one, so two radios used in turn on
// one machine keep separate keys for the same device. The path is empty while the stack can't give
// its own address, and the writing and deleting callers stop on that.
std::string DriverHost::LinkKeyPath(const BD_ADDR& remote) {
  BD_ADDR local{};
  if (!HcGetLocalBD_ADDR(&local)) return {};
  return serviceKeyPath_ + "\\Security\\" + host::AddressText(local) + "\\" + host::AddressText(remote);
}

// Answers in two steps: the return value says only whether a lookup was queued, and the key itself
// reaches the stack later through L2ReplyToLinkKeyReq.
int DriverHost::HsProvideLinkKey(const BD_ADDR* address, u8 /*key*/[16]) {
  if (address == nullptr || !registry_) return kHostAnswerNo;
  // Copied because the completion runs on the registry thread, after the caller's pointer may have
  // gone.
  const BD_ADDR remote = *address;
  // With the local address unknown the path is empty and names no key: the read fails and the
  // answer is "no key", given like any other answer, from the registry thread.
  const bool queued = registry_->QueryValueBinary(
      LinkKeyPath(remote), kLinkKeyValue,
      [this, remote](nt::NTSTATUS status, std::span<const std::uint8_t> data) {
        std::array<u8, kLinkKeyLength> key{};
        // A stored value of any other size counts as no key: 15 octets give the answer 0 with an
        // all-zero array.
        const bool found = nt::NT_SUCCESS(status) && data.size() == kLinkKeyLength;
        if (found) std::memcpy(key.data(), data.data(), kLinkKeyLength);
        Enter([&] {
          // The stack may have stopped while the request waited, so this is checked at the moment
          // of replying, inside Enter.
          if (Started()) L2ReplyToLinkKeyReq(found ? 1 : 0, &remote, key.data());
        });
      });
  // A refused request never runs its completion, so the answer has to be given here.
  return queued ? kHostAnswerPending : kHostAnswerNo;
}

void DriverHost::HsLinkKeyNotification(const BD_ADDR* address, const u8 key[16], u8 /*type*/) {
  if (address == nullptr || key == nullptr || !registry_) return;
  const std::string path = LinkKeyPath(*address);
  if (path.empty()) return;
  registry_->WriteValue(path, kLinkKeyValue, std::span<const std::uint8_t>(key, kLinkKeyLength));
}

void DriverHost::HsInvalidateLinkKey(const BD_ADDR* address) {
  if (address == nullptr || !registry_) return;
  const std::string path = LinkKeyPath(*address);
  if (path.empty()) return;
  registry_->DeleteValue(path, kLinkKeyValue);
}

// The order of the tests decides who supplies the PIN. A connection this side is making goes to
// the monitor, even when a server PIN is set; the server PIN serves the remaining, incoming ones.
// The exception is a connection to the radio's own address, which takes the server PIN first.
int DriverHost::HsProvidePIN(const BD_ADDR* address, char pin[20]) {
  if (address == nullptr) return kHostAnswerNo;
  std::string serverPin;
  BD_ADDR testAddress{};
  bool testActive = false;
  {
    // Copies are taken so that settingsMutex_ is not held while the monitor and the ports are
    // called.
    std::lock_guard<std::mutex> guard(settingsMutex_);
    serverPin = serverPin_;
    testAddress = testConnectionAddress_;
    testActive = testConnectionActive_;
  }
  const auto giveServerPin = [&] {
    std::memset(pin, 0, 20);
    std::memcpy(pin, serverPin.data(), std::min(serverPin.size(), kMaxServerPinLength));
    return kHostAnswerNow;
  };
  const auto askMonitor = [&] {
    if (monitor_ != nullptr) monitor_->AskPin(*address);
    return kHostAnswerPending;
  };
  BD_ADDR local{};
  if (HcGetLocalBD_ADDR(&local) && host::SameAddress(local, *address) && !serverPin.empty()) return giveServerPin();
  if (testActive && host::SameAddress(testAddress, *address)) return askMonitor();
  if (IsInitiator(address)) return askMonitor();
  if (ports_ != nullptr) {
    for (HostPort* port : ports_->Ports()) {
      if (port->IsConnectingTo(*address)) return askMonitor();
    }
  }
  if (!serverPin.empty()) return giveServerPin();
  return kHostAnswerNo;
}

// The first port that serves the PSM settles the answer, and later ports are not asked.
int DriverHost::HsAcceptCon(const BD_ADDR* address, u16 psm) {
  if (ports_ == nullptr) return kHostAnswerNo;
  for (HostPort* port : ports_->Ports()) {
    if (!port->AcceptsConnectionsOn(psm)) continue;
    if ((securityMode_.load() & kSecurityAuthorize) == 0) return kHostAnswerNow;
    if (monitor_ != nullptr && address != nullptr) monitor_->AskAuthorization(*address, psm);
    return kHostAnswerPending;
  }
  return kHostAnswerNo;
}

bool DriverHost::HsAskAuthenticateLink(const BD_ADDR* /*address*/, u16 /*psm*/) {
  return (securityMode_.load() & kSecurityAuthenticate) != 0;
}

bool DriverHost::HsWantEncryptionForServerPorts(const BD_ADDR* /*address*/, u16 /*psm*/) {
  return (securityMode_.load() & kSecurityEncryptServerPorts) != 0;
}

}  // namespace driver
