// A started stack for the L2CAP fuzz targets: the fuzz controller, an ACL link that the remote
// device made, and one registered PSM whose user checks every payload it is given. The remote
// device's side of the exchange is played by the target through the controller.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "fuzz/support/fuzz_controller.h"
#include "fuzz/support/fuzz_host.h"

inline constexpr u16 kFuzzPsm = 0x1001;
inline const BD_ADDR kFuzzRemote{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};

class L2capFuzzStack {
 public:
  L2capFuzzStack();
  ~L2capFuzzStack();
  L2capFuzzStack(const L2capFuzzStack&) = delete;
  L2capFuzzStack& operator=(const L2capFuzzStack&) = delete;

  FuzzHost host;
  FuzzController controller{host};

  // Starts the stack, registers kFuzzPsm (with `receiveMtu` when it is not 0 and the stack
  // takes it) and lets kFuzzRemote make the link. False when any step failed.
  bool Start(u16 receiveMtu = 0);
  // Plays the remote device opening a channel to kFuzzPsm with its channel id `remoteCid`:
  // Connection Request, the answer to the stack's Configuration Request, and a Configuration
  // Request without options. Returns the stack's channel id once the channel is open, else 0.
  u16 OpenChannelFromRemote(u16 remoteCid);
  // The same to any PSM that has a user in the stack.
  u16 OpenChannelFromRemote(u16 remoteCid, u16 psm);
  // Sends one signalling frame holding one command, as the remote device.
  void SendCommand(u8 code, u8 identifier, const std::vector<u8>& data);
  // Shuts the stack down; aborts when it did not give back every allocation.
  void Finish();

  // Seen for every payload the registered user gets, after the checks that hold for all of
  // them (its length is the buffer's, and no more than the channel takes).
  std::function<void(u16 lcid, const u8* payload, u16 length)> onPayload;
  std::size_t payloads = 0;

 private:
  static void ReadData(u16 lcid, u16 length, TStackBuffer* buffer);
  static L2capFuzzStack* current_;
};
