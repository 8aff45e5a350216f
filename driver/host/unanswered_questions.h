// The answers to the monitor's questions while no monitor is there to ask: a PIN question is
// answered with "no PIN" and an authorization question with "refused", so that a pairing or a
// connection that needs the user ends at once instead of waiting for the stack's time-outs.
// Each question is told to the report (without secrets: only the address and the PSM).
#pragma once

#include <functional>
#include <string>

#include "driver/host/host_port.h"

namespace driver {

class DriverHost;

class UnansweredQuestions : public MonitorQuestions {
 public:
  // `report` receives one line per question.
  UnansweredQuestions(DriverHost& host, std::function<void(const std::string&)> report);

  void AskPin(const BD_ADDR& address) override;
  void AskAuthorization(const BD_ADDR& address, u16 psm) override;

 private:
  DriverHost& host_;
  std::function<void(const std::string&)> report_;
};

}  // namespace driver
