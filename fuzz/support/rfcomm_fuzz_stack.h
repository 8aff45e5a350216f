// A started stack for the RFCOMM fuzz targets. The remote device has made the link, opened an
// L2CAP channel to RFCOMM (so a multiplexer exists) and opened DLCI 0 with SABM; a port of the
// virtual COMM layer listens on server channel 1, and the remote has negotiated credit flow for
// DLCI 2 with PN and opened it with SABM, so one data link is open with credits both ways. The
// target plays the remote device's side through RFCOMM frames sent on the channel.
//
// Every frame the stack sends that fits in one ACL packet must read back as a frame with a
// right FCS: a finding otherwise.
#pragma once

#include <cstddef>
#include <vector>

#include "fuzz/support/l2cap_fuzz_stack.h"

inline constexpr u8 kFuzzServerChannel = 1;
inline constexpr u8 kFuzzServerPort = 5;     // the listening port, connected once DLCI 2 opens
inline constexpr u8 kFuzzOutgoingPort = 6;   // a port the targets may connect to the remote
inline constexpr u8 kFuzzDataDlci = 2;       // server channel 1 of the stack, reached by the remote
inline constexpr u16 kFuzzRfcommRemoteCid = 0x0070;
inline constexpr u8 kFuzzInitialCredits = 7;  // what the remote grants the stack in its PN

// The address octet of a frame from the remote device, which started the multiplexer: C/R = 1
// on its commands, 0 on its responses.
u8 RemoteAddress(u8 dlci, bool command);
// A frame with `information`: the length field in its short form unless `longLength` (or the
// field is too long for it), a credit octet when `credits` is 0-255, and the right FCS, or
// `fcs` itself when `rightFcs` is false.
std::vector<u8> BuildFrame(u8 address, u8 control, const std::vector<u8>& information, bool longLength, int credits,
                           bool rightFcs = true, u8 fcs = 0);
// A multiplexer command's information field: type octet, length (short form unless `longLength`)
// and values.
std::vector<u8> MuxCommand(u8 type, const std::vector<u8>& values, bool longLength = false);

class RfcommFuzzStack {
 public:
  RfcommFuzzStack();
  RfcommFuzzStack(const RfcommFuzzStack&) = delete;
  RfcommFuzzStack& operator=(const RfcommFuzzStack&) = delete;

  L2capFuzzStack l2cap;
  FuzzHost& host = l2cap.host;
  FuzzController& controller = l2cap.controller;
  u16 lcid = 0;  // the stack's end of the RFCOMM channel

  // Takes the stack to the starting point described above; false when any step failed.
  bool Start();
  // Sends octets as one L2CAP payload on the RFCOMM channel.
  void Deliver(const std::vector<u8>& payload);
  // A UIH frame on DLCI 0 carrying `information`, from the remote as a command frame.
  void DeliverMuxCommand(const std::vector<u8>& information);
  // Runs a user operation inside the stack and lets the controller answer what it wrote.
  template <class F>
  void User(F&& f) {
    host.Enter(f);
    controller.Serve();
  }
  // Shuts the stack down; aborts when it did not give back every allocation.
  void Finish() { l2cap.Finish(); }

  std::size_t framesSent = 0;
};
