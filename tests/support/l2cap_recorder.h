// A higher layer for tests: registers PSMs with L2CAP in one stack and records every callback
// the stack makes to it. The callbacks run inside the stack, so the records are read inside it
// too (FakeHost::Enter, or under the stack lock for a threaded host).
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "stack/l2cap/l2cap.h"
#include "stack/stack_instance.h"

class L2capRecorder {
 public:
  // Binds the recorder to `instance`: callbacks made by that stack are recorded here.
  explicit L2capRecorder(TStackInstance& instance);
  ~L2capRecorder();
  L2capRecorder(const L2capRecorder&) = delete;
  L2capRecorder& operator=(const L2capRecorder&) = delete;

  // Registers `psm` in the bound stack (call it inside that stack). Slot 0 keeps the stack's
  // connection policy; every other slot records, and those with a default duty (configuration,
  // disconnection request) then do what the default does.
  bool Register(u16 psm);

  struct Channel {
    BD_ADDR address;
    u16 lcid;
    u16 psm;
  };
  struct Reason {
    u16 lcid;  // 0 for NoCon
    BD_ADDR address;
    int reason;
  };
  std::vector<Channel> established;          // ConEstablished
  std::vector<Reason> noCon;                 // NoCon
  std::vector<Reason> disconnected;          // DisconIndi
  std::vector<u16> timeOuts;                 // TimeOutIndi
  std::vector<u16> disconnectCfm;            // DisconnectCfm results
  std::vector<u16> configCfm;                // ConfigCfm results
  std::vector<u16> pinPending;               // PINPending lcids
  std::vector<std::pair<u16, u16>> packetsDone;  // PacketDone (lcid, tag)
  std::map<u16, std::vector<std::vector<u8>>> payloads;  // ReadData, by lcid
  // When false, ReadData only counts (for long runs).
  bool keepPayloads = true;
  std::size_t payloadCount = 0;
  std::size_t octetsReceived = 0;

  // The lcid of the channel most recently established, 0 when none.
  u16 LastChannel() const { return established.empty() ? 0 : established.back().lcid; }

 private:
  static L2capRecorder& Current();
  static void OnDisconIndi(u16 lcid, int reason);
  static void OnTimeOutIndi(u16 lcid, int value);
  static void OnReadData(u16 lcid, u16 length, TStackBuffer* buffer);
  static void OnNoCon(const BD_ADDR* address, int reason);
  static void OnConEstablished(const BD_ADDR* address, u16 lcid, u16 psm);
  static void OnConfigCfm(u16 result, u16 localMtu, u16 peerMtu, TQoS flow, u16 flushTimeout);
  static void OnDisconnectCfm(u16 lcid, u16 result);
  static void OnPINPending(u16 lcid);
  static void OnPacketDone(u16 lcid, u16 tag);

  TStackInstance& instance_;
};

// A payload in a fresh buffer with the header room L2CA_WriteData needs, for the current stack.
TStackBuffer* PayloadBuffer(const std::vector<u8>& payload, u8 tag = 0);
// `length` octets counting up from `seed`.
std::vector<u8> Pattern(std::size_t length, u8 seed = 0);
