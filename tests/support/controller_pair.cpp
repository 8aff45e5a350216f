/*
 * Plays two Bluetooth controllers joined by a single radio link, so that two complete stacks can
 * talk to each other on a simulated clock. `Run` works in rounds until nothing moves: it takes
 * what both stacks wrote, answers commands, passes ACL packets to the other side's inbound queue,
 * delivers the queues and reports freed buffers. Events due later wait in `timed_` and are fired
 * by `AdvanceMs`, which moves both clocks together. Both sides share one `link_` and one `auth_`,
 * so handlers queue the events that need them before clearing them. Breaches of the rules by a
 * stack are recorded as host faults.
 */
#include "tests/support/controller_pair.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>

#include "stack/core/byte_reader.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/hci_events.h"

namespace {

// Statuses the pair's controllers answer with, beyond those the stack names itself.
constexpr u8 kStatusUnknownCommand = 0x01;
constexpr u8 kStatusUnknownConnection = 0x02;
constexpr u8 kStatusConnectionExists = 0x0B;
constexpr u8 kStatusInvalidParameters = 0x12;
constexpr u8 kStatusLocalHostEnded = 0x16;

// Bits of the scan enable value: the first makes a side answer inquiries, the second pages, and 3
// turns on both.
constexpr u8 kScanInquiry = 0x01;
constexpr u8 kScanPage = 0x02;
constexpr u8 kFilterClearAll = 0x00;
constexpr u8 kFilterConnectionSetup = 0x02;
constexpr u8 kConditionAllDevices = 0x00;
// The two auto-accept values that connect without asking the stack; with any other, `Page` sends a
// connection request.
constexpr u8 kAutoAcceptNoSwitch = 0x02;
constexpr u8 kAutoAcceptWithSwitch = 0x03;
constexpr u8 kCombinationKey = 0x00;
constexpr u8 kPageScanRepetitionR1 = 0x01;
constexpr u8 kBecomeMaster = 0x00;

constexpr std::size_t kNameLength = 248;
constexpr std::size_t kKeyLength = 16;
constexpr std::size_t kPinLength = 16;
// An inquiry's length counts units of 1.28 s: a length of 8 runs for 8 * 1280 = 10240 ms.
constexpr u32 kInquiryUnitMs = 1280;
// A page time-out is counted in slots of 0.625 ms.
constexpr u32 kSlotsPerFiveMs = 8;
// The highest handle given out; after it a side starts again at its `firstHandle`.
constexpr u16 kLastHandle = 0x0EFF;

// The tag lets a cancelled inquiry remove its own pending event and leave the page time-outs
// alone.
constexpr int kTagNone = 0;
constexpr int kTagInquiry = 1;

// Joins parts into one packet allocated at its final size.
Packet Cat(std::initializer_list<Packet> parts) {
  // The size is added up first, so `out` does not grow while `at` points into it.
  std::size_t size = 0;
  for (const Packet& p : parts) size += p.size();
  Packet out(size);
  auto at = out.begin();
  for (const Packet& p : parts) at = std::copy(p.begin(), p.end(), at);
  return out;
}

Packet AddressOctets(const BD_ADDR& address) { return Packet(address.octet, address.octet + 6); }
Packet U16Octets(u16 value) { return Packet{static_cast<u8>(value & 0xFF), static_cast<u8>(value >> 8)}; }
// A text in a field of `length` octets, zero-padded.
Packet TextField(const std::string& text, std::size_t length) {
  // A longer text is cut at `length` and then has no closing zero.
  Packet field(length, 0);
  std::copy_n(text.begin(), std::min(text.size(), length), field.begin());
  return field;
}

bool SameAddress(const BD_ADDR& x, const BD_ADDR& y) { return std::memcmp(x.octet, y.octet, 6) == 0; }

using C = FakeController;

Packet StatusAndAddress(const BD_ADDR& address) { return Cat({{kStatusSuccess}, AddressOctets(address)}); }
Packet ConnectionComplete(u8 status, u16 handle, const BD_ADDR& address) {
  // The closing 0 says that the link is not encrypted; `SetEncryption` reports that change later.
  return C::Event(kEvConnectionComplete, Cat({{status}, U16Octets(handle), AddressOctets(address), {kLinkTypeAcl, 0}}));
}
Packet DisconnectionComplete(u16 handle, u8 reason) {
  return C::Event(kEvDisconnectionComplete, Cat({{kStatusSuccess}, U16Octets(handle), {reason}}));
}
Packet AddressEvent(u8 code, const BD_ADDR& address) { return C::Event(code, AddressOctets(address)); }
Packet RemoteNameComplete(u8 status, const BD_ADDR& address, const std::string& name) {
  // The name field keeps its full size even on failure: 1 + 6 + 248 = 255 octets, the most an
  // event can carry.
  return C::Event(kEvRemoteNameRequestComplete, Cat({{status}, AddressOctets(address), TextField(name, kNameLength)}));
}

}  // namespace

