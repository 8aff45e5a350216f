// A small service for the demonstration: a stack offers it on one PSM, another opens an L2CAP
// channel to it, and each side shows what arrives. The service records the channel's events
// inside the stack (the callbacks run there, under the stack lock); the demonstration reads
// them there too, with ObservedStack::WaitInside.
#pragma once

#include <string>
#include <vector>

#include "driver/demo/observed_stack.h"

namespace demo {

inline constexpr u16 kDemoPsm = 0x1001;

// An observed stack that accepts the channels remote devices open to its services, without
// asking anybody: the demonstration has no user to ask.
class DemoStack : public ObservedStack {
 public:
  using ObservedStack::ObservedStack;
  int HsAcceptCon(const BD_ADDR* address, u16 psm) override;

  // What the serial ports' links reported (inside the stack only): the ports whose link
  // opened, the ports whose link ended, and the octets that arrived for each port and were
  // not yet read.
  std::vector<u8> portsConnected;
  std::vector<u8> portsDisconnected;
  void HsConCompleted(u8 port) override { portsConnected.push_back(port); }
  void HsConFailed(u8 port, int /*reason*/) override { portsDisconnected.push_back(port); }
  void HsDisconnection(u8 port, int /*reason*/, const BD_ADDR* /*address*/) override { portsDisconnected.push_back(port); }
  bool HsReadAvailable(u8 /*port*/, const u8* /*data*/, u16 /*length*/) override { return true; }
};

// Reads everything queued for a serial port as text. Call inside the stack.
std::string ReadPort(u8 port);

class DemoService {
 public:
  explicit DemoService(DemoStack& stack);
  ~DemoService();
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  // Registers the service's PSM in the stack; false when that fails. Call inside the stack.
  bool Register();

  // Inside the stack only.
  u16 openChannel = 0;                 // the channel that is open, 0 when none
  std::vector<std::string> received;   // payloads, in order
  int closedReason = -1;               // the reason the last channel went, -1 while none went
  int failedReason = -1;               // the reason a channel of ours could not be opened

 private:
  static DemoService& Current();
  static void OnDisconIndi(u16 lcid, int reason);
  static void OnReadData(u16 lcid, u16 length, TStackBuffer* buffer);
  static void OnNoCon(const BD_ADDR* address, int reason);
  static void OnConEstablished(const BD_ADDR* address, u16 lcid, u16 psm);

  DemoStack& stack_;
};

// Sends `text` on an open channel; false when the stack did not take it. Call inside the stack.
bool SendText(u16 lcid, const std::string& text);

}  // namespace demo
