// A stack host whose controller traffic can be watched: it registers the HCI monitoring
// callbacks at every stack reset (as the control channel does) and records what a person or a
// test wants to see — devices found by an inquiry, inquiry ends, remote names, failed
// commands, stack errors, baseband-down reports.
//
// Every report arrives inside the stack, under its lock: it is recorded under the notifier's
// mutex and announced. Callers wait on the notifier (or with WaitInside) and never enter the
// stack from a report.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/address_text.h"
#include "platform/host/stack_host.h"
#include "platform/nt/notifier.h"

namespace demo {

struct FoundDevice {
  BD_ADDR address;
  u8 pageScanRepetitionMode;
  u8 pageScanMode;
  u16 clockOffset;
};

struct NameReport {
  BD_ADDR address;
  std::optional<std::string> name;  // none: the request failed
};

struct FailedCommand {
  u16 opcode;
  u8 status;
};

using host::AddressText;
using host::SameAddress;

class ObservedStack : public host::StackHost {
 public:
  ObservedStack(nt::Dispatcher& dispatcher, const std::string& localName);
  ~ObservedStack() override;  // stops: the reports use this object's members

  const std::string& Label() const { return label_; }  // the local name it was given

  // The name its capture file gets when QUENBY_CAPTURE turns capturing on (packet_capture.h);
  // the label unless set.
  void SetCaptureName(const std::string& name) { captureName_ = name; }

  // Opens the radio at `endpoint` and starts the stack. Empty on success, otherwise why not.
  // When QUENBY_CAPTURE names a folder and no capture runs yet, a capture into that folder
  // starts first, so the controller's reset is in it.
  std::string Connect(const std::string& endpoint);
  // Waits until `condition`, evaluated inside the stack, holds.
  bool WaitInside(const std::function<bool()>& condition,
                  std::chrono::milliseconds bound = std::chrono::milliseconds(10000));
  // Waits until the controller has been initialised: its address is known and no command waits.
  bool WaitReady(std::chrono::milliseconds bound = std::chrono::milliseconds(10000));
  BD_ADDR Address();  // the controller's address (invalid before it has been read)

  // What the reports said, recorded under the notifier's mutex.
  nt::Notifier notifier;
  std::vector<FoundDevice> found;  // each device once, in the order found
  int inquiryEnds = 0;  // Inquiry Complete, or the inquiry failed or was cancelled
  std::vector<NameReport> names;
  std::vector<FailedCommand> failedCommands;
  std::vector<int> stackErrors;
  int basebandDowns = 0;
  // Readers that take the notifier's mutex.
  bool HasFound(const BD_ADDR& address);
  std::vector<FoundDevice> Found();
  std::optional<NameReport> NameOf(const BD_ADDR& address);
  int BasebandDowns();

 protected:
  void ResetC99() override;
  void OnRemoteNameKnown(const BD_ADDR* address, const char* name) override;
  void OnBasebandDown() override;
  void OnStackError(int code) override;

 private:
  static ObservedStack& Current();
  static void ForwardHCIEvent(TStackBuffer* event);
  static void BBActivity(bool active);
  static void CommandFailed(u16 opcode, const BD_ADDR* address, u8 status);
  void RecordEvent(const u8* data, std::size_t length);

  std::string label_;
  std::string captureName_;
};

}  // namespace demo
