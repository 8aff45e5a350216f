// Demonstration of the stack on a radio: two stacks, each on its own controller, find each
// other. Stack A inquires, prints every device found with its address and remote name, opens
// an ACL link to each and closes it again, printing each step as it happens.
//
//   quenby-demo [endpoint]        endpoint of both radios, default unix:/tmp/bt-server-bredr
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/demo/demo_stack.h"
#include "platform/nt/dispatcher.h"
#include "stack/core/address_helpers.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/hci_events.h"

using namespace std::chrono_literals;
using demo::DemoStack;
using demo::FormatAddress;

namespace {

constexpr u8 kInquiryLength = 3;        // × 1.28 s
constexpr u8 kUnlimitedResponses = 0;   // run the whole inquiry
constexpr u8 kAllowRoleSwitch = 1;

void Step(const char* format, const std::string& a = "", const std::string& b = "") {
  std::printf(format, a.c_str(), b.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

bool StartStack(DemoStack& stack, const std::string& endpoint) {
  Step("[%s] opening the radio at %s", stack.Label(), endpoint);
  if (std::error_code error = stack.Open(endpoint)) {
    Step("[%s] cannot open the radio: %s", stack.Label(), error.message());
    return false;
  }
  stack.Start();
  if (!stack.WaitUntil([&] { return stack.ControllerReady(); }, 10s)) {
    Step("[%s] the controller did not finish its initialisation", stack.Label());
    return false;
  }
  BD_ADDR address{};
  stack.Enter([&] { HcGetLocalBD_ADDR(&address); });
  Step("[%s] controller ready, address %s", stack.Label(), FormatAddress(address));
  return true;
}

bool ShowDevice(DemoStack& a, DemoStack& b, const demo::FoundDevice& device) {
  const std::string who = FormatAddress(device.address);
  Step("[%s] asking %s for its name", a.Label(), who);
  a.Enter([&] {
    HCI_Remote_Name_Request(&device.address, device.pageScanRepetitionMode, device.pageScanMode,
                            device.clockOffset);
  });
  auto named = [&] {
    for (const auto& [address, name] : a.Snapshot().names) {
      if (MiBD_ADDRcmp(&address, &device.address) == 0) return true;
    }
    return false;
  };
  if (!a.WaitUntil(named, 15s)) {
    Step("[%s] no name from %s", a.Label(), who);
  } else {
    for (const auto& [address, name] : a.Snapshot().names) {
      if (MiBD_ADDRcmp(&address, &device.address) == 0) Step("[%s] found %s", a.Label(), who + " \"" + name + "\"");
    }
  }

  Step("[%s] opening an ACL link to %s", a.Label(), who);
  a.Enter([&] {
    HCI_Create_Connection_3(&device.address, kAclPacketTypesUpToFiveSlots, device.pageScanRepetitionMode,
                            device.pageScanMode, device.clockOffset, kAllowRoleSwitch, false);
  });
  if (!a.WaitUntil([&] { return GetACL_LinkState(&device.address) == LinkOpen && a.ControllerReady(); }, 35s)) {
    Step("[%s] the link to %s did not open", a.Label(), who);
    return false;
  }
  u16 handle = a.Enter([&] { return BD_ADDR2CH(&device.address); });
  char handleText[8];
  std::snprintf(handleText, sizeof handleText, "0x%04X", handle);
  Step("[%s] ACL link open, connection handle %s", a.Label(), handleText);
  BD_ADDR addressOfA{};
  a.Enter([&] { HcGetLocalBD_ADDR(&addressOfA); });
  if (b.WaitUntil([&] { return GetACL_LinkState(&addressOfA) == LinkOpen; }, 5s)) {
    Step("[%s] ACL link from %s open", b.Label(), FormatAddress(addressOfA));
  }

  const int downsBefore = a.Snapshot().basebandDowns;
  const int peerDownsBefore = b.Snapshot().basebandDowns;
  Step("[%s] closing the ACL link to %s", a.Label(), who);
  a.Enter([&] { HCI_Disconnect(handle, kStatusUserEndedConnection); });
  if (!a.WaitUntil([&] { return a.Snapshot().basebandDowns > downsBefore; }, 10s)) {
    Step("[%s] the link to %s did not close", a.Label(), who);
    return false;
  }
  Step("[%s] ACL link closed; no link is left (baseband down)", a.Label());
  if (b.WaitUntil([&] { return b.Snapshot().basebandDowns > peerDownsBefore; }, 5s)) {
    Step("[%s] ACL link closed by the peer; no link is left (baseband down)", b.Label());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string endpoint = argc > 1 ? argv[1] : "unix:/tmp/bt-server-bredr";
  nt::Dispatcher dispatcher;
  dispatcher.Start();

  DemoStack a(dispatcher, "Quenby A");
  DemoStack b(dispatcher, "Quenby B");
  a.SetLocalName("Quenby A");
  b.SetLocalName("Quenby B");
  if (!StartStack(a, endpoint) || !StartStack(b, endpoint)) return EXIT_FAILURE;

  Step("[%s] inquiring for %s", a.Label(), std::to_string(kInquiryLength * 1.28).substr(0, 4) + " s");
  a.Enter([&] { HCI_Inquiry(kGeneralInquiryLap, kInquiryLength, kUnlimitedResponses); });
  if (!a.WaitUntil([&] { return a.Snapshot().inquiryEnded; }, 20s)) {
    Step("[%s] the inquiry did not end", a.Label());
    return EXIT_FAILURE;
  }
  const auto devices = a.Snapshot().devices;
  Step("[%s] inquiry complete: %s device(s) found", a.Label(), std::to_string(devices.size()));
  for (const auto& device : devices) Step("[%s] device %s", a.Label(), FormatAddress(device.address));
  if (!a.WaitUntil([&] { return a.ControllerReady(); }, 10s)) return EXIT_FAILURE;

  bool ok = !devices.empty();
  for (const auto& device : devices) ok = ShowDevice(a, b, device) && ok;

  b.Stop();
  a.Stop();
  dispatcher.Stop();
  Step(ok ? "done" : "finished with errors");
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
