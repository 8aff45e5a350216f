// A stack host for the demonstration: it watches the controller's traffic through the HCI
// monitoring callbacks and remembers what a person would want to see (devices found, names,
// links going down), so the program can wait for each step and print it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/stack_host.h"

namespace demo {

struct FoundDevice {
  BD_ADDR address;
  u8 pageScanRepetitionMode;
  u8 pageScanMode;
  u16 clockOffset;
};

// "00-AA-01-01-00-42": most significant octet first, as users see addresses.
std::string FormatAddress(const BD_ADDR& address);

class DemoStack : public host::StackHost {
 public:
  DemoStack(nt::Dispatcher& dispatcher, std::string label);

  const std::string& Label() const { return label_; }

  // Waits until `condition`, evaluated inside the stack, holds; false after `limit`.
  bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);
  // The controller has been initialised: its address is known and no command is waiting.
  bool ControllerReady();

  // What the monitoring callbacks saw; read with Snapshot under the demo's own lock.
  struct Observed {
    std::vector<FoundDevice> devices;
    bool inquiryEnded = false;
    std::vector<std::pair<BD_ADDR, std::string>> names;
    int basebandDowns = 0;
    std::vector<std::string> failures;
  };
  Observed Snapshot();
  void ForgetInquiry();

 protected:
  void ResetC99() override;  // registers the monitoring callbacks at every stack reset
  void OnRemoteNameKnown(const BD_ADDR* address, const char* name) override;
  void OnBasebandDown() override;

 private:
  static DemoStack& Current();
  static void ForwardHCIEvent(TStackBuffer* event);
  static void BBActivity(bool active);
  static void CommandFailed(u16 opcode, const BD_ADDR* address, u8 status);
  void RecordInquiryResult(const u8* parameters, std::size_t length);

  std::string label_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Observed observed_;
};

}  // namespace demo
