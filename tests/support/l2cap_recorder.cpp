/*
 * Turns L2CAP callbacks into records that a test can inspect. The callbacks are static and get no
 * context, so a process-wide map leads from the running stack to its recorder; the constructor
 * adds the entry and the destructor removes it. The recorder must therefore exist before a
 * callback arrives and outlive the last one.
 */
#include "tests/support/l2cap_recorder.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace {

std::mutex registryMutex;
// Callers hold registryMutex while they use the returned map.
std::map<const TStackInstance*, L2capRecorder*>& Recorders() {
  static std::map<const TStackInstance*, L2capRecorder*> recorders;
  return recorders;
}

}  // namespace

L2capRecorder::L2capRecorder(TStackInstance& instance) : instance_(instance) {
  std::lock_guard<std::mutex> lock(registryMutex);
  Recorders()[&instance_] = this;
}

L2capRecorder::~L2capRecorder() {
  std::lock_guard<std::mutex> lock(registryMutex);
  Recorders().erase(&instance_);
}

L2capRecorder& L2capRecorder::Current() {
  // The lock covers the lookup only. The records are changed after it is released and depend on
  // the caller being inside the stack.
  std::lock_guard<std::mutex> lock(registryMutex);
  auto found = Recorders().find(&CurrentStack());
  if (found == Recorders().end()) throw std::logic_error("no L2capRecorder for the running stack");
  return *found->second;
}

bool L2capRecorder::Register(u16 psm) {
  TCBStruct callbacks{};
  callbacks.DisconIndi = OnDisconIndi;
  callbacks.TimeOutIndi = OnTimeOutIndi;
  callbacks.ReadData = OnReadData;
  callbacks.NoCon = OnNoCon;
  callbacks.ConEstablished = OnConEstablished;
  callbacks.ConfigCfm = OnConfigCfm;
  callbacks.DisconnectCfm = OnDisconnectCfm;
  callbacks.PINPending = OnPINPending;
  callbacks.PacketDone = OnPacketDone;
  return L2RegisterHL(psm, &callbacks);
}

void L2capRecorder::OnDisconIndi(u16 lcid, int reason) {
  // This callback brings no address, so InvalidBD_ADDR fills the field.
  Current().disconnected.push_back({lcid, InvalidBD_ADDR, reason});
}
void L2capRecorder::OnTimeOutIndi(u16 lcid, int) { Current().timeOuts.push_back(lcid); }
void L2capRecorder::OnReadData(u16 lcid, u16 length, TStackBuffer* buffer) {
  L2capRecorder& r = Current();
  r.payloadCount += 1;
  r.octetsReceived += length;
  if (r.keepPayloads) {
    const u8* data = TlBufData(buffer);
    r.payloads[lcid].emplace_back(data, data + length);
  }
  // The buffer is released here whether or not its payload was kept, so the copy has to be made
  // first.
  TlFreeBuf(buffer);
}
void L2capRecorder::OnNoCon(const BD_ADDR* address, int reason) { Current().noCon.push_back({0, *address, reason}); }
void L2capRecorder::OnConEstablished(const BD_ADDR* address, u16 lcid, u16 psm) {
  Current().established.push_back({*address, lcid, psm});
}
void L2capRecorder::OnConfigCfm(u16 result, u16, u16, TQoS, u16) { Current().configCfm.push_back(result); }
void L2capRecorder::OnDisconnectCfm(u16, u16 result) { Current().disconnectCfm.push_back(result); }
void L2capRecorder::OnPINPending(u16 lcid) { Current().pinPending.push_back(lcid); }
void L2capRecorder::OnPacketDone(u16 lcid, u16 tag) { Current().packetsDone.emplace_back(lcid, tag); }

TStackBuffer* PayloadBuffer(const std::vector<u8>& payload, u8 tag) {
  constexpr u16 kRoom = kStartL2capPayload + kL2capWriteHeaderRoom;
  // The header room comes on top of the payload: 10 octets ask for kRoom + 10.
  TStackBuffer* buffer = TlAllocBuf(static_cast<unsigned>(payload.size()) + kRoom, kRoom, static_cast<unsigned>(payload.size()));
  if (buffer == nullptr) return nullptr;
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (!payload.empty()) std::memcpy(TlBufData(buffer), payload.data(), payload.size());
  buffer->tag = tag;
  return buffer;
}

std::vector<u8> Pattern(std::size_t length, u8 seed) {
  std::vector<u8> octets(length);
  // The values wrap after 255: seed 254 and length 4 give 254, 255, 0, 1.
  for (std::size_t i = 0; i < length; ++i) octets[i] = static_cast<u8>(seed + i);
  return octets;
}
