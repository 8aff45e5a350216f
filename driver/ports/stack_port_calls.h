// The port devices' calls on the driver's stack: each operation of PortStack is the stack's own
// (HtCreateCon, HtWrite, RfPingDLCI, AddSDPbyUUID, ...), called directly, since the port devices
// call it inside the stack already.
//
// RFCOMM's test command tells its answer through a plain function without the port it was for;
// that function calls the driver host's onPingAnswered, which lets each waiting port ask
// PingAnswered whether its own test is answered.
#pragma once

#include "driver/ports/port_stack.h"

namespace driver {

class StackPortCalls : public PortStack {
 public:
  bool CreateCon(u8 identity, const ConnectRequest& request) override;
  void SetMinimumConnectionDuration(u8 identity, u32 milliseconds) override;
  bool CloseCon(u8 identity) override;
  bool RegisterResponder(u8 identity, u16 psm, u8 serverChannel) override;
  bool UnregisterResponder(u8 identity) override;
  u16 Write(u8 identity, const u8* data, u16 length, int& error) override;
  u16 Read(u8 identity, u8* destination, u16 maximum) override;
  u32 BytesWaiting(u8 identity) override;
  void FlushReceived(u8 identity) override;
  void SetModemStatus(u8 identity, u8 signals, u8 breakSignal) override;
  bool SetPortNegotiation(u8 identity, const TRPS& settings) override;
  bool HasDataLink(u8 identity) override;
  bool Ping(u8 identity) override;
  bool PingAnswered(u8 identity) override;
  // The radio's part (stack_port_radio.cpp).
  bool Running() override;
  bool LocalAddress(BD_ADDR& address) override;
  u32 AddServiceRecord(const std::vector<std::uint8_t>& uuid, u8 serverChannel, const char* name) override;
  void DeleteServiceRecord(u32 handle) override;
  void SetServiceRecordValid(u32 handle, bool valid) override;
};

}  // namespace driver
