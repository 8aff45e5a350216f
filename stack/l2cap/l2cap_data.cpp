// Received ACL packets: signalling frames are taken apart into their commands, data frames are
// joined from their fragments and handed to the channel's user. And the report that a sent
// packet has been written, which the channel's user may wait for.
#include "stack/core/byte_reader.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_signalling.h"

namespace {

constexpr u16 kAclPacketHeader = 5;  // indicator, handle and flags (2), length (2)
constexpr u16 kStartFlag = 0x2000;
// Packet completions carry a cookie: 0 and 1 are not channels (signalling, the control
// channel's raw packets); every other value is the local channel id of the sender.
constexpr u16 kFirstChannelCookie = 2;

// Data reaches a channel only while it is open, or while an open channel is reconfigured;
// before that the user has not been told of it, and may never be.
bool TakesData(const TUsedCIDs& channel) {
  return channel.state == ChOpen || (channel.state == ChConfig && channel.reconfiguring);
}

void HandleSignallingFrame(u16 handle, const u8* frame, u16 length) {
  TByteReader header(frame, length);
  const u16 payloadLength = header.U16();
  header.U16();  // channel id
  if (!header.ok) return;
  // Commands are read within the frame as announced and as far as it arrived; a frame that
  // was cut loses its cut command.
  const u16 carried = static_cast<u16>(header.Remaining());
  TByteReader commands(header.pos, payloadLength < carried ? payloadLength : carried);
  TCommand command{};
  while (L2NextCommand(commands, &command)) BearbeiteSignallingPaket(command, handle);
}

void IncomingL2CAPData(bool start, u16 handle, u16 cid, TStackBuffer* buffer) {
  TUsedCIDs* channel = FindCIDOnLink(handle, cid);
  if (channel == nullptr || !TakesData(*channel)) {
    if (channel != nullptr) L2ReassemblyAbort(channel->reassembly);
    TlFreeBuf(buffer);
    return;
  }
  TStackBuffer* payload = start ? L2ReassembleStart(channel->reassembly, buffer, channel->localMTU)
                                : L2ReassembleContinuation(channel->reassembly, buffer);
  if (payload != nullptr) channel->callbacks.ReadData(channel->lcid, payload->length, payload);
}

}  // namespace

void L2CAP_IncomingPacket(TStackBuffer* buffer) {
  if (buffer == nullptr) return;
  TByteReader acl(TlBufData(buffer), buffer->length);
  acl.U8();  // packet indicator
  const u16 handleField = acl.U16();
  const u16 dataLength = acl.U16();
  const u16 handle = handleField & kAclHandleMask;
  const bool start = (handleField & kStartFlag) != 0;
  // Only what arrived counts; a packet from a link we do not have has nobody to go to.
  if (!acl.ok || dataLength != acl.Remaining() || !ACL_LinkIsOpen(handle)) {
    TlFreeBuf(buffer);
    return;
  }
  u16 cid;
  if (start) {
    TByteReader l2(acl.pos, acl.Remaining());
    l2.U16();
    cid = l2.U16();
    if (!l2.ok) {
      // A new frame began, unreadable as it is: the frame in progress can no longer be
      // completed, and what continues this one belongs to no channel.
      if (TUsedCIDs* last = FindCIDOnLink(handle, GetLastLCID4CH(handle))) L2ReassemblyAbort(last->reassembly);
      SetLastLCID4CH(handle, 0);
      TlFreeBuf(buffer);
      return;
    }
    SetLastLCID4CH(handle, cid);
  } else {
    cid = GetLastLCID4CH(handle);
  }
  if (cid == kL2SignallingChannel) {
    // A signalling frame must fit one packet; a continuation of one is not taken.
    if (start) HandleSignallingFrame(handle, acl.pos, dataLength);
    TlFreeBuf(buffer);
    return;
  }
  TlAdjBufStart(buffer, kAclPacketHeader);
  IncomingL2CAPData(start, handle, cid, buffer);
}

void L2PacketDone(u16 handle, u16 cookie, u16 tag) {
  if (cookie < kFirstChannelCookie) return;
  if (TUsedCIDs* channel = FindCIDOnLink(handle, cookie)) channel->callbacks.PacketDone(channel->lcid, tag);
}
