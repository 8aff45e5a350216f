// What a port device asks of the stack: the virtual COMM layer's operations for its port
// identity, RFCOMM's test command, and its local service record in the SDP database. The driver
// runs them on its stack; the port devices' tests put a recording fake in its place.
//
// Every operation is called inside the stack (the port devices do all their work under the
// stack lock); none of them waits.
#pragma once

#include <cstdint>
#include <vector>

#include "stack/core/bt_types.h"

struct TRPS;

namespace driver {

struct ConnectRequest {
  BD_ADDR address;
  u16 psm;
  u8 serverChannel;
  u16 packetType;
  u8 pageScanRepetitionMode;
  u8 pageScanMode;
  u8 allowRoleSwitch;
  bool authentication;
  bool encryption;
};

class PortStack {
 public:
  virtual ~PortStack() = default;

  // ---- the port's link (virtual COMM layer) ----
  virtual bool CreateCon(u8 identity, const ConnectRequest& request) = 0;
  virtual void SetMinimumConnectionDuration(u8 identity, u32 milliseconds) = 0;
  virtual bool CloseCon(u8 identity) = 0;
  virtual bool RegisterResponder(u8 identity, u16 psm, u8 serverChannel) = 0;
  virtual bool UnregisterResponder(u8 identity) = 0;
  // Hands at most one frame of `data` on; the octets taken, 0 with the layer's last error in
  // `error` (509 a send is in progress, 510 the link cannot send now).
  virtual u16 Write(u8 identity, const u8* data, u16 length, int& error) = 0;
  // Copies at most `maximum` received octets; how many.
  virtual u16 Read(u8 identity, u8* destination, u16 maximum) = 0;
  virtual u32 BytesWaiting(u8 identity) = 0;
  virtual void FlushReceived(u8 identity) = 0;
  virtual void SetModemStatus(u8 identity, u8 signals, u8 breakSignal) = 0;
  virtual bool SetPortNegotiation(u8 identity, const TRPS& settings) = 0;
  virtual bool HasDataLink(u8 identity) = 0;
  // Sends RFCOMM's test command on the port's multiplexer; false when it cannot (no link, or a
  // test of that multiplexer is outstanding). PingAnswered tells, later, whether this port's
  // test has been answered (or can no longer be).
  virtual bool Ping(u8 identity) = 0;
  virtual bool PingAnswered(u8 identity) = 0;

  // ---- the radio ----
  // Whether the stack runs: while the radio is closed (or was lost) no connection can start.
  virtual bool Running() = 0;
  // The radio's own address; false while the controller has not told it.
  virtual bool LocalAddress(BD_ADDR& address) = 0;

  // ---- the local service record (SDP database) ----
  // The new record's handle, 0 when none was added.
  virtual u32 AddServiceRecord(const std::vector<std::uint8_t>& uuid, u8 serverChannel, const char* name) = 0;
  virtual void DeleteServiceRecord(u32 handle) = 0;
  virtual void SetServiceRecordValid(u32 handle, bool valid) = 0;
};

}  // namespace driver
