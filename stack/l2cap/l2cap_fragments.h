// L2CAP frames and ACL packets: an outgoing payload is framed with the L2CAP header and cut
// into ACL packets that fit the controller's buffers; incoming ACL packets are joined again
// into whole payloads. The channel records keep one reassembly each; the signalling and data
// paths call these with the channel's values.
#pragma once

#include "stack/core/stack_buffer.h"

// Basic L2CAP header: payload length (u16), channel id (u16).
inline constexpr u16 kL2capHeaderLength = 4;
// Header room an outgoing payload needs: the L2CAP header and the ACL header in front of it.
inline constexpr u16 kL2capWriteHeaderRoom = 9;

// Sends `buffer` (its data is the payload) as one L2CAP frame for channel `dcid` on the link
// `handle`, in ACL packets of at most `fragmentSize` octets (L2CAP header included). A frame
// that fits one packet goes out in the buffer itself; a longer one is copied piece by piece,
// the last piece carrying the buffer's tag. Every packet carries `cookie` (the sender's local
// channel id) for the packet-done report. True when every packet was queued: the stack then
// owns the buffer. False when nothing was sent (no header room, fragment size 0, no room in
// the out queue for every packet of the frame, no memory for the pieces): the caller keeps
// the buffer, as it was.
bool L2SendFrame(TStackBuffer* buffer, u16 handle, u16 dcid, u16 cookie, u16 fragmentSize);

// A payload being joined from ACL packets: its buffer (data = the payload), how many payload
// octets are in it so far, and how many the frame announced.
struct TL2Reassembly {
  TStackBuffer* buffer = nullptr;
  u16 filled = 0;
  u16 expected = 0;
};

// A start packet of a frame: `fragment`'s data is the ACL data (L2CAP header first). Returns
// the complete payload (data = payload) when the frame fits this packet, else null; the
// fragment is consumed either way. A packet too short for the L2CAP header and a frame
// announced longer than `receiveLimit` are dropped; a start packet that carries more than the
// frame it announces gives the frame, and the rest is dropped. A start packet ends a
// reassembly that was still in progress: the frame it belonged to can no longer be completed.
TStackBuffer* L2ReassembleStart(TL2Reassembly& reassembly, TStackBuffer* fragment, u16 receiveLimit);
// A continuation packet: its octets are appended to the payload in progress, never beyond the
// announced length (the excess is dropped). Returns the payload once complete, else null; the
// fragment is consumed. Without a payload in progress the fragment is dropped.
TStackBuffer* L2ReassembleContinuation(TL2Reassembly& reassembly, TStackBuffer* fragment);
// Drops a payload in progress (its channel is going).
void L2ReassemblyAbort(TL2Reassembly& reassembly);
