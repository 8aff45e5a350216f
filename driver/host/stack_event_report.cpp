#include "driver/host/stack_event_report.h"

#include <algorithm>
#include <cstdio>

#include "driver/host/connection_cause.h"
#include "driver/host/rfcomm_port_coding.h"
#include "platform/host/address_text.h"
#include "stack/core/address_helpers.h"
#include "stack/core/byte_reader.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_channels.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "stack/vcomm/vcomm.h"

namespace driver {

namespace {

// Port identities: 1..99 serial ports, 129 and above parallel ports.
constexpr u8 kFirstParallelIdentity = 129;

// Remote line status: bit 0 says that an error is reported, the next three which.
constexpr u8 kLineStatusError = 0x01;

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

std::string ChannelText(u16 psm, u16 lcid, u16 rcid, u16 handle) {
  return "PSM " + Hex(psm, 4) + ", local channel " + Hex(lcid, 4) + ", remote channel " + Hex(rcid, 4) +
         ", link " + Hex(handle, 4);
}

std::string PeerText(const BD_ADDR& peer, u8 serverChannel) {
  std::string text = MiIsBD_ADDRvalid(&peer) ? host::AddressText(peer) : std::string("an unknown device");
  return text + ", server channel " + std::to_string(serverChannel);
}

}  // namespace

// ---- words ----

std::string PortNameOfIdentity(u8 identity) {
  if (identity >= kFirstParallelIdentity) return "LPT" + std::to_string(identity - kFirstParallelIdentity + 1);
  return "COM" + std::to_string(identity);
}

// The controller's status or reason for a link, and the stack's reason for a port's
// connection, in the words the port's own report uses.
std::string LinkStatusText(u8 status) { return ConnectionCause(status) + " (" + Hex(status, 2) + ")"; }

std::string ConnectionReasonText(int reason) {
  return ConnectionCause(reason) + " (reason " + Hex(static_cast<unsigned>(reason), 2) + ")";
}

std::string PortSettingsText(const TRPS& settings) {
  static constexpr const char* kParityTypes[] = {"odd", "even", "mark", "space"};
  std::string text = settings.baudRate < std::size(kRpnBaudRates)
                         ? std::to_string(kRpnBaudRates[settings.baudRate]) + " baud"
                         : "baud rate code " + std::to_string(settings.baudRate);
  const u8 format = settings.dataFormat;
  const unsigned dataBits = (format & kRpnDataBitsMask) + 5u;
  text += ", " + std::to_string(dataBits) + " data bits, ";
  text += (format & kRpnParity) != 0 ? std::string(kParityTypes[(format >> kRpnParityTypeShift) & 0x03]) + " parity"
                                     : std::string("no parity");
  // The stop bit field says "more than one": one and a half with five data bits, else two.
  if ((format & kRpnMoreStopBits) == 0) {
    text += ", 1 stop bit";
  } else {
    text += dataBits == 5 ? ", 1.5 stop bits" : ", 2 stop bits";
  }
  return text;
}

std::string ModemSignalsText(u8 signals, u8 breakSignal) {
  struct Named {
    u8 bit;
    const char* name;
  };
  static constexpr Named kSignals[] = {
      {kSignalRtc, "RTC"}, {kSignalRtr, "RTR"}, {kSignalIc, "IC"}, {kSignalDv, "DV"}, {kSignalFc, "FC"}};
  std::string text;
  for (const Named& s : kSignals) {
    if ((signals & s.bit) == 0) continue;
    if (!text.empty()) text += ' ';
    text += s.name;
  }
  if (text.empty()) text = "no signals";
  text += " (" + Hex(signals, 2) + ")";
  if (breakSignal != 0) text += " and a break";
  return text;
}

std::string LineStatusText(u8 lineStatus) {
  if ((lineStatus & kLineStatusError) == 0) return "no error";
  std::string text;
  const auto add = [&](u8 bit, const char* what) {
    if ((lineStatus & bit) == 0) return;
    if (!text.empty()) text += ", ";
    text += what;
  };
  add(0x02, "overrun error");
  add(0x04, "parity error");
  add(0x08, "framing error");
  return text.empty() ? "an error of no known kind (" + Hex(lineStatus, 2) + ")" : text;
}

// ---- from the controller ----

void StackEventReport::ControllerEvent(const u8* packet, std::size_t length) {
  if (!Wanted() || length < 3 || packet[0] != kIndicatorEvent) return;
  TByteReader p(packet + 3, std::min<std::size_t>(packet[2], length - 3));
  if (packet[1] == kEvConnectionComplete) {
    const u8 status = p.U8();
    const u16 handle = static_cast<u16>(p.U16() & kAclHandleMask);
    const BD_ADDR address = p.Address();
    if (!p.ok) return;
    if (status == kStatusSuccess) {
      Say("link up: " + host::AddressText(address) + ", handle " + Hex(handle, 4));
    } else {
      Say("link to " + host::AddressText(address) + " failed: " + LinkStatusText(status));
    }
  } else if (packet[1] == kEvDisconnectionComplete) {
    const u8 status = p.U8();
    const u16 handle = static_cast<u16>(p.U16() & kAclHandleMask);
    const u8 reason = p.U8();
    if (!p.ok) return;
    // The stack still has the link's record: it handles the event after this.
    const BD_ADDR* address = CH2BD_ADDR(handle);
    const std::string device = address != nullptr ? host::AddressText(*address) : std::string("an unknown device");
    if (status == kStatusSuccess) {
      Say("link down: " + device + ", handle " + Hex(handle, 4) + ", " + LinkStatusText(reason));
    } else {
      Say("link to " + device + ", handle " + Hex(handle, 4) + " could not be taken down: " + LinkStatusText(status));
    }
  }
}

void StackEventReport::ChannelsMayHaveChanged() {
  if (!Wanted()) return;
  // Closed: a channel we saw open whose record is gone (or serves another peer channel now).
  for (auto known = channels_.begin(); known != channels_.end();) {
    const TUsedCIDs* record = FindCIDOnLink(known->handle, known->lcid);
    if (record != nullptr && record->rcid == known->rcid) {
      ++known;
      continue;
    }
    Say("L2CAP channel closed: " + ChannelText(known->psm, known->lcid, known->rcid, known->handle));
    known = channels_.erase(known);
  }
  // Opened: a record that has reached the open state and is not known yet.
  for (const TUsedCIDs* c = FirstCID(); c != nullptr; c = NextCID(c)) {
    if (c->state != ChOpen) continue;
    const bool known = std::any_of(channels_.begin(), channels_.end(), [&](const OpenChannel& k) {
      return k.handle == c->handle && k.lcid == c->lcid;
    });
    if (known) continue;
    channels_.push_back({c->handle, c->lcid, c->rcid, c->psm});
    Say("L2CAP channel opened: " + ChannelText(c->psm, c->lcid, c->rcid, c->handle));
  }
}

// ---- the ports' connections ----

void StackEventReport::PortConnected(u8 identity) {
  if (!Wanted()) return;
  PortLink link{identity, InvalidBD_ADDR, 0};
  if (const _TDLCI* dlci = HtGetRFCOMMHandle(identity)) {
    if (dlci->mux != nullptr) link.peer = dlci->mux->bdAddr;
    link.serverChannel = static_cast<u8>(dlci->dlci >> 1);  // the direction bit is the lowest
  }
  ForgetPortLink(identity);
  portLinks_.push_back(link);
  Say(PortNameOfIdentity(identity) + ": RFCOMM connected to " + PeerText(link.peer, link.serverChannel));
}

void StackEventReport::PortConnectionFailed(u8 identity, int reason, const PortTarget& target) {
  if (!Wanted()) return;
  ForgetPortLink(identity);
  const std::string what = MiIsBD_ADDRvalid(&target.peer)
                               ? "RFCOMM connection to " + PeerText(target.peer, target.serverChannel)
                               : "RFCOMM connection on server channel " + std::to_string(target.serverChannel);
  Say(PortNameOfIdentity(identity) + ": " + what + " failed: " + ConnectionReasonText(reason));
}

void StackEventReport::PortDisconnected(u8 identity, int reason, const BD_ADDR* address) {
  if (!Wanted()) return;
  BD_ADDR peer = address != nullptr ? *address : InvalidBD_ADDR;
  u8 serverChannel = 0;
  for (const PortLink& link : portLinks_) {
    if (link.identity != identity) continue;
    if (!MiIsBD_ADDRvalid(&peer)) peer = link.peer;
    serverChannel = link.serverChannel;
  }
  ForgetPortLink(identity);
  Say(PortNameOfIdentity(identity) + ": RFCOMM disconnected from " + PeerText(peer, serverChannel) + ": " +
      ConnectionReasonText(reason));
}

void StackEventReport::ForgetPortLink(u8 identity) {
  portLinks_.erase(std::remove_if(portLinks_.begin(), portLinks_.end(),
                                  [identity](const PortLink& link) { return link.identity == identity; }),
                   portLinks_.end());
}

// ---- line settings ----

void StackEventReport::PortSettingsSent(u8 identity, const TRPS& settings) {
  if (Wanted()) Say(PortNameOfIdentity(identity) + ": line settings sent: " + PortSettingsText(settings));
}

void StackEventReport::PortSettingsReceived(u8 identity, const TRPS& settings) {
  if (Wanted()) Say(PortNameOfIdentity(identity) + ": line settings received: " + PortSettingsText(settings));
}

void StackEventReport::ModemStatusSent(u8 identity, u8 signals, u8 breakSignal) {
  if (Wanted()) Say(PortNameOfIdentity(identity) + ": modem status sent: " + ModemSignalsText(signals, breakSignal));
}

void StackEventReport::ModemStatusReceived(u8 identity, u8 signals, u8 breakSignal) {
  if (Wanted()) {
    Say(PortNameOfIdentity(identity) + ": modem status received: " + ModemSignalsText(signals, breakSignal));
  }
}

void StackEventReport::LineStatusReceived(u8 identity, u8 lineStatus) {
  if (Wanted()) Say(PortNameOfIdentity(identity) + ": line status received: " + LineStatusText(lineStatus));
}

void StackEventReport::PortCommandAcknowledged(u8 identity, u8 command) {
  if (!Wanted() || (command & kRfCommandUnanswered) == 0) return;
  const u8 kind = static_cast<u8>(command & ~kRfCommandUnanswered);
  const char* what = kind == kRfCommandKindRPN   ? "the line settings sent"
                     : kind == kRfCommandKindRLS ? "the line status sent"
                                                 : nullptr;
  if (what == nullptr) return;
  Say(PortNameOfIdentity(identity) + ": the device did not answer " + what +
      "; the connection stays and the port keeps its settings");
}

void StackEventReport::Forget() {
  channels_.clear();
  portLinks_.clear();
}

}  // namespace driver
