// Demonstration of the stack on a radio: two stacks, each on its own controller, find each
// other. Stack A inquires, prints every device found with its address and remote name, opens
// an ACL link to each and closes it again, printing each step as it happens.
//
//   quenby-demo [endpoint]        endpoint of both radios, default unix:/tmp/bt-server-bredr
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/demo/observed_stack.h"
#include "platform/nt/dispatcher.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"

using namespace std::chrono_literals;
using demo::AddressText;
using demo::ObservedStack;

namespace {

constexpr u8 kInquiryLength = 3;       // × 1.28 s
constexpr u8 kUnlimitedResponses = 0;  // run the whole inquiry
constexpr u8 kAllowRoleSwitch = 1;
constexpr auto kStepBound = 35s;       // the longest a step may take (a Create Connection: 30 s)

class Demo {
 public:
  Demo(ObservedStack& a, ObservedStack& b) : a_(a), b_(b) {}

  bool StartBoth(const std::string& endpoint) { return Start(a_, endpoint) && Start(b_, endpoint); }
  bool Inquire();
  bool ShowDevice(const demo::FoundDevice& device);

 private:
  static void Say(const ObservedStack& stack, const std::string& text) {
    std::printf("[%s] %s\n", stack.Label().c_str(), text.c_str());
    std::fflush(stdout);
  }
  static bool Start(ObservedStack& stack, const std::string& endpoint);
  bool AskName(const demo::FoundDevice& device);
  ObservedStack& a_;
  ObservedStack& b_;
};

bool Demo::Start(ObservedStack& stack, const std::string& endpoint) {
  Say(stack, "opening the radio at " + endpoint);
  if (std::string failure = stack.Connect(endpoint); !failure.empty()) {
    Say(stack, failure);
    return false;
  }
  if (!stack.WaitReady(kStepBound)) {
    Say(stack, "the controller did not finish its initialisation");
    return false;
  }
  Say(stack, "controller ready, address " + AddressText(stack.Address()));
  return true;
}

bool Demo::Inquire() {
  Say(a_, "inquiring for " + std::to_string(kInquiryLength * 128 / 100) + "." +
              std::to_string(kInquiryLength * 128 % 100) + " s");
  a_.Enter([] { HCI_Inquiry(kGeneralInquiryLap, kInquiryLength, kUnlimitedResponses); });
  if (!a_.notifier.WaitUntil([&] { return a_.inquiryEnds > 0; }, kStepBound) || !a_.WaitReady(kStepBound)) {
    Say(a_, "the inquiry did not end");
    return false;
  }
  const auto devices = a_.Found();
  Say(a_, "inquiry complete: " + std::to_string(devices.size()) + " device(s) found");
  for (const auto& device : devices) Say(a_, "device " + AddressText(device.address));
  return !devices.empty();
}

bool Demo::AskName(const demo::FoundDevice& device) {
  const std::string who = AddressText(device.address);
  Say(a_, "asking " + who + " for its name");
  a_.Enter([&] {
    HCI_Remote_Name_Request(&device.address, device.pageScanRepetitionMode, device.pageScanMode,
                            device.clockOffset);
  });
  if (!a_.notifier.WaitUntil([&] {
        for (const auto& report : a_.names) {
          if (demo::SameAddress(report.address, device.address)) return true;
        }
        return false;
      }, kStepBound)) {
    Say(a_, "no answer from " + who);
    return false;
  }
  const auto report = a_.NameOf(device.address);
  if (!report || !report->name) {
    Say(a_, who + " did not tell its name");
    return false;
  }
  Say(a_, "found " + who + " \"" + *report->name + "\"");
  return a_.WaitReady(kStepBound);
}

bool Demo::ShowDevice(const demo::FoundDevice& device) {
  const std::string who = AddressText(device.address);
  bool ok = AskName(device);

  Say(a_, "opening an ACL link to " + who);
  a_.Enter([&] {
    HCI_Create_Connection_3(&device.address, kAclPacketTypesUpToFiveSlots, device.pageScanRepetitionMode,
                            device.pageScanMode, device.clockOffset, kAllowRoleSwitch, false);
  });
  if (!a_.WaitInside([&] { return GetACL_LinkState(&device.address) == LinkOpen; }, kStepBound) ||
      !a_.WaitReady(kStepBound)) {
    Say(a_, "the link to " + who + " did not open");
    return false;
  }
  const u16 handle = a_.Enter([&] { return BD_ADDR2CH(&device.address); });
  char handleText[8];
  std::snprintf(handleText, sizeof handleText, "0x%04X", handle);
  Say(a_, std::string("ACL link open, connection handle ") + handleText);
  const BD_ADDR addressOfA = a_.Address();
  if (b_.WaitInside([&] { return GetACL_LinkState(&addressOfA) == LinkOpen; }, kStepBound)) {
    Say(b_, "ACL link from " + AddressText(addressOfA) + " open");
  }

  // Controller resets at start-up report the baseband down as well: count from here.
  const int downsA = a_.BasebandDowns(), downsB = b_.BasebandDowns();
  Say(a_, "closing the ACL link to " + who);
  a_.Enter([&] { HCI_Disconnect(handle, kStatusUserEndedConnection); });
  if (!a_.notifier.WaitUntil([&] { return a_.basebandDowns > downsA; }, kStepBound)) {
    Say(a_, "the link to " + who + " did not close");
    return false;
  }
  Say(a_, "ACL link closed; no link is left (baseband down)");
  if (b_.notifier.WaitUntil([&] { return b_.basebandDowns > downsB; }, kStepBound)) {
    Say(b_, "ACL link closed by the peer; no link is left (baseband down)");
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string endpoint = argc > 1 ? argv[1] : "unix:/tmp/bt-server-bredr";
  nt::Dispatcher dispatcher;
  dispatcher.Start();
  bool ok = false;
  {
    ObservedStack a(dispatcher, "Quenby A");
    ObservedStack b(dispatcher, "Quenby B");
    Demo demo(a, b);
    if (demo.StartBoth(endpoint) && demo.Inquire()) {
      ok = true;
      for (const auto& device : a.Found()) ok = demo.ShowDevice(device) && ok;
    }
  }  // both stacks stop here
  dispatcher.Stop();
  std::printf(ok ? "done\n" : "finished with errors\n");
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
