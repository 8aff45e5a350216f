/*
 * Plays the controller's end of the serial line for a stack that runs in a FakeHost. Octets the
 * stack wrote are cut into whole packets, which are then either compared in order with queued
 * steps or answered by a responder, and the answers go back through Send into the read the stack
 * has armed. Every way of taking packets goes through TakePackets and its one read position, so a
 * packet taken by one call is not seen by the next.
 */
#include "tests/support/fake_controller.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "stack/hci/hci_constants.h"

Packet Joined(std::initializer_list<u8> header, const Packet& body) {
  Packet p(header.size() + body.size());
  std::copy(header.begin(), header.end(), p.begin());
  std::copy(body.begin(), body.end(), p.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return p;
}

u16 OpcodeOf(const Packet& command) {
  // Zero stands for a packet that is no command or is too short to hold an opcode. The opcode is
  // stored low octet first, so 03 0C after the indicator reads as 0x0C03.
  return command.size() >= 3 && command[0] == kIndicatorCommand ? ReadLE16(&command[1]) : 0;
}

Packet FakeController::Command(u16 opcode, const Packet& parameters) {
  return Joined({kIndicatorCommand, static_cast<u8>(opcode & 0xFF), static_cast<u8>(opcode >> 8),
                 static_cast<u8>(parameters.size())},
                parameters);
}

Packet FakeController::Event(u8 code, const Packet& parameters) {
  return Joined({kIndicatorEvent, code, static_cast<u8>(parameters.size())}, parameters);
}

Packet FakeController::CommandComplete(u16 opcode, const Packet& returnParameters, u8 numPackets) {
  return Event(kEvCommandComplete,
               Joined({numPackets, static_cast<u8>(opcode & 0xFF), static_cast<u8>(opcode >> 8)}, returnParameters));
}

Packet FakeController::CommandStatus(u16 opcode, u8 status, u8 numPackets) {
  return Event(kEvCommandStatus, {status, numPackets, static_cast<u8>(opcode & 0xFF), static_cast<u8>(opcode >> 8)});
}

Packet FakeController::Acl(u16 handleAndFlags, const Packet& data) {
  // The length field has two octets here, low one first: 300 octets of data give 2C 01. Commands
  // and events have one length octet, so their parameters must stay within 255 octets.
  return Joined({kIndicatorAcl, static_cast<u8>(handleAndFlags & 0xFF), static_cast<u8>(handleAndFlags >> 8),
                 static_cast<u8>(data.size() & 0xFF), static_cast<u8>(data.size() >> 8)},
                data);
}

std::vector<Packet> CutWrittenPackets(const std::vector<u8>& octets, std::size_t& at,
                                      const std::function<void(u8)>& noise) {
  std::vector<Packet> packets;
  while (at < octets.size()) {
    const std::size_t rest = octets.size() - at;
    const u8* p = octets.data() + at;
    std::size_t size = 0;
    if (p[0] == kIndicatorCommand && rest >= 4) {
      // The length octet is read only once four octets are there. A value of 2 makes a packet of
      // 6, indicator included.
      size = 4 + p[3];
    } else if (p[0] == kIndicatorAcl && rest >= 5) {
      size = 5 + ReadLE16(p + 3);
    } else if (p[0] != kIndicatorCommand && p[0] != kIndicatorAcl) {
      // Skipping a single octet lets cutting resume at the next one that can start a packet.
      noise(p[0]);
      at += 1;
      continue;
    }
    // A size of 0 means that not even the length field has arrived. The position stays on the
    // packet's first octet, so the next call reads its header again.
    if (size == 0 || size > rest) break;  // incomplete: the rest comes with a later write
    packets.emplace_back(p, p + size);
    at += size;
  }
  return packets;
}

std::vector<Packet> FakeController::TakePackets() {
  // Completing a write can make the stack start another, so the writes are pumped until none is
  // outstanding before the octets are cut.
  host_.PumpWrites();
  return CutWrittenPackets(host_.written, consumed_, [](u8 octet) {
    ADD_FAILURE() << "the stack wrote an octet that starts no packet: " << Hex({octet});
  });
}

std::vector<u16> FakeController::TakeOpcodes() {
  std::vector<u16> opcodes;
  for (const Packet& p : TakePackets()) {
    if (p[0] == kIndicatorCommand) opcodes.push_back(OpcodeOf(p));
  }
  return opcodes;
}

void FakeController::Expect(const Packet& packet, const std::vector<Packet>& answers) {
  script_.push_back({packet, answers});
}

::testing::AssertionResult FakeController::RunScript() {
  for (int round = 0; round < 1000; ++round) {
    std::vector<Packet> packets = TakePackets();
    if (packets.empty()) break;
    for (const Packet& p : packets) {
      if (script_.empty()) return ::testing::AssertionFailure() << "unexpected packet " << Hex(p);
      // The step leaves the script before the comparison, and the whole batch is already off the
      // line. After a mismatch neither can be tried again.
      Step step = script_.front();
      script_.pop_front();
      if (p != step.expected) {
        return ::testing::AssertionFailure() << "expected " << Hex(step.expected) << "\n     got " << Hex(p);
      }
      for (const Packet& a : step.answers) Send(a);
    }
  }
  if (!script_.empty()) {
    return ::testing::AssertionFailure() << "the stack never sent " << Hex(script_.front().expected);
  }
  return ::testing::AssertionSuccess();
}

std::vector<Packet> FakeController::StandardAnswer(const Packet& command) const {
  // A packet that is no command gives opcode 0 and ends in the default case.
  const u16 op = OpcodeOf(command);
  switch (op) {
    case kOpInquiry:
    case kOpCreateConnection:
    case kOpDisconnect:
    case kOpAcceptConnectionRequest:
    case kOpRemoteNameRequest:
    case kOpAuthenticationRequested:
    case kOpSetConnectionEncryption:
    case kOpChangePacketType:
    case kOpSwitchRole:
      // This reports only that the command was accepted. The event with its result has to be sent
      // by the test.
      return {CommandStatus(op, kStatusSuccess)};
    case kOpReadBufferSize:
      // The order is status, ACL length, synchronous length, ACL count, synchronous count. The
      // defaults 192 and 4 give 00 C0 00 00 04 00 00 00.
      return {CommandComplete(op, {0x00, static_cast<u8>(aclLength & 0xFF), static_cast<u8>(aclLength >> 8), 0x00,
                                   static_cast<u8>(aclCount & 0xFF), static_cast<u8>(aclCount >> 8), 0x00, 0x00})};
    case kOpReadBdAddr: {
      Packet r{0x00};
      r.insert(r.end(), address.octet, address.octet + 6);
      return {CommandComplete(op, r)};
    }
    case kOpReadLocalFeatures: {
      Packet r{0x00};
      r.insert(r.end(), features, features + 8);
      return {CommandComplete(op, r)};
    }
    case kOpVendorReadRevision: {
      Packet r{0x00};
      // The extra octet takes the terminating NUL along, so the default text adds 13 octets after
      // the status.
      r.insert(r.end(), revision, revision + std::strlen(revision) + 1);
      return {CommandComplete(op, r)};
    }
    case kOpReadLinkPolicySettings:
    case kOpWriteLinkPolicySettings: {
      Packet r{0x00};
      // The reply repeats the connection handle from the command's first two parameter octets. The
      // read variant appends two zero octets of settings.
      if (command.size() >= 6) r.insert(r.end(), {command[4], command[5]});
      if (op == kOpReadLinkPolicySettings) r.insert(r.end(), {0x00, 0x00});
      return {CommandComplete(op, r)};
    }
    default:
      return {CommandComplete(op, {0x00})};
  }
}

std::vector<u16> FakeController::Serve(Responder responder, int maxRounds) {
  std::vector<u16> seen;
  for (int round = 0; round < maxRounds; ++round) {
    std::vector<Packet> packets = TakePackets();
    if (packets.empty()) break;
    for (const Packet& p : packets) {
      // ACL packets are dropped unanswered, but they still count as activity and lead to another
      // round. A responder that returns an empty list leaves its command unanswered.
      if (p[0] != kIndicatorCommand) continue;
      seen.push_back(OpcodeOf(p));
      for (const Packet& a : responder ? responder(p) : StandardAnswer(p)) Send(a);
    }
  }
  return seen;
}
