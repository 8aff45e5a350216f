/*
 * Answers the stack's security and policy callbacks with values a test has set, and logs each
 * question for the test to check. Each callback does its work inside notifier.Record, so log,
 * answer and key store change in one step, and copies the answer to a local that it returns
 * afterwards. A notified key enters the store, is offered at later link key requests and leaves
 * when the stack invalidates it.
 */
#include "tests/btvirt/security_host_stack.h"

#include <algorithm>
#include <cstring>

namespace {

// The longest PIN Bluetooth allows; with its terminator it takes 17 of the 20 characters in
// pinOut.
constexpr std::size_t kLongestPin = 16;

}  // namespace

SecurityHostStack::SecurityHostStack(nt::Dispatcher& dispatcher, const std::string& localName)
    : BtvirtStack(dispatcher, localName) {}

SecurityHostStack::~SecurityHostStack() { Stop(); }

// The pointer goes into `keys` and is valid only until the vector changes, so callers finish with
// it while holding the mutex.
const SecurityHostStack::StoredKey* SecurityHostStack::FindKey(const BD_ADDR& address) const {
  for (const StoredKey& stored : keys) {
    if (SameAddress(stored.address, address)) return &stored;
  }
  return nullptr;
}

std::optional<SecurityHostStack::LinkKey> SecurityHostStack::KeyOf(const BD_ADDR& address) {
  return notifier.Read([&]() -> std::optional<LinkKey> {
    const StoredKey* stored = FindKey(address);
    if (stored == nullptr) return std::nullopt;
    return stored->key;
  });
}

int SecurityHostStack::HsProvideLinkKey(const BD_ADDR* address, u8 key[16]) {
  int answer = kHostAnswerNo;
  notifier.Record([&] {
    linkKeyRequests.push_back({*address, 0});
    // A refusal or pending answer goes back without a look at the store; this return leaves only
    // the lambda.
    if (linkKeyAnswer != kHostAnswerNow) {
      answer = linkKeyAnswer;
      return;
    }
    // Without a stored key the answer stays kHostAnswerNo and `key` is not written.
    if (const StoredKey* stored = FindKey(*address)) {
      std::memcpy(key, stored->key.data(), stored->key.size());
      answer = kHostAnswerNow;
    }
  });
  return answer;
}

void SecurityHostStack::HsLinkKeyNotification(const BD_ADDR* address, const u8 key[16], u8 type) {
  notifier.Record([&] {
    StoredKey fresh{*address, {}, type};
    std::memcpy(fresh.key.data(), key, fresh.key.size());
    notifiedKeys.push_back(fresh);
    // Dropping the old entry first keeps one key per address, so FindKey finds the latest.
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [&](const StoredKey& stored) { return SameAddress(stored.address, *address); }),
               keys.end());
    keys.push_back(fresh);
  });
}

void SecurityHostStack::HsInvalidateLinkKey(const BD_ADDR* address) {
  notifier.Record([&] {
    invalidatedKeys.push_back({*address, 0});
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [&](const StoredKey& stored) { return SameAddress(stored.address, *address); }),
               keys.end());
  });
}

int SecurityHostStack::HsProvidePIN(const BD_ADDR* address, char pinOut[20]) {
  int answer = kHostAnswerNo;
  notifier.Record([&] {
    pinRequests.push_back({*address, 0});
    answer = pinAnswer;
    if (answer == kHostAnswerNow) {
      // A PIN of 18 characters is cut to 16, with the terminator at index 16.
      const std::size_t length = std::min(pin.size(), kLongestPin);
      std::memcpy(pinOut, pin.data(), length);
      pinOut[length] = '\0';
    }
  });
  return answer;
}

int SecurityHostStack::HsAcceptCon(const BD_ADDR* address, u16 psm) {
  int answer = kHostAnswerNo;
  notifier.Record([&] {
    acceptQuestions.push_back({*address, psm});
    answer = acceptAnswer;
  });
  return answer;
}

bool SecurityHostStack::HsAskAuthenticateLink(const BD_ADDR* address, u16 psm) {
  bool answer = false;
  notifier.Record([&] {
    authenticationQuestions.push_back({*address, psm});
    answer = askAuthentication;
  });
  return answer;
}

bool SecurityHostStack::HsWantEncryptionForServerPorts(const BD_ADDR* address, u16 psm) {
  bool answer = false;
  notifier.Record([&] {
    encryptionQuestions.push_back({*address, psm});
    answer = wantEncryption;
  });
  return answer;
}
