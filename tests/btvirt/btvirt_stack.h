// One stack on the emulated radio, with what a test wants to see of it: the inquiry results and
// completions, remote names, failed commands and baseband-down reports. The HCI monitoring
// callbacks are registered at every stack reset (ResetC99), as the control channel does.
//
// Every report arrives inside the stack, under its lock: it is recorded under the notifier's
// mutex and announced; the test waits on the notifier and never enters the stack from a report.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/stack_host.h"
#include "tests/platform/test_wait.h"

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

bool SameAddress(const BD_ADDR& a, const BD_ADDR& b);
std::string AddressText(const BD_ADDR& address);

class BtvirtStack : public host::StackHost {
 public:
  BtvirtStack(nt::Dispatcher& dispatcher, const std::string& localName);
  ~BtvirtStack() override;

  // Opens the emulator's socket and starts the stack. Empty on success, otherwise why not.
  std::string Connect();
  // Waits until `condition`, evaluated inside the stack, holds.
  bool WaitInside(const std::function<bool()>& condition,
                  std::chrono::milliseconds bound = std::chrono::milliseconds(10000));
  // Waits until the controller has been initialised: its address is known and no command waits.
  bool WaitReady(std::chrono::milliseconds bound = std::chrono::milliseconds(10000));
  BD_ADDR Address();  // the controller's address (invalid before it has been read)

  // What the reports said, recorded under notifier's mutex.
  testwait::Notifier notifier;
  std::vector<FoundDevice> found;
  int inquiryCompletes = 0;
  std::vector<NameReport> names;
  std::vector<FailedCommand> failedCommands;
  std::vector<int> stackErrors;
  int basebandDowns = 0;
  // Readers that take the notifier's mutex.
  bool HasFound(const BD_ADDR& address);
  std::optional<NameReport> NameOf(const BD_ADDR& address);
  int BasebandDowns();

 protected:
  void ResetC99() override;
  void OnRemoteNameKnown(const BD_ADDR* address, const char* name) override;
  void OnBasebandDown() override;
  void OnStackError(int code) override;

 private:
  static BtvirtStack& Current();
  static void ForwardHCIEvent(TStackBuffer* event);
  static void BBActivity(bool active);
  static void CommandFailed(u16 opcode, const BD_ADDR* address, u8 status);
  void RecordEvent(const u8* data, std::size_t length);
};
