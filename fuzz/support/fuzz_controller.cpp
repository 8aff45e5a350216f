/*
 * Plays the Bluetooth controller at the other end of the stack's serial line. Serve drives it: it
 * cuts the octets the host collected from the stack into HCI packets, passes commands to
 * AnswerCommand and ACL data to TakeAcl, then sends completions and queued answers back as events.
 * Those events can make the stack write again, so Serve repeats until nothing new is written. One
 * link at a time is modelled by linkOpen_, handle_ and inFlight_, which LinkComplete and LinkGone
 * switch, while AcceptLinkFrom, DropLink and DeliverAcl act for the remote side and run Serve to
 * let the stack react.
 */
#include "fuzz/support/fuzz_controller.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "stack/core/byte_reader.h"
#include "stack/core/stack_buffer.h"
#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap.h"

namespace {

// Two octets of length, which does not count this header, then two octets of channel id.
constexpr u16 kL2capHeader = 4;
constexpr u8 kReasonLocalHostEnded = 0x16;
constexpr u8 kClassOfDevice[3] = {0x04, 0x01, 0x1C};
constexpr u8 kFeatures[8] = {0xA4, 0x08, 0x00, 0xC0, 0x18, 0x1E, 0x79, 0x83};
constexpr char kRevision[] = "Revision 1.8";
constexpr int kMaxRounds = 1000;

// HCI and L2CAP fields are little-endian: 0x002A goes out as 2A 00.
void Put16(std::vector<u8>& v, u16 value) {
  v.push_back(static_cast<u8>(value & 0xFF));
  v.push_back(static_cast<u8>(value >> 8));
}
void PutAddress(std::vector<u8>& v, const BD_ADDR& a) { v.insert(v.end(), a.octet, a.octet + 6); }

// Checks that a signalling frame carries what its L2CAP length says and that its commands fill
// it exactly, and returns them.
std::vector<FuzzController::SentCommand> ReadSignallingFrame(const u8* data, std::size_t size) {
  TByteReader frame(data, size);
  const u16 length = frame.U16();
  frame.U16();  // channel id
  // Both header fields are read by now, so what remains must equal the length: a frame of 16
  // octets has to announce 12.
  if (!frame.ok || length != frame.Remaining()) FuzzFinding("a signalling frame's length is not what it carries");
  std::vector<FuzzController::SentCommand> commands;
  while (frame.Remaining() > 0) {
    FuzzController::SentCommand c{};
    c.code = frame.U8();
    c.identifier = frame.U8();
    const u16 dataLength = frame.U16();
    const u8* body = frame.Octets(dataLength);
    if (!frame.ok) FuzzFinding("a signalling command runs past its frame");
    c.data.assign(body, body + dataLength);
    commands.push_back(std::move(c));
  }
  return commands;
}

}  // namespace

// Serve reads the stack's output from host_.written, which stays empty unless keepWritten is set.
// The host is held by reference and must outlive the controller.
FuzzController::FuzzController(FuzzHost& host) : host_(host) { host_.keepWritten = true; }

// Each completed read runs the stack, which may arm the next one, so an event goes in piece by
// piece. Delivery stops when no read is armed, and the octets left over are not kept.
void FuzzController::Send(const std::vector<u8>& octets) {
  std::size_t pos = 0;
  while (pos < octets.size() && host_.ReadArmed()) pos += host_.CompleteRead(octets.data() + pos, octets.size() - pos);
}

// The parameter length is a single octet, so at most 255 parameter octets fit. The event is
// captured by value because Later may run it after the caller's vector is gone.
void FuzzController::SendEvent(u8 code, const std::vector<u8>& parameters) {
  std::vector<u8> event{kIndicatorEvent, code, static_cast<u8>(parameters.size())};
  event.insert(event.end(), parameters.begin(), parameters.end());
  Later([this, event] { Send(event); });
}

void FuzzController::Later(std::function<void()> action) {
  if (batching_) {
    later_.push_back(std::move(action));
  } else {
    action();
  }
}

