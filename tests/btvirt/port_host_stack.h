// A stack on the emulated radio whose host also serves the serial ports: it records what the
// virtual COMM layer tells it about each port (links opened, failed and ended, frames sent,
// modem status, port settings and line status from the remote, acknowledged commands) and
// answers the layer's questions about this side's line status and port settings with values
// the test sets. Received data is left queued (HsReadAvailable says yes) for the test to take
// with HtRead inside the stack.
//
// As in SecurityHostStack, the reports arrive inside the stack and are recorded under the
// notifier's mutex; a test reads them with notifier.Read and waits with notifier.WaitUntil.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "stack/rfcomm/rfcomm.h"
#include "tests/btvirt/security_host_stack.h"

class PortHostStack : public SecurityHostStack {
 public:
  PortHostStack(nt::Dispatcher& dispatcher, const std::string& localName);
  ~PortHostStack() override;  // stops: the reports use this object's members

  // ---- answers (under the notifier's mutex) ----
  u8 lineStatus = 0;                    // HsGetLineStatus, for every port
  TRPS portSettings{};                  // HsGetRPS, for every port
  std::optional<TRPS> negotiatedReply;  // HsSetRPN's reply; none: the requested settings stand

  // ---- what the layer told (under the notifier's mutex) ----
  enum class LinkEvent : char { kCompleted = 'C', kFailed = 'F', kDisconnected = 'D' };
  struct PortEvent {
    u8 port;
    LinkEvent event;
    int reason;  // 0 for kCompleted
  };
  struct ModemStatus {
    u8 port;
    u8 status;
    u8 breakSignal;
  };
  struct Negotiation {
    u8 port;
    TRPS requested;
  };
  struct LineStatusReport {
    u8 port;
    u8 status;
  };
  struct Acknowledgement {
    u8 port;
    u8 command;
  };
  std::vector<PortEvent> portEvents;
  std::map<u8, int> writesDone;  // HsWriteDone calls per port
  std::map<u8, int> dataOffers;  // HsReadAvailable calls per port
  std::vector<ModemStatus> modemStatus;
  std::vector<Negotiation> negotiations;
  std::vector<LineStatusReport> lineStatusReports;
  std::vector<Acknowledgement> acknowledgements;

  // Readers that take the mutex.
  std::vector<PortEvent> EventsOf(u8 port);
  int WritesDone(u8 port);

 protected:
  void HsConCompleted(u8 port) override;
  void HsConFailed(u8 port, int reason) override;
  void HsDisconnection(u8 port, int reason, const BD_ADDR* address) override;
  void HsWriteDone(u8 port) override;
  bool HsReadAvailable(u8 port, const u8* data, u16 length) override;
  void HsSetMSC(u8 port, u8 status, u8 breakSignal) override;
  void HsSetRPN(u8 port, const TRPS* requested, TRPS* reply) override;
  u8 HsGetLineStatus(u8 port) override;
  void HsSetRLS(u8 port, u8 lineStatus) override;
  void HsGetRPS(u8 port, TRPS* settings) override;
  void HsRFCOMMCommandAcknowledged(u8 port, u8 command) override;
};
