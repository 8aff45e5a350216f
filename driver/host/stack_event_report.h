// The stack's events as lines of a verbose account: baseband links coming and going, L2CAP
// channels opened and closed, the ports' RFCOMM connections, and the line settings a port sends
// and receives. One line each, in words; addresses as people read them (00-AA-01-00-00-42).
//
// Where each event is seen:
//  - links: in the controller's Connection Complete and Disconnection Complete, as the lower
//    transport hands them to the stack (the stack consumes them; nobody else hears of them);
//  - channels: in the stack's channel records, looked at after each packet from the controller
//    has been handled. A channel opens only on what the peer sends; it closes on what the peer
//    sends, with its link, or on a time-out, which is then told with the next packet;
//  - connections: in the virtual COMM layer's port callbacks;
//  - settings: where a port sends them (its stack calls), where the peer's arrive and where a
//    peer that never answered them is told (the port callbacks).
//
// Everything here runs inside the stack and never waits: the line function only formats and
// writes. Without a line function nothing is looked at or kept.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "stack/core/bt_types.h"

struct TRPS;

namespace driver {

// What a port connects to, as its port key says: a client port's peer and the peer's server
// channel, or a server port's own channel (no peer).
struct PortTarget {
  BD_ADDR peer = InvalidBD_ADDR;
  u8 serverChannel = 0;
};

class StackEventReport {
 public:
  using Line = std::function<void(const std::string&)>;

  void SetLine(Line line) { line_ = std::move(line); }
  bool Wanted() const { return static_cast<bool>(line_); }

  // ---- from the controller ----
  // An event (indicator octet first) that the stack is about to handle.
  void ControllerEvent(const u8* packet, std::size_t length);
  // The stack has handled a packet from the controller: channels may have opened or closed.
  void ChannelsMayHaveChanged();

  // ---- the ports' connections (virtual COMM layer callbacks) ----
  void PortConnected(u8 identity);
  void PortConnectionFailed(u8 identity, int reason, const PortTarget& target);
  void PortDisconnected(u8 identity, int reason, const BD_ADDR* address);

  // ---- line settings ----
  void PortSettingsSent(u8 identity, const TRPS& settings);
  void PortSettingsReceived(u8 identity, const TRPS& settings);
  void ModemStatusSent(u8 identity, u8 signals, u8 breakSignal);
  void ModemStatusReceived(u8 identity, u8 signals, u8 breakSignal);
  void LineStatusReceived(u8 identity, u8 lineStatus);
  // RFCOMM's word on a command a port sent (its kind, and whether the peer answered in time):
  // only line settings and line status the peer left unanswered are told.
  void PortCommandAcknowledged(u8 identity, u8 command);

  // The stack starts afresh or stops: nothing of before is open any more.
  void Forget();

 private:
  struct OpenChannel {
    u16 handle;
    u16 lcid;
    u16 rcid;
    u16 psm;
  };
  struct PortLink {
    u8 identity;
    BD_ADDR peer;
    u8 serverChannel;
  };

  void Say(const std::string& line) const { line_(line); }
  void ForgetPortLink(u8 identity);

  Line line_;
  std::vector<OpenChannel> channels_;  // as the stack's records showed them last
  std::vector<PortLink> portLinks_;    // connected ports, for the events of their end
};

// The words of the events, for the report and its tests.
std::string PortNameOfIdentity(u8 identity);                // "COM6", "LPT2"
std::string LinkStatusText(u8 status);                      // an HCI status or reason
std::string ConnectionReasonText(int reason);               // a port connection's end
std::string PortSettingsText(const TRPS& settings);         // "115200 baud, 8 data bits, ..."
std::string ModemSignalsText(u8 signals, u8 breakSignal);   // "RTC RTR DV"
std::string LineStatusText(u8 lineStatus);                  // "overrun error"

}  // namespace driver
