// Received ACL packets: every frame, signalling or data, is joined from its ACL packets to the
// length it announces before it is read; a signalling frame is then taken apart into its
// commands, a data frame handed to the channel's user. And the report that a sent packet has
// been written, which the channel's user may wait for.
#include "stack/core/byte_reader.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_signalling.h"
#include "stack/stack_instance.h"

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

TL2SignallingFrame* SignallingFrameInProgress(u16 handle) {
  for (TL2SignallingFrame& frame : L2().SignallingFrames) {
    if (frame.reassembly.buffer != nullptr && frame.handle == handle) return &frame;
  }
  return nullptr;
}

TL2SignallingFrame* FreeSignallingSlot() {
  for (TL2SignallingFrame& frame : L2().SignallingFrames) {
    if (frame.reassembly.buffer == nullptr) return &frame;
  }
  return nullptr;
}

// A whole signalling frame (data = its payload): every whole command in it, one after the other.
void HandleSignallingFrame(u16 handle, const TStackBuffer* frame) {
  TByteReader commands(TlBufData(frame), frame->length);
  TCommand command{};
  while (L2NextCommand(commands, &command)) BearbeiteSignallingPaket(command, handle);
}

// A packet of a signalling frame (the ACL header stripped): the commands are read once the
// frame is whole.
void IncomingSignalling(bool start, u16 handle, TStackBuffer* buffer) {
  TStackBuffer* frame = nullptr;
  if (start) {
    L2DropSignallingFrame(handle);  // a new frame: the one in progress can no longer be completed
    TL2SignallingFrame* slot = FreeSignallingSlot();
    if (slot == nullptr) {  // a frame on every link the table can hold already
      TlFreeBuf(buffer);
      return;
    }
    slot->handle = handle;
    frame = L2ReassembleStart(slot->reassembly, buffer, kL2SignallingReceiveLimit);
  } else {
    TL2SignallingFrame* slot = SignallingFrameInProgress(handle);
    if (slot == nullptr) {  // the frame was whole already, or dropped
      TlFreeBuf(buffer);
      return;
    }
    frame = L2ReassembleContinuation(slot->reassembly, buffer);
  }
  if (frame == nullptr) return;
  HandleSignallingFrame(handle, frame);
  TlFreeBuf(frame);
}

// A start packet that cannot be read ends the frame the link was joining, whichever it was.
void AbandonFrameInProgress(u16 handle) {
  const u16 last = GetLastLCID4CH(handle);
  if (last == kL2SignallingChannel) {
    L2DropSignallingFrame(handle);
  } else if (TUsedCIDs* channel = FindCIDOnLink(handle, last)) {
    L2ReassemblyAbort(channel->reassembly);
  }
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
      AbandonFrameInProgress(handle);
      SetLastLCID4CH(handle, 0);
      TlFreeBuf(buffer);
      return;
    }
    SetLastLCID4CH(handle, cid);
  } else {
    cid = GetLastLCID4CH(handle);
  }
  TlAdjBufStart(buffer, kAclPacketHeader);
  if (cid == kL2SignallingChannel) {
    IncomingSignalling(start, handle, buffer);
    return;
  }
  IncomingL2CAPData(start, handle, cid, buffer);
}

void L2DropSignallingFrame(u16 handle) {
  if (TL2SignallingFrame* frame = SignallingFrameInProgress(handle)) L2ReassemblyAbort(frame->reassembly);
}

void L2DropAllSignallingFrames() {
  for (TL2SignallingFrame& frame : L2().SignallingFrames) L2ReassemblyAbort(frame.reassembly);
}

void L2PacketDone(u16 handle, u16 cookie, u16 tag) {
  if (cookie < kFirstChannelCookie) return;
  if (TUsedCIDs* channel = FindCIDOnLink(handle, cookie)) channel->callbacks.PacketDone(channel->lcid, tag);
}
