#include "tests/driver/peer_radio.h"

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <thread>

#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap_signalling.h"
#include "stack/l2cap/l2cap_signalling_codec.h"
#include "stack/rfcomm/rfcomm_commands.h"
#include "stack/rfcomm/rfcomm_frame.h"

namespace driver_test {

namespace {

constexpr u16 kHandle = 0x0001;
constexpr u16 kPeerChannel = 0x0041;  // the peer's own channel id
constexpr u16 kAclStart = 0x2000;     // packet boundary: the first packet of an L2CAP frame
constexpr u8 kModemSignals = 0x8D;    // RTC, RTR, DV
constexpr u8 kPeerGoneReason = 0x16;  // Disconnection Complete: the local host ended the link
// What the air takes for an answer to come back: without it, a driver that closes its radio
// right after a request would still catch the answer by luck.
constexpr auto kAirTime = std::chrono::milliseconds(20);

std::string Hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

Packet Le16(u16 value) { return {static_cast<u8>(value & 0xFF), static_cast<u8>(value >> 8)}; }

Packet Concat(std::initializer_list<Packet> parts) {
  Packet all;
  for (const Packet& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Packet SignallingCommand(u8 code, u8 identifier, const Packet& data) {
  return Concat({{code, identifier}, Le16(static_cast<u16>(data.size())), data});
}

}  // namespace

PeerRadio::PeerRadio(const std::filesystem::path& socketPath, Peer peer)
    : RadioLineServer(socketPath), peer_(peer) {
  Start();
}

PeerRadio::~PeerRadio() { Stop(); }

std::vector<std::string> PeerRadio::Log() {
  std::lock_guard<std::mutex> guard(mutex_);
  return log_;
}

void PeerRadio::Record(const std::string& entry) {
  std::lock_guard<std::mutex> guard(mutex_);
  log_.push_back(entry);
}

bool PeerRadio::Silent() { return peer_ == Peer::SilentAfterDataLinkClosed && dataLinkClosed_; }

// The driver opens the radio's line once per radio open; its end is when the driver let go.
void PeerRadio::LineClosed() { Record("line closed"); }

void PeerRadio::OnPacket(int fd, const Packet& packet) {
  if (packet[0] == kIndicatorCommand) {
    AnswerCommand(fd, packet);
    return;
  }
  // ACL data: the controller has sent it on, so its buffer is free again.
  const u16 handle = ReadLE16(&packet[1]) & 0x0FFF;
  SendAll(fd, FakeController::Event(kEvNumberOfCompletedPackets, Concat({{1}, Le16(handle), Le16(1)})));
  // Every frame the stack sends here fits one ACL packet: a start packet holds it whole.
  if ((ReadLE16(&packet[1]) & 0x3000) != kAclStart || packet.size() < 9) return;
  const u16 channel = ReadLE16(&packet[7]);
  const u8* payload = packet.data() + 9;
  const std::size_t length = packet.size() - 9;
  std::this_thread::sleep_for(kAirTime);
  if (channel == kL2SignallingChannel) {
    for (std::size_t at = 0; at + 4 <= length;) {
      const std::size_t size = 4 + ReadLE16(payload + at + 2);
      if (at + size > length) break;
      AnswerSignalling(fd, payload + at, size);
      at += size;
    }
  } else if (channel == kPeerChannel) {
    AnswerRfcomm(fd, payload, length);
  }
}

void PeerRadio::AnswerCommand(int fd, const Packet& command) {
  const u16 opcode = OpcodeOf(command);
  if (opcode == kOpCreateConnection) {
    SendAll(fd, FakeController::CommandStatus(opcode, kStatusSuccess));
    const Packet address(std::begin(kAddress.octet), std::end(kAddress.octet));
    // An ACL link (type 1) without encryption.
    SendAll(fd, FakeController::Event(kEvConnectionComplete,
                                      Concat({{kStatusSuccess}, Le16(kHandle), address, {0x01, 0x00}})));
    return;
  }
  if (opcode == kOpDisconnect && command.size() >= 7) {
    Record("HCI Disconnect reason " + Hex(command[6]));
    SendAll(fd, FakeController::CommandStatus(opcode, kStatusSuccess));
    if (!Silent()) {
      SendAll(fd, FakeController::Event(kEvDisconnectionComplete,
                                        Concat({{kStatusSuccess}, Le16(ReadLE16(&command[4])), {kPeerGoneReason}})));
    }
    return;
  }
  for (const Packet& answer : answers_.StandardAnswer(command)) SendAll(fd, answer);
}

void PeerRadio::AnswerSignalling(int fd, const u8* command, std::size_t length) {
  const u8 code = command[0];
  const u8 identifier = command[1];
  const u8* data = command + 4;
  if (code == kL2ConnectionRequest && length >= 8) {
    stackChannel_ = ReadLE16(data + 2);
    // Connected at once (result and status 0), then the peer's own configuration, without options.
    SendL2cap(fd, kL2SignallingChannel,
              SignallingCommand(kL2ConnectionResponse, identifier,
                                Concat({Le16(kPeerChannel), Le16(stackChannel_), Le16(0), Le16(0)})));
    SendL2cap(fd, kL2SignallingChannel,
              SignallingCommand(kL2ConfigurationRequest, 0x70, Concat({Le16(stackChannel_), Le16(0)})));
  } else if (code == kL2ConfigurationRequest) {
    SendL2cap(fd, kL2SignallingChannel,
              SignallingCommand(kL2ConfigurationResponse, identifier,
                                Concat({Le16(stackChannel_), Le16(0), Le16(kConfigSuccess)})));
  } else if (code == kL2DisconnectionRequest && length >= 8) {
    Record("L2CAP Disconnection Request");
    if (!Silent()) {
      SendL2cap(fd, kL2SignallingChannel,
                SignallingCommand(kL2DisconnectionResponse, identifier, Packet(data, data + 4)));
    }
  }
}

void PeerRadio::AnswerRfcomm(int fd, const u8* octets, std::size_t length) {
  TRfFrame frame{};
  if (RfParseFrame(octets, length, false, &frame) != TRfParseResult::kOk) return;
  // The stack opened the multiplexer: its commands carry C/R 1, the peer's answers to them too.
  switch (frame.type) {
    case kFrameSABM:
      SendRfcomm(fd, frame.dlci, true, kFrameUA, {});
      // An open data link hears the peer's modem status at once.
      if (frame.dlci != 0) {
        const u8 link = static_cast<u8>(frame.dlci << 2 | kRfCommandCR | kRfCommandEA);
        const u8 length = kRfMscLength << 1 | kRfLengthEA;
        SendRfcomm(fd, 0, false, kFrameUIH, {kRfCmdMSC | kRfCommandCR, length, link, kModemSignals});
      }
      return;
    case kFrameDISC:
      Record("RFCOMM DISC " + std::to_string(frame.dlci));
      if (!Silent()) SendRfcomm(fd, frame.dlci, true, kFrameUA, {});
      if (frame.dlci != 0) dataLinkClosed_ = true;
      return;
    case kFrameUIH:
      break;
    default:
      return;
  }
  // A multiplexer command is answered with its own values; a parameter negotiation, without
  // credit-based flow control.
  if (frame.dlci != 0 || frame.informationLength < 2 || (frame.information[0] & kRfCommandCR) == 0) return;
  Packet response(frame.information, frame.information + frame.informationLength);
  response[0] = static_cast<u8>(response[0] & ~kRfCommandCR);
  if (response[0] == kRfCmdPN && response.size() >= 2 + kRfPnLength) {
    response[3] = 0;   // no credit-based flow control
    response[9] = 0;   // and no initial credits
  }
  SendRfcomm(fd, 0, true, kFrameUIH, response);
}

void PeerRadio::SendL2cap(int fd, u16 channel, const Packet& payload) {
  const Packet frame = Concat({Le16(static_cast<u16>(payload.size())), Le16(channel), payload});
  SendAll(fd, FakeController::Acl(kHandle | kAclStart, frame));
}

void PeerRadio::SendRfcomm(int fd, u8 dlci, bool cr, u8 type, const Packet& information) {
  const u8 address = static_cast<u8>(dlci << 2 | (cr ? kRfAddressCR : 0) | kRfAddressEA);
  const u8 control = static_cast<u8>(type | kRfControlPF);
  Packet frame = Concat({{address, control, static_cast<u8>(information.size() << 1 | kRfLengthEA)}, information});
  // UIH frames protect address and control only; the others their length octet too.
  frame.push_back(CalcFCS(frame.data(), type == kFrameUIH ? 2 : 3));
  SendL2cap(fd, stackChannel_, frame);
}

}  // namespace driver_test