ControllerPair::ControllerPair() : sides_{Side(a), Side(b)} {
  // The addresses the emulated radio hands out, so logs of both look alike.
  sides_[kSideA].settings.address = BD_ADDR{{0x42, 0x00, 0x00, 0x01, 0xAA, 0x00}};
  sides_[kSideB].settings.address = BD_ADDR{{0x42, 0x00, 0x01, 0x01, 0xAA, 0x00}};
  // Different handle ranges, so a handle that crosses over to the wrong side shows.
  sides_[kSideA].settings.firstHandle = 0x0001;
  sides_[kSideB].settings.firstHandle = 0x0081;
  a.localName = "Quenby A";
  b.localName = "Quenby B";
}

ControllerPair::~ControllerPair() = default;

// ---- driving ----

::testing::AssertionResult ControllerPair::StartBoth() {
  for (int side : {kSideA, kSideB}) {
    Side& s = sides_[side];
    // The answers get their copy here, before the stacks start, so the settings must be final by
    // then.
    s.answers.address = s.settings.address;
    s.answers.aclLength = s.settings.aclLength;
    // The controller may announce another number of buffers than `HandleAcl` enforces, which lets
    // a test provoke an overrun. 0 announces the real number.
    s.answers.aclCount = s.settings.announcedAclCount != 0 ? s.settings.announcedAclCount : s.settings.aclCount;
    s.nextHandle = s.settings.firstHandle;
  }
  a.Start();
  b.Start();
  if (!Run()) return ::testing::AssertionFailure() << "the stacks did not come to rest after start-up";
  for (int side : {kSideA, kSideB}) {
    // Coming to rest is not enough: a stack whose start-up stalled would be quiet too. Knowing its
    // address shows that the answers got through.
    BD_ADDR learned = InvalidBD_ADDR;
    const bool known = Host(side).Enter([&] { return HcGetLocalBD_ADDR(&learned); });
    if (!known || !SameAddress(learned, AddressOf(side))) {
      return ::testing::AssertionFailure() << "stack " << (side == kSideA ? 'A' : 'B')
                                           << " did not learn its controller's address";
    }
  }
  return ::testing::AssertionSuccess();
}

void ControllerPair::ShutdownBoth() {
  a.Shutdown();
  b.Shutdown();
}

bool ControllerPair::Run(int maxRounds) {
  // A round that moves nothing ends the run with success. Two stacks that keep answering each
  // other would never get there, so the number of rounds is bounded.
  for (int round = 0; round < maxRounds; ++round) {
    bool progress = false;
    for (int side : {kSideA, kSideB}) {
      for (const Packet& packet : TakeWritten(side)) {
        progress = true;
        if (packet[0] == kIndicatorCommand) {
          HandleCommand(side, packet);
        } else {
          HandleAcl(side, packet);
        }
      }
    }
    // `DeliverInbound` stands before the `||` so that it is called even after progress was made;
    // the other way round, a busy side A would keep side B from its packets.
    for (int side : {kSideA, kSideB}) progress = DeliverInbound(side) || progress;
    // Comes after both deliveries, so that all packets a side had delivered in this round go into
    // one event.
    progress = ReportCompletions() || progress;
    if (!progress) return true;
  }
  ADD_FAILURE() << "the controller pair was still busy after " << maxRounds << " rounds";
  return false;
}

void ControllerPair::AdvanceMs(u32 ms) {
  // Settles what is pending first, so that timers started by it are seen when the next stop is
  // chosen.
  Run();
  const u32 target = NowMs() + ms;
  for (;;) {
    // The clock goes from one due time to the next instead of straight to the target. With 500 ms
    // from 1000 and events due at 1200 and 1400, it stops at 1200, 1400 and 1500. Each stop is
    // followed by a `Run`, so a timer started at 1200 can still fire on the way.
    u32 next = target;
    bool any = false;
    for (FakeHost* host : {&a, &b}) {
      u32 due = 0;
      if (host->NextTimerDue(&due) && due <= next) {
        next = due;
        any = true;
      }
    }
    for (const Timed& t : timed_) {
      if (t.dueMs <= next) {
        next = t.dueMs;
        any = true;
      }
    }
    if (!any) break;
    // An entry may already be overdue; without this the unsigned differences below would wrap to a
    // huge step.
    next = std::max(next, NowMs());
    a.AdvanceMs(next - a.nowMs);
    b.AdvanceMs(next - b.nowMs);
    FireDue(next);
    Run();
  }
  a.AdvanceMs(target - a.nowMs);
  b.AdvanceMs(target - b.nowMs);
  Run();
}

void ControllerPair::At(u32 dueMs, int side, int tag, std::function<void()> action) {
  // The sequence number keeps events due at the same time in the order they were entered.
  timed_.push_back({dueMs, nextSequence_++, side, tag, std::move(action)});
}