void FuzzController::Serve() {
  // Each round's answers may provoke new writes. The bound turns an endless exchange, or a packet
  // whose remainder never arrives, into a finding instead of a hang.
  for (int round = 0; round < kMaxRounds; ++round) {
    host_.CompleteWrites();
    const std::vector<u8>& w = host_.written;
    if (consumed_ == w.size()) return;
    // Copied out: answering makes the stack write more.
    std::vector<std::vector<u8>> packets;
    while (consumed_ < w.size()) {
      const std::size_t rest = w.size() - consumed_;
      const u8* p = w.data() + consumed_;
      std::size_t size = 0;
      // The length of a command is its fourth octet, so four must be present before the size is
      // known: p[3] = 2 gives 6 octets. ACL data has a two-octet length after the handle, hence
      // five.
      if (p[0] == kIndicatorCommand && rest >= 4) {
        size = 4u + p[3];
      } else if (p[0] == kIndicatorAcl && rest >= 5) {
        size = 5u + ReadLE16(p + 3);
      } else if (p[0] != kIndicatorCommand && p[0] != kIndicatorAcl) {
        FuzzFinding("the stack wrote an octet that starts no packet");
      }
      if (size == 0 || size > rest) break;  // the rest comes with a later write
      packets.emplace_back(p, p + size);
      consumed_ += size;
    }
    // Everything written so far reached the controller before any answer reaches the stack:
    // an ACL packet written after a Disconnect command still went to a live link.
    batching_ = true;
    for (const std::vector<u8>& packet : packets) {
      if (packet[0] == kIndicatorCommand) {
        AnswerCommand(packet.data(), packet.size());
      } else {
        TakeAcl(packet.data());
      }
    }
    // With batching off, the completions go to the stack at once, ahead of the queued answers.
    // They must come first: a queued LinkGone or LinkComplete resets inFlight_, and LinkComplete
    // also changes handle_.
    batching_ = false;
    ReportCompletions();
    std::vector<std::function<void()>> answers;
    // The queue is emptied before the answers run, so the next round starts with a fresh one.
    // Actions that call Later from here run immediately.
    answers.swap(later_);
    for (auto& answer : answers) answer();
  }
  FuzzFinding("the stack never fell quiet");
}

// Searches from the newest command backwards. Zero can stand for "none" because L2CAP does not
// allow it as a signalling identifier.
u8 FuzzController::LastIdentifier(u8 code) const {
  for (auto it = sentSignalling.rbegin(); it != sentSignalling.rend(); ++it) {
    if (it->code == code) return it->identifier;
  }
  return 0;
}

void FuzzController::TakeAcl(const u8* packet) {
  const u16 handleField = ReadLE16(packet + 1);
  const u16 length = ReadLE16(packet + 3);
  if (!linkOpen_ || (handleField & kAclHandleMask) != handle_) {
    FuzzFinding("an ACL packet for a link the controller has not");
  }
  if (length > aclLength) FuzzFinding("an ACL packet longer than the controller's buffer");
  // Completions are reported only after a whole batch, so with aclCount at 4 a fifth packet in the
  // same batch is a finding.
  if (++inFlight_ > aclCount) FuzzFinding("more ACL packets outstanding than the controller has buffers");
  // The top four bits of the field are flags and the low two of those tell a first fragment from a
  // continuation. kAclFlagsFirst is laid out as the field's high octet, as in DeliverAcl, so
  // shifting it by 4 lines the two up.
  const bool start = (handleField >> 12 & 0x3) == (kAclFlagsFirst >> 4);
  const u8* data = packet + 5;
  if (start) {
    signallingFrame_.clear();
    // The callback needs the whole frame in this packet: 20 data octets qualify only if the L2CAP
    // length says 16.
    if (onChannelFrame && length >= kL2capHeader && ReadLE16(data + 2) != kL2SignallingChannel &&
        ReadLE16(data) == length - kL2capHeader) {
      onChannelFrame(ReadLE16(data + 2), data + kL2capHeader, length - kL2capHeader);
    }
    // Only signalling frames are read here; a frame in pieces is joined first.
    if (length < kL2capHeader || ReadLE16(data + 2) != kL2SignallingChannel) return;
    signallingFrame_.assign(data, data + length);
  } else {
    // An empty buffer means the frame being continued is not a signalling one, so its pieces are
    // passed over.
    if (signallingFrame_.empty()) return;
    signallingFrame_.insert(signallingFrame_.end(), data, data + length);
  }
  // A frame announcing 12 is complete at 16 octets. If more than that has arrived,
  // ReadSignallingFrame reports the mismatch.
  const std::size_t announced = ReadLE16(signallingFrame_.data()) + kL2capHeader;
  if (signallingFrame_.size() < announced) return;
  for (SentCommand& c : ReadSignallingFrame(signallingFrame_.data(), signallingFrame_.size())) {
    sentSignalling.push_back(std::move(c));
  }
  signallingFrame_.clear();
}

