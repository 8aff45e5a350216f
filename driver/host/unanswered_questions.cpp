#include "driver/host/unanswered_questions.h"

#include "driver/host/driver_host.h"
#include "platform/host/address_text.h"
#include "platform/nt/dispatcher.h"
#include "stack/hci/hci_commands.h"
#include "stack/l2cap/l2cap.h"

namespace driver {

UnansweredQuestions::UnansweredQuestions(DriverHost& host, std::function<void(const std::string&)> report)
    : host_(host), report_(std::move(report)) {}

// The questions are asked inside the stack; the answers enter it afresh from the dispatcher.
void UnansweredQuestions::AskPin(const BD_ADDR& address) {
  if (report_) report_("PIN asked for " + host::AddressText(address) + ": no monitor to answer, refused");
  DriverHost& host = host_;
  host.Dispatcher().Post([&host, address] {
    host.Enter([&] {
      if (host.Started()) HCI_PIN_Code_Request_Neg_Reply(&address);
    });
  });
}

void UnansweredQuestions::AskAuthorization(const BD_ADDR& address, u16 psm) {
  if (report_) {
    report_("authorization asked for " + host::AddressText(address) + " on PSM " + std::to_string(psm) +
            ": no monitor to answer, refused");
  }
  DriverHost& host = host_;
  host.Dispatcher().Post([&host, address, psm] {
    host.Enter([&] {
      if (host.Started()) L2AuthorizeDev(&address, psm, false);
    });
  });
}

}  // namespace driver