bool ControllerPair::FireDue(u32 upToMs) {
  bool fired = false;
  for (;;) {
    // Searches afresh on each pass for the earliest due entry, and among equal times for the one
    // entered first.
    auto due = timed_.end();
    for (auto it = timed_.begin(); it != timed_.end(); ++it) {
      if (it->dueMs <= upToMs &&
          (due == timed_.end() || std::tie(it->dueMs, it->sequence) < std::tie(due->dueMs, due->sequence))) {
        due = it;
      }
    }
    if (due == timed_.end()) return fired;
    // Taken out and erased before it runs, because an action that adds to `timed_` could
    // invalidate `due` and the function being called.
    std::function<void()> action = std::move(due->action);
    timed_.erase(due);
    action();
    fired = true;
  }
}

// Cuts what the stack wrote into whole packets and drops them from the host's record, so a long
// stream does not pile up.
std::vector<Packet> ControllerPair::TakeWritten(int side) {
  FakeHost& host = Host(side);
  // Completes the outstanding writes, so that the stack hands over all it can before the record is
  // cut.
  host.PumpWrites();
  std::size_t at = 0;
  std::vector<Packet> packets =
      CutWrittenPackets(host.written, at, [this, side](u8) { HostFault(side, "an octet that starts no packet"); });
  // Octets behind the last whole packet stay at the front and are completed by a later call.
  host.written.erase(host.written.begin(), host.written.begin() + static_cast<std::ptrdiff_t>(at));
  return packets;
}

bool ControllerPair::DeliverInbound(int side) {
  Side& s = sides_[side];
  FakeHost& host = Host(side);
  bool progress = false;
  // A side that is held or has no read armed keeps its queue; delivery goes on in a later round.
  while (!s.deliveryHeld && !s.inbound.empty() && host.ReadArmed()) {
    Inbound& item = s.inbound.front();
    std::size_t taken = 0;
    if (item.delivered == 0) {
      taken = host.Deliver(item.octets);
    } else {
      // A packet taken in part goes on where the reader stopped. Sending it from the start would
      // repeat octets the stack already has.
      taken = host.Deliver(Packet(item.octets.begin() + static_cast<std::ptrdiff_t>(item.delivered), item.octets.end()));
    }
    item.delivered += taken;
    progress = progress || taken != 0;
    if (item.delivered < item.octets.size()) break;
    if (item.octets[0] == kIndicatorEvent && s.settings.keepEventLog) s.counters.events.push_back(item.octets);
    // The handle stands behind indicator, code, length and status, at octets 4 and 5, hence the
    // minimum of 6. Now that the stack has been told, data on this handle is no longer excused by
    // `HandleAcl`.
    if (item.octets[0] == kIndicatorEvent && item.octets[1] == kEvDisconnectionComplete && item.octets.size() >= 6) {
      s.closing.erase(ReadLE16(&item.octets[4]));
    }
    if (item.sender >= 0) {
      // The receiving stack has the packet: the sender's buffer is free again (reported at the
      // end of the round), unless the link went down meanwhile and took the buffer with it.
      s.counters.aclPacketsDelivered++;
      s.counters.aclOctetsDelivered += item.octets.size() - 5;
      // The id is compared as well as the stage: the packet may come from an earlier link, and its
      // buffer must not be credited to a new one.
      if (link_.stage == LinkStage::kOpen && link_.id == item.linkId) sides_[item.sender].completed++;
    }
    // `item` refers to the front of the queue, so it must not be used after this.
    s.inbound.pop_front();
  }
  return progress;
}

bool ControllerPair::ReportCompletions() {
  bool any = false;
  for (int side : {kSideA, kSideB}) {
    Side& s = sides_[side];
    if (s.completed == 0) continue;
    if (link_.stage == LinkStage::kOpen) {
      Emit(side, C::Event(kEvNumberOfCompletedPackets, Cat({{1}, U16Octets(link_.handle[side]), U16Octets(s.completed)})));
      // The buffers count as free as soon as the event is queued. The minimum keeps the unsigned
      // count from wrapping below zero.
      link_.inFlight[side] = static_cast<u16>(link_.inFlight[side] - std::min(link_.inFlight[side], s.completed));
      s.counters.completedPacketsEvents++;
      any = true;
    }
    // Also cleared when no link is open, so that a later link does not get credit for buffers of
    // the old one.
    s.completed = 0;
  }
  return any;
}

void ControllerPair::HostFault(int side, std::string what) {
  // Records the fault and lets the run go on; the fixture's `TearDown` turns it into a test
  // failure unless faults are expected.
  sides_[side].counters.hostFaults++;
  sides_[side].counters.faults.push_back(std::move(what));
}

// ---- ACL data ----

