// A stack on the emulated radio whose host answers the stack's security and policy questions
// as a test sets them: link keys from a small in-memory store, a PIN, whether to accept,
// authenticate and encrypt. Each question can be answered at once, refused, or left pending;
// a pending question is answered later by the test entering the stack itself
// (HCI_PIN_Code_Request_Reply, L2ReplyToLinkKeyReq, L2AuthorizeDev).
//
// The questions are asked inside the stack, on the dispatcher thread; the answers, the key
// store and the log of questions live under the notifier's mutex, so a test sets and reads them
// with notifier.Record / notifier.Read and waits for them with notifier.WaitUntil.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "tests/btvirt/btvirt_stack.h"

class SecurityHostStack : public BtvirtStack {
 public:
  using LinkKey = std::array<u8, 16>;

  SecurityHostStack(nt::Dispatcher& dispatcher, const std::string& localName);
  ~SecurityHostStack() override;  // stops: the answers use this object's members

  // ---- answers (under the notifier's mutex) ----
  // Now: the stored key when there is one, otherwise no key. No: never a key. Pending: nothing
  // now; the test replies with L2ReplyToLinkKeyReq.
  int linkKeyAnswer = kHostAnswerNow;
  int pinAnswer = kHostAnswerNo;
  std::string pin;
  int acceptAnswer = kHostAnswerNow;
  bool askAuthentication = false;
  bool wantEncryption = false;

  // ---- the key store (under the notifier's mutex) ----
  struct StoredKey {
    BD_ADDR address;
    LinkKey key;
    u8 type;
  };
  std::vector<StoredKey> keys;
  std::optional<LinkKey> KeyOf(const BD_ADDR& address);  // takes the mutex

  // ---- what the stack asked and told (under the notifier's mutex) ----
  struct Question {
    BD_ADDR address;
    u16 psm;  // 0 for the questions about a link
  };
  std::vector<Question> linkKeyRequests;
  std::vector<Question> pinRequests;
  std::vector<StoredKey> notifiedKeys;  // every Link Key Notification, in order
  std::vector<Question> invalidatedKeys;
  std::vector<Question> acceptQuestions;
  std::vector<Question> authenticationQuestions;
  std::vector<Question> encryptionQuestions;

 protected:
  int HsProvideLinkKey(const BD_ADDR* address, u8 key[16]) override;
  void HsLinkKeyNotification(const BD_ADDR* address, const u8 key[16], u8 type) override;
  void HsInvalidateLinkKey(const BD_ADDR* address) override;
  int HsProvidePIN(const BD_ADDR* address, char pinOut[20]) override;
  int HsAcceptCon(const BD_ADDR* address, u16 psm) override;
  bool HsAskAuthenticateLink(const BD_ADDR* address, u16 psm) override;
  bool HsWantEncryptionForServerPorts(const BD_ADDR* address, u16 psm) override;

 private:
  // With the mutex held.
  const StoredKey* FindKey(const BD_ADDR& address) const;
};
