/*
 * Implements an L2CAP service that records its channel's events in a DemoService object, with
 * helpers that read a port and send text. The constructor enters the object in a map by stack
 * instance, and the plain-function callbacks find it again through CurrentStack(). The mutex
 * guards only that map; the recorded fields have no lock of their own and rely on being used
 * inside the stack.
 */
#include "driver/demo/demo_service.h"

#include <cstring>
#include <map>
#include <mutex>

#include "stack/l2cap/l2cap.h"
#include "stack/vcomm/vcomm.h"

namespace demo {

namespace {

// The services by stack instance: callbacks are plain functions and find theirs through the
// stack they run in.
std::mutex servicesMutex;
std::map<const TStackInstance*, DemoService*>& Services() {
  static std::map<const TStackInstance*, DemoService*> services;
  return services;
}

}  // namespace

int DemoStack::HsAcceptCon(const BD_ADDR* /*address*/, u16 /*psm*/) { return kHostAnswerNow; }

DemoService::DemoService(DemoStack& stack) : stack_(stack) {
  std::lock_guard<std::mutex> lock(servicesMutex);
  Services()[&stack_.Instance()] = this;
}

DemoService::~DemoService() {
  std::lock_guard<std::mutex> lock(servicesMutex);
  Services().erase(&stack_.Instance());
}

DemoService& DemoService::Current() {
  std::lock_guard<std::mutex> lock(servicesMutex);
  // at() throws when the running stack has no service, so the object must exist whenever a
  // callback runs.
  return *Services().at(&CurrentStack());
}

bool DemoService::Register() {
  TCBStruct callbacks{};
  callbacks.DisconIndi = OnDisconIndi;
  callbacks.ReadData = OnReadData;
  callbacks.NoCon = OnNoCon;
  callbacks.ConEstablished = OnConEstablished;
  return L2RegisterHL(kDemoPsm, &callbacks);
}

void DemoService::OnDisconIndi(u16 lcid, int reason) {
  DemoService& service = Current();
  // The end of some other channel leaves the recorded one open, but its reason is still stored.
  if (service.openChannel == lcid) service.openChannel = 0;
  service.closedReason = reason;
}

void DemoService::OnReadData(u16 /*lcid*/, u16 length, TStackBuffer* buffer) {
  // The payload is copied by length, zeros included, because the buffer is freed next.
  Current().received.emplace_back(reinterpret_cast<const char*>(TlBufData(buffer)), length);
  TlFreeBuf(buffer);
}

void DemoService::OnNoCon(const BD_ADDR* /*address*/, int reason) { Current().failedReason = reason; }

void DemoService::OnConEstablished(const BD_ADDR* /*address*/, u16 lcid, u16 /*psm*/) {
  Current().openChannel = lcid;
}

std::string ReadPort(u8 port) {
  std::string text;
  u8 piece[256];
  // Only an empty read ends the loop; a short piece does not.
  for (u16 n = HtRead(port, sizeof piece, piece); n > 0; n = HtRead(port, sizeof piece, piece)) {
    text.append(reinterpret_cast<const char*>(piece), n);
  }
  return text;
}

bool SendText(u16 lcid, const std::string& text) {
  // Room for the L2CAP and ACL headers in front of the payload.
  constexpr u16 kRoom = kStartL2capPayload + kL2capWriteHeaderRoom;
  const auto length = static_cast<unsigned>(text.size());
  TStackBuffer* buffer = TlAllocBuf(length + kRoom, kRoom, length);
  if (buffer == nullptr) return false;
  std::memcpy(TlBufData(buffer), text.data(), length);
  // An accepted buffer belongs to the stack; only a refused one is freed here.
  if (L2CA_WriteData(lcid, buffer)) return true;
  TlFreeBuf(buffer);
  return false;
}

}  // namespace demo