void ControllerPair::HandleAcl(int side, const Packet& packet) {
  Side& s = sides_[side];
  const u16 handleAndFlags = ReadLE16(&packet[1]);
  const u16 handle = handleAndFlags & kAclHandleMask;
  const std::size_t length = packet.size() - 5;
  if (s.settings.keepAclLog) s.counters.aclSent.push_back(packet);
  // Must come before the link check, which would count this data as a fault of the stack.
  if (s.closing.count(handle) != 0) {
    // The link is gone but the stack has not heard so yet: the controller drops the data, as
    // it would data for a link that went while the packet was on its way.
    s.counters.aclDroppedOnClosedLinks++;
    return;
  }
  if (link_.stage != LinkStage::kOpen || handle != link_.handle[side]) {
    HostFault(side, "ACL data on handle " + std::to_string(handle) + ", which is no link of this controller");
    return;
  }
  if (length > s.settings.aclLength) {
    HostFault(side, "ACL data of " + std::to_string(length) + " octets, longer than a buffer");
    return;
  }
  if (link_.inFlight[side] >= s.settings.aclCount) {
    // Every buffer holds a packet not yet taken: the controller has nowhere to put this one.
    HostFault(side, "ACL data while all " + std::to_string(s.settings.aclCount) + " buffers are in use");
    Emit(side, C::Event(kEvDataBufferOverflow, {kLinkTypeAcl}));
    return;
  }
  link_.inFlight[side]++;
  // The same packet, on the handle the other controller gave the link; boundary flags kept.
  Packet out = packet;
  // The low 12 bits are replaced and the flags kept: with the first handles of both sides, 0x2001
  // from A arrives at B as 0x2081.
  WriteLE16(&out[1], static_cast<u16>(link_.handle[Peer(side)] | (handleAndFlags & ~kAclHandleMask)));
  // The sender and the link id travel along, so that `DeliverInbound` can give the buffer back to
  // the right side and link.
  sides_[Peer(side)].inbound.push_back({std::move(out), 0, side, link_.id});
}

// ---- commands ----