void FuzzController::ReportCompletions() {
  if (inFlight_ == 0) return;
  std::vector<u8> p{1};
  Put16(p, handle_);
  Put16(p, inFlight_);
  inFlight_ = 0;
  SendEvent(kEvNumberOfCompletedPackets, p);
}

void FuzzController::AnswerCommand(const u8* packet, std::size_t size) {
  const u16 op = ReadLE16(packet + 1);
  TByteReader p(packet + 4, size - 4);
  auto status = [&] {
    // The 1 is the number of further commands the controller will take; the opcode follows, low
    // octet first.
    SendEvent(kEvCommandStatus, {kStatusSuccess, 1, static_cast<u8>(op), static_cast<u8>(op >> 8)});
  };
  auto complete = [&](const std::vector<u8>& parameters) {
    std::vector<u8> e{1, static_cast<u8>(op), static_cast<u8>(op >> 8)};
    e.insert(e.end(), parameters.begin(), parameters.end());
    SendEvent(kEvCommandComplete, e);
  };
  switch (op) {
    case kOpAcceptConnectionRequest: {
      const BD_ADDR remote = p.Address();
      status();
      Later([this, remote] { LinkComplete(remote); });
      break;
    }
    case kOpCreateConnection: {
      const BD_ADDR remote = p.Address();
      status();
      if (linkOpen_) {
        // One remote device, one link: a second one is refused.
        std::vector<u8> e{kStatusRejectedLimitedResources};
        Put16(e, 0);
        PutAddress(e, remote);
        e.insert(e.end(), {kLinkTypeAcl, 0});
        SendEvent(kEvConnectionComplete, e);
      } else {
        Later([this, remote] { LinkComplete(remote); });
      }
      break;
    }
    case kOpDisconnect: {
      const u16 handle = p.U16() & kAclHandleMask;
      status();
      // Only the current link's handle takes the link down; with another handle the stack gets
      // just the status. LinkGone is queued after the status, so the events arrive in that order.
      if (linkOpen_ && handle == handle_) Later([this] { LinkGone(kReasonLocalHostEnded); });
      break;
    }
    case kOpAuthenticationRequested: {
      const u16 handle = p.U16() & kAclHandleMask;
      status();
      // The command was accepted but no result follows, which leaves the stack waiting for one.
      if (authentication == Outcome::kNever) break;
      std::vector<u8> e{authentication == Outcome::kSuccess ? kStatusSuccess : kStatusAuthenticationFailure};
      Put16(e, handle);
      SendEvent(kEvAuthenticationComplete, e);
      break;
    }
    case kOpSetConnectionEncryption: {
      const u16 handle = p.U16() & kAclHandleMask;
      const u8 enable = p.U8();
      status();
      if (encryption == Outcome::kNever) break;
      const bool success = encryption == Outcome::kSuccess;
      std::vector<u8> e{success ? kStatusSuccess : kStatusAuthenticationFailure};
      Put16(e, handle);
      // A failed change reports encryption as off, whatever was asked for.
      e.push_back(success ? enable : 0);
      SendEvent(kEvEncryptionChange, e);
      break;
    }
    // These are acknowledged only; no event with a result follows.
    case kOpInquiry:
    case kOpRemoteNameRequest:
    case kOpChangePacketType:
    case kOpSwitchRole:
      status();
      break;
    // Reports the same limits TakeAcl enforces, so changing them after the stack has read them
    // would produce false findings. The zeros say there are no SCO buffers.
    case kOpReadBufferSize: {
      std::vector<u8> r{kStatusSuccess};
      Put16(r, aclLength);
      r.push_back(0);
      Put16(r, aclCount);
      Put16(r, 0);
      complete(r);
      break;
    }
    case kOpReadBdAddr: {
      std::vector<u8> r{kStatusSuccess};
      PutAddress(r, address);
      complete(r);
      break;
    }
    case kOpReadLocalFeatures: {
      std::vector<u8> r{kStatusSuccess};
      r.insert(r.end(), kFeatures, kFeatures + sizeof kFeatures);
      complete(r);
      break;
    }
    case kOpVendorReadRevision: {
      std::vector<u8> r{kStatusSuccess};
      // sizeof counts the terminating zero, so 13 octets are sent.
      r.insert(r.end(), kRevision, kRevision + sizeof kRevision);
      complete(r);
      break;
    }
    case kOpReadLinkPolicySettings:
    case kOpWriteLinkPolicySettings: {
      std::vector<u8> r{kStatusSuccess};
      Put16(r, p.U16());
      // Both replies repeat the handle, but only the read also carries the settings, here 0.
      if (op == kOpReadLinkPolicySettings) Put16(r, 0);
      complete(r);
      break;
    }
    default:
      complete({kStatusSuccess});
      break;
  }
}