void ControllerPair::HandleCommand(int side, const Packet& command) {
  Side& s = sides_[side];
  const u16 op = OpcodeOf(command);
  s.counters.commands[op]++;
  // Lets a test leave a command unanswered. It has been counted by now but has no effect on the
  // controller.
  if (s.silent.count(op) != 0) return;
  // The parameters start behind the indicator, the two-octet opcode and the length. A read past
  // the end clears `p.ok`.
  TByteReader p(command.data() + 4, command.size() - 4);
  const auto complete = [&](const Packet& returns) { Emit(side, C::CommandComplete(op, returns)); };
  // A finished case returns; `break` leads to the malformed-command answer at the end, so a new
  // case must not fall out of the switch by accident.
  switch (op) {
    case kOpReset:
      ResetSide(side);
      complete({kStatusSuccess});
      return;
    case kOpVendorReadRevision:
      if (s.settings.revision.empty()) {
        Emit(side, C::CommandStatus(op, kStatusUnknownCommand));
      } else {
        // One octet more than the text, so that the string ends in a zero.
        complete(Cat({{kStatusSuccess}, TextField(s.settings.revision, s.settings.revision.size() + 1)}));
      }
      return;
    case kOpChangeLocalName: {
      const u8* name = p.Octets(kNameLength);
      if (!p.ok) break;
      // A name that fills all 248 octets has no closing zero, so the search for one is bounded.
      s.localName.assign(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), kNameLength));
      complete({kStatusSuccess});
      return;
    }
    case kOpReadLocalName:
      complete(Cat({{kStatusSuccess}, TextField(s.localName, kNameLength)}));
      return;
    case kOpWriteScanEnable:
      s.scanEnable = p.U8();
      if (!p.ok) break;
      complete({kStatusSuccess});
      return;
    case kOpWritePageTimeout:
      s.pageTimeoutSlots = p.U16();
      if (!p.ok) break;
      complete({kStatusSuccess});
      return;
    case kOpSetEventFilter: {
      const u8 type = p.U8();
      if (!p.ok) break;
      if (type == kFilterClearAll) s.autoAccept = 0;
      // Just the condition for all devices is modelled. Other filters are acknowledged and change
      // nothing.
      if (type == kFilterConnectionSetup && p.U8() == kConditionAllDevices) s.autoAccept = p.U8();
      complete({kStatusSuccess});
      return;
    }
    case kOpWriteClassOfDevice: {
      const u8* cod = p.Octets(3);
      if (!p.ok) break;
      // Kept in the settings, so it survives a reset and is what the other side sees in inquiry
      // results and connection requests.
      std::copy_n(cod, 3, s.settings.classOfDevice);
      complete({kStatusSuccess});
      return;
    }
    case kOpReadClassOfDevice:
      complete(Cat({{kStatusSuccess}, Packet(s.settings.classOfDevice, s.settings.classOfDevice + 3)}));
      return;
    case kOpInquiry: {
      p.Octets(3);  // the access code: the other side answers every one
      const u8 length = p.U8();
      p.U8();  // responses: there is only ever one device to find
      if (!p.ok || length == 0) break;
      if (s.inquiring) {
        Emit(side, C::CommandStatus(op, kStatusCommandDisallowed));
        return;
      }
      Emit(side, C::CommandStatus(op, kStatusSuccess));
      const Side& other = sides_[Peer(side)];
      // The other device is found if its inquiry scan is on at this moment. The result is sent at
      // once, while the completion needs the clock to advance.
      if ((other.scanEnable & kScanInquiry) != 0) {
        Emit(side, C::Event(kEvInquiryResult,
                            Cat({{1}, AddressOctets(other.settings.address), {kPageScanRepetitionR1, 0, 0},
                                 Packet(other.settings.classOfDevice, other.settings.classOfDevice + 3), {0, 0}})));
      }
      // The inquiry runs its full length, as with no limit on the responses.
      s.inquiring = true;
      At(NowMs() + length * kInquiryUnitMs, side, kTagInquiry, [this, side] {
        sides_[side].inquiring = false;
        Emit(side, C::Event(kEvInquiryComplete, {kStatusSuccess}));
      });
      return;
    }
    case kOpInquiryCancel:
      if (!s.inquiring) {
        complete({kStatusCommandDisallowed});
        return;
      }
      s.inquiring = false;
      // The pending completion must go too, or it would later end an inquiry that had been
      // cancelled, or cut short a new one.
      timed_.erase(std::remove_if(timed_.begin(), timed_.end(),
                                  [side](const Timed& t) { return t.side == side && t.tag == kTagInquiry; }),
                   timed_.end());
      complete({kStatusSuccess});
      return;
    case kOpRemoteNameRequest: {
      const BD_ADDR address = p.Address();
      if (!p.ok) break;
      Emit(side, C::CommandStatus(op, kStatusSuccess));
      if (Reaches(side, address, kScanPage)) {
        Emit(side, RemoteNameComplete(kStatusSuccess, address, sides_[Peer(side)].localName));
      } else {
        // The time-out turns slots into milliseconds: 8192 slots * 5 / 8 = 5120 ms.
        At(NowMs() + s.pageTimeoutSlots * 5u / kSlotsPerFiveMs, side, kTagNone,
           [this, side, address] { Emit(side, RemoteNameComplete(kStatusPageTimeout, address, "")); });
      }
      return;
    }
    case kOpCreateConnection:
      Page(side, p, op);
      return;
    case kOpAcceptConnectionRequest:
    case kOpRejectConnectionRequest: {
      const BD_ADDR address = p.Address();
      const u8 roleOrReason = p.U8();
      if (!p.ok) break;
      const int initiator = link_.initiator;
      // Just the paged side can answer, and it must name the side that pages it. The stage is
      // tested first because the initiator has a meaning only while a link exists.
      if (link_.stage != LinkStage::kPaging || side == initiator || !SameAddress(address, AddressOf(initiator))) {
        Emit(side, C::CommandStatus(op, kStatusUnknownConnection));
        return;
      }
      Emit(side, C::CommandStatus(op, kStatusSuccess));
      if (op == kOpAcceptConnectionRequest) {
        // The acceptor becomes master if it asks to and the initiator allowed a role switch when
        // it paged.
        Connect(roleOrReason == kBecomeMaster && link_.allowRoleSwitch);
      } else {
        EndPaging(roleOrReason);
      }
      return;
    }
    case kOpDisconnect:
      Disconnect(side, p, op);
      return;
    case kOpAuthenticationRequested:
      StartAuthentication(side, p, op);
      return;
    case kOpLinkKeyRequestReply:
    case kOpLinkKeyRequestNegReply: {
      const BD_ADDR address = p.Address();
      // The negative reply carries no key, so the null pointer doubles as the mark for "none
      // given" in the call below.
      const u8* key = op == kOpLinkKeyRequestReply ? p.Octets(kKeyLength) : nullptr;
      if (!p.ok) break;
      // The command is acknowledged before its consequences are worked out, so the stack sees the
      // completion ahead of the events that follow from it.
      complete(StatusAndAddress(address));
      LinkKeyAnswer(side, address, key != nullptr, key);
      return;
    }
    case kOpPinCodeRequestReply:
    case kOpPinCodeRequestNegReply: {
      const BD_ADDR address = p.Address();
      std::string pin;
      if (op == kOpPinCodeRequestReply) {
        const u8 length = p.U8();
        const u8* octets = p.Octets(kPinLength);
        // A PIN has 1 to 16 octets, in a field that is 16 long whatever the length says. The
        // length is judged only if it could be read.
        if (p.ok && (length == 0 || length > kPinLength)) break;
        if (p.ok) pin.assign(reinterpret_cast<const char*>(octets), length);
      }
      if (!p.ok) break;
      complete(StatusAndAddress(address));
      PinAnswer(side, address, op == kOpPinCodeRequestReply, pin);
      return;
    }
    case kOpSetConnectionEncryption:
      SetEncryption(side, p, op);
      return;
    default:
      // Commands without any bearing on the link get the ordinary answer of a lone controller.
      for (const Packet& answer : s.answers.StandardAnswer(command)) Emit(side, answer);
      return;
  }
  // A command whose parameters are short or out of range.
  HostFault(side, "malformed command " + Hex(command));
  Emit(side, C::CommandStatus(op, kStatusInvalidParameters));
}

void ControllerPair::ResetSide(int side) {
  Side& s = sides_[side];
  s.scanEnable = 0;
  s.autoAccept = 0;
  s.inquiring = false;
  s.completed = 0;
  // The side being reset gets no disconnection event, so data it still sends on the old handle
  // counts as a host fault.
  s.closing.clear();
  // Removes all pending events of this side, page time-outs included, so that none reaches the
  // stack after the reset.
  timed_.erase(std::remove_if(timed_.begin(), timed_.end(), [side](const Timed& t) { return t.side == side; }),
               timed_.end());
  const int peer = Peer(side);
  if (link_.stage == LinkStage::kOpen) {
    // The other controller loses the link as if it had gone out of range.
    EmitDisconnection(peer, kStatusConnectionTimeout);
  } else if (link_.stage == LinkStage::kPaging) {
    Emit(peer, ConnectionComplete(peer == link_.initiator ? kStatusPageTimeout : kStatusConnectionTimeout, 0,
                                  AddressOf(side)));
  }
  // Cleared last, as the events above take the handle and the initiator from it.
  link_ = Link{};
  auth_ = Auth{};
}

bool ControllerPair::Reaches(int from, const BD_ADDR& address, u8 scanBit) const {
  const int peer = Peer(from);
  if (!SameAddress(address, AddressOf(peer))) return false;
  // A connected device can be reached without its scan being on. For `Page` this means that a
  // second connection is refused at once instead of running into the time-out.
  return link_.stage == LinkStage::kOpen || (sides_[peer].scanEnable & scanBit) != 0;
}

// ---- links ----

void ControllerPair::Page(int side, TByteReader& p, u16 op) {
  const BD_ADDR address = p.Address();
  p.Octets(6);  // packet types, page scan values, clock offset
  // The older form ends after 12 octets of parameters; a thirteenth holds the role switch
  // permission.
  const u8 allowRoleSwitch = p.Remaining() != 0 ? p.U8() : 0;  // absent in the older form
  if (!p.ok) {
    HostFault(side, "malformed Create Connection");
    Emit(side, C::CommandStatus(op, kStatusInvalidParameters));
    return;
  }
  if (!Reaches(side, address, kScanPage)) {
    // The command itself succeeds; that nobody answered is learned from the connection event when
    // the page time-out has passed.
    Emit(side, C::CommandStatus(op, kStatusSuccess));
    At(NowMs() + sides_[side].pageTimeoutSlots * 5u / kSlotsPerFiveMs, side, kTagNone,
       [this, side, address] { Emit(side, ConnectionComplete(kStatusPageTimeout, 0, address)); });
    return;
  }
  // Also true while a first page is unanswered, so there is never more than one link or attempt
  // between the two.
  if (link_.stage != LinkStage::kNone) {
    Emit(side, C::CommandStatus(op, kStatusConnectionExists));
    return;
  }
  Emit(side, C::CommandStatus(op, kStatusSuccess));
  link_ = Link{};
  link_.stage = LinkStage::kPaging;
  // A new id for each attempt tells packets of this link from those of an earlier one.
  link_.id = nextLinkId_++;
  link_.initiator = side;
  link_.allowRoleSwitch = allowRoleSwitch != 0;
  const Side& acceptor = sides_[Peer(side)];
  // With `honourAutoAccept` off the acceptor's stack is asked even though its filter would accept.
  if (acceptor.settings.honourAutoAccept &&
      (acceptor.autoAccept == kAutoAcceptNoSwitch || acceptor.autoAccept == kAutoAcceptWithSwitch)) {
    // The acceptor's event filter accepts every device without asking its stack.
    Connect(acceptor.autoAccept == kAutoAcceptWithSwitch && link_.allowRoleSwitch);
    return;
  }
  const Settings& mine = sides_[side].settings;
  Emit(Peer(side), C::Event(kEvConnectionRequest, Cat({AddressOctets(mine.address),
                                                       Packet(mine.classOfDevice, mine.classOfDevice + 3),
                                                       {kLinkTypeAcl}})));
}

void ControllerPair::Connect(bool acceptorBecomesMaster) {
  const int initiator = link_.initiator;
  const int acceptor = Peer(initiator);
  for (int side : {kSideA, kSideB}) {
    Side& s = sides_[side];
    link_.handle[side] = s.nextHandle;
    // Each link gets a fresh handle, so that a stack still using an old one is noticed. Side B
    // goes on from 0x0EFF to 0x0081, not to 1, which keeps it out of the low numbers that side A
    // starts with.
    s.nextHandle = s.nextHandle >= kLastHandle ? s.settings.firstHandle : static_cast<u16>(s.nextHandle + 1);
  }
  link_.stage = LinkStage::kOpen;
  // Without a switch the initiator is master and no event is needed. With one, each side is told
  // the other's address and its own new role, before it hears that the link is up.
  if (acceptorBecomesMaster) {
    Emit(initiator, C::Event(kEvRoleChange, Cat({{kStatusSuccess}, AddressOctets(AddressOf(acceptor)), {kRoleSlave}})));
    Emit(acceptor, C::Event(kEvRoleChange, Cat({{kStatusSuccess}, AddressOctets(AddressOf(initiator)), {kRoleMaster}})));
  }
  Emit(initiator, ConnectionComplete(kStatusSuccess, link_.handle[initiator], AddressOf(acceptor)));
  Emit(acceptor, ConnectionComplete(kStatusSuccess, link_.handle[acceptor], AddressOf(initiator)));
}