// Handles run 0x002A, 0x002B and so on, wrapping at the mask. A packet still addressed to the
// previous link therefore fails the handle check in TakeAcl.
void FuzzController::LinkComplete(const BD_ADDR& remote) {
  handle_ = nextHandle_;
  nextHandle_ = static_cast<u16>((nextHandle_ + 1) & kAclHandleMask);
  linkOpen_ = true;
  inFlight_ = 0;
  signallingFrame_.clear();
  std::vector<u8> e{kStatusSuccess};
  Put16(e, handle_);
  PutAddress(e, remote);
  e.insert(e.end(), {kLinkTypeAcl, 0});
  SendEvent(kEvConnectionComplete, e);
}

// handle_ keeps its value because the event has to name the link that ended. From here on, an ACL
// packet taken from the stack is a finding until a new link opens.
void FuzzController::LinkGone(u8 reason) {
  linkOpen_ = false;
  inFlight_ = 0;  // the controller's buffers for the link are free again
  signallingFrame_.clear();
  std::vector<u8> e{kStatusSuccess};
  Put16(e, handle_);
  e.push_back(reason);
  SendEvent(kEvDisconnectionComplete, e);
}

bool FuzzController::AcceptLinkFrom(const BD_ADDR& remote) {
  std::vector<u8> e;
  PutAddress(e, remote);
  e.insert(e.end(), kClassOfDevice, kClassOfDevice + 3);
  e.push_back(kLinkTypeAcl);
  SendEvent(kEvConnectionRequest, e);
  // The request only prompts the stack; its accept command is taken, and the link opened, while
  // serving.
  Serve();
  return linkOpen_;
}

void FuzzController::DropLink(u8 reason) {
  if (!linkOpen_) return;
  Serve();  // what the stack wrote before reached the controller while the link was up
  LinkGone(reason);
  Serve();
}

// Bypasses the serial reader: the packet is built in a stack buffer, with 5 header octets before
// the data, so 12 data octets make 17. If no buffer can be had, the packet is dropped.
void FuzzController::DeliverAcl(bool start, const u8* data, std::size_t length) {
  if (!linkOpen_) return;
  const u16 n = static_cast<u16>(length);
  host_.Enter([&] {
    const unsigned total = n + 5u;
    TStackBuffer* buffer = TlAllocBuf(kStartReceivedAcl + total, kStartReceivedAcl, total);
    if (buffer == nullptr) return;
    u8* d = TlBufData(buffer);
    d[0] = kIndicatorAcl;
    WriteLE16(d + 1, static_cast<u16>(handle_ | (start ? kAclFlagsFirst : kAclFlagsContinuation) << 8));
    WriteLE16(d + 3, n);
    // memcpy must not be given a null pointer even for zero octets, and an empty packet may come
    // with one.
    if (n != 0) std::memcpy(d + 5, data, n);
    L2CAP_IncomingPacket(buffer);
  });
  Serve();
}