void ControllerPair::EndPaging(u8 status) {
  const int initiator = link_.initiator;
  const int acceptor = Peer(initiator);
  // Handle 0 stands in for a link that never opened; both sides get the same status, which is the
  // acceptor's reason.
  Emit(initiator, ConnectionComplete(status, 0, AddressOf(acceptor)));
  Emit(acceptor, ConnectionComplete(status, 0, AddressOf(initiator)));
  link_ = Link{};
}

void ControllerPair::Disconnect(int side, TByteReader& p, u16 op) {
  const u16 handle = p.U16() & kAclHandleMask;
  const u8 reason = p.U8();
  if (!p.ok) {
    HostFault(side, "malformed Disconnect");
    Emit(side, C::CommandStatus(op, kStatusInvalidParameters));
    return;
  }
  if (link_.stage != LinkStage::kOpen || handle != link_.handle[side]) {
    Emit(side, C::CommandStatus(op, kStatusUnknownConnection));
    return;
  }
  Emit(side, C::CommandStatus(op, kStatusSuccess));
  // The side that ends the link hears that its host ended it; the other side hears why.
  EmitDisconnection(side, kStatusLocalHostEnded);
  EmitDisconnection(Peer(side), reason);
  link_ = Link{};
  // An authentication still running ends with the link and gets no completion event of its own.
  auth_ = Auth{};
}

void ControllerPair::EmitDisconnection(int side, u8 reason) {
  const u16 handle = link_.handle[side];
  // From here until the event is delivered, data on this handle is dropped without blame. The
  // handle is read from `link_`, so callers clear that afterwards.
  sides_[side].closing.insert(handle);
  Emit(side, DisconnectionComplete(handle, reason));
}

bool ControllerPair::DropLink(int side, u8 reason) {
  if (link_.stage != LinkStage::kOpen) return false;
  EmitDisconnection(side, reason);
  // The named side hears the given reason; for the other the link has simply timed out.
  EmitDisconnection(Peer(side), kStatusConnectionTimeout);
  link_ = Link{};
  auth_ = Auth{};
  return true;
}

// ---- security ----

void ControllerPair::StartAuthentication(int side, TByteReader& p, u16 op) {
  const u16 handle = p.U16() & kAclHandleMask;
  if (!p.ok) {
    HostFault(side, "malformed Authentication Requested");
    Emit(side, C::CommandStatus(op, kStatusInvalidParameters));
    return;
  }
  if (link_.stage != LinkStage::kOpen || handle != link_.handle[side]) {
    Emit(side, C::CommandStatus(op, kStatusUnknownConnection));
    return;
  }
  // One authentication at a time for both sides together, as they share `auth_`.
  if (auth_.stage != AuthStage::kNone) {
    Emit(side, C::CommandStatus(op, kStatusCommandDisallowed));
    return;
  }
  Emit(side, C::CommandStatus(op, kStatusSuccess));
  auth_ = Auth{};
  // The requester is asked for its key first. If it has one, the other side's key is checked
  // against it; if not, both sides are asked for a PIN. Each path ends in `EndAuthentication`.
  auth_.stage = AuthStage::kRequesterKey;
  auth_.requester = side;
  Emit(side, AddressEvent(kEvLinkKeyRequest, AddressOf(Peer(side))));
}

void ControllerPair::LinkKeyAnswer(int side, const BD_ADDR& about, bool given, const u8* key) {
  const int requester = auth_.requester;
  const int peer = Peer(requester);
  // An answer from the wrong side, about another address or at the wrong stage matches neither
  // branch and changes nothing, though `HandleCommand` has already acknowledged it.
  if (auth_.stage == AuthStage::kRequesterKey && side == requester && SameAddress(about, AddressOf(peer))) {
    if (given) {
      // The other side must hold the same key for the requester.
      std::copy_n(key, kKeyLength, auth_.requesterKey.begin());
      auth_.stage = AuthStage::kPeerKey;
      Emit(peer, AddressEvent(kEvLinkKeyRequest, AddressOf(requester)));
    } else {
      // No key: pair afresh. Both users are asked for the PIN.
      auth_.stage = AuthStage::kPins;
      Emit(requester, AddressEvent(kEvPinCodeRequest, AddressOf(peer)));
      Emit(peer, AddressEvent(kEvPinCodeRequest, AddressOf(requester)));
    }
  } else if (auth_.stage == AuthStage::kPeerKey && side == peer && SameAddress(about, AddressOf(requester))) {
    if (!given) {
      // A key missing on the other side fails the authentication; it does not fall back to pairing
      // by PIN.
      EndAuthentication(kStatusPinOrKeyMissing);
    } else {
      EndAuthentication(std::equal(auth_.requesterKey.begin(), auth_.requesterKey.end(), key)
                            ? kStatusSuccess
                            : kStatusAuthenticationFailure);
    }
  }
}

void ControllerPair::PinAnswer(int side, const BD_ADDR& about, bool given, const std::string& pin) {
  // A side's first answer counts; a repeated one is ignored.
  if (auth_.stage != AuthStage::kPins || !SameAddress(about, AddressOf(Peer(side))) || auth_.pinAnswered[side]) return;
  auth_.pinAnswered[side] = true;
  auth_.pinGiven[side] = given;
  auth_.pin[side] = pin;
  if (!auth_.pinAnswered[kSideA] || !auth_.pinAnswered[kSideB]) return;
  // Tested before the PINs are compared, because two refusals leave two equal, empty PINs.
  if (!auth_.pinGiven[kSideA] || !auth_.pinGiven[kSideB]) {
    EndAuthentication(kStatusPinOrKeyMissing);
    return;
  }
  if (auth_.pin[kSideA] != auth_.pin[kSideB]) {
    EndAuthentication(kStatusAuthenticationFailure);
    return;
  }
  const std::array<u8, 16> key = DerivedLinkKey(AddressOf(kSideA), AddressOf(kSideB), auth_.pin[kSideA]);
  // Each side is told the key under the other's address, and both notifications are queued before
  // the completion event below.
  for (int s : {auth_.requester, Peer(auth_.requester)}) {
    Emit(s, C::Event(kEvLinkKeyNotification,
                     Cat({AddressOctets(AddressOf(Peer(s))), Packet(key.begin(), key.end()), {kCombinationKey}})));
  }
  EndAuthentication(kStatusSuccess);
}

void ControllerPair::EndAuthentication(u8 status) {
  const int requester = auth_.requester;
  // The side that asked is the one that hears the result.
  Emit(requester,
       C::Event(kEvAuthenticationComplete, Cat({{status}, U16Octets(link_.handle[requester])})));
  if (status == kStatusSuccess) link_.authenticated = true;
  auth_ = Auth{};
}

void ControllerPair::SetEncryption(int side, TByteReader& p, u16 op) {
  const u16 handle = p.U16() & kAclHandleMask;
  const u8 enable = p.U8();
  if (!p.ok) {
    HostFault(side, "malformed Set Connection Encryption");
    Emit(side, C::CommandStatus(op, kStatusInvalidParameters));
    return;
  }
  if (link_.stage != LinkStage::kOpen || handle != link_.handle[side]) {
    Emit(side, C::CommandStatus(op, kStatusUnknownConnection));
    return;
  }
  if (!link_.authenticated) {
    // Encryption needs the link key of an authentication on this link.
    Emit(side, C::CommandStatus(op, kStatusCommandDisallowed));
    return;
  }
  Emit(side, C::CommandStatus(op, kStatusSuccess));
  link_.encrypted = enable != 0;
  // Both stacks learn of the change, each under its own handle for the link.
  for (int s : {side, Peer(side)}) {
    Emit(s, C::Event(kEvEncryptionChange, Cat({{kStatusSuccess}, U16Octets(link_.handle[s]), {enable}})));
  }
}

std::array<u8, 16> ControllerPair::DerivedLinkKey(const BD_ADDR& x, const BD_ADDR& y, const std::string& pin) {
  // A hash of the two addresses (the smaller first, so both sides get the same key) and the PIN.
  const bool xFirst = std::memcmp(x.octet, y.octet, 6) <= 0;
  const BD_ADDR& first = xFirst ? x : y;
  const BD_ADDR& second = xFirst ? y : x;
  unsigned long long h = 0xCBF29CE484222325ull;
  const auto mix = [&h](u8 octet) {
    h ^= octet;
    h *= 0x100000001B3ull;
  };
  for (u8 o : first.octet) mix(o);
  for (u8 o : second.octet) mix(o);
  for (char c : pin) mix(static_cast<u8>(c));
  std::array<u8, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Mixing in the index moves the state on, so each octet of the key is taken from a new value.
    // Two separate octets of the state are folded into one.
    mix(static_cast<u8>(i));
    key[i] = static_cast<u8>((h >> 56) ^ (h >> 24));
  }
  return key;
}

// ---- fixture ----

void ControllerPairTest::SetUp() {
  // Runs before the start because `StartBoth` copies the settings; a derived fixture changes them
  // there.
  Configure();
  ASSERT_TRUE(pair.StartBoth());
}

void ControllerPairTest::TearDown() {
  // Both stacks must be down before memory is counted, or what they still hold in use would look
  // like a leak.
  pair.ShutdownBoth();
  for (int side : {kSideA, kSideB}) {
    SCOPED_TRACE(side == kSideA ? "side A" : "side B");
    EXPECT_EQ(pair.Host(side).LiveAllocations(), 0u) << "the stack leaked memory";
    // Expected faults are passed over, but the memory check above still applies.
    if (hostFaultsExpected) continue;
    for (const std::string& fault : pair.CountersOf(side).faults) ADD_FAILURE() << "host fault: " << fault;
  }
}
