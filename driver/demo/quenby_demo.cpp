// Demonstration of the stack on a radio: two stacks, each on its own controller, find each
// other and talk. Stack A inquires and prints every device found with its address and remote
// name. Both stacks offer a small service on an L2CAP PSM; A opens a channel to it on each
// device found, and when the device is stack B the two exchange a greeting over the channel
// before A closes it and the link goes down. Then A's serial port COM3 connects over RFCOMM to
// server channel 1, where B's COM5 listens; a command line goes across and its answer comes
// back, and A closes the port. Each step is printed as it happens.
//
//   quenby-demo [--capture PREFIX] [--capture-secrets] [ENDPOINT_A [ENDPOINT_B]]
//
//   ENDPOINT_A       the radio of stack A (see platform/nt/endpoint.h for the names), default
//                    unix:/tmp/bt-server-bredr, the controller emulator
//   ENDPOINT_B       the radio of stack B, default ENDPOINT_A: an emulator (or a server of the
//                    same kind) gives each connection a controller of its own
//   --capture PREFIX each stack writes the packets on its line to PREFIX-A.btsnoop and
//                    PREFIX-B.btsnoop (readable with btmon -r); PINs and link keys as zeros
//   --capture-secrets  keep PINs and link keys in the captures
//   --help           this text
//
// QUENBY_CAPTURE=FOLDER captures too, into FOLDER/Quenby_A.btsnoop and FOLDER/Quenby_B.btsnoop,
// when --capture is not given.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "driver/demo/demo_service.h"
#include "driver/demo/observed_stack.h"
#include "platform/nt/dispatcher.h"
#include "platform/version/program_version.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "stack/l2cap/l2cap.h"
#include "stack/rfcomm/rfcomm.h"
#include "stack/vcomm/vcomm.h"

using namespace std::chrono_literals;
using demo::AddressText;
using demo::DemoService;
using demo::DemoStack;
using demo::ObservedStack;

namespace {

constexpr u8 kInquiryLength = 3;       // × 1.28 s
constexpr u8 kUnlimitedResponses = 0;  // run the whole inquiry
constexpr u8 kAllowRoleSwitch = 1;
constexpr auto kStepBound = 35s;       // the longest a step may take (a Create Connection: 30 s)
constexpr const char* kDefaultEndpoint = "unix:/tmp/bt-server-bredr";
// The serial ports of the demonstration: A's COM3 connects to server channel 1, where B's COM5
// listens.
constexpr u8 kPortOfA = 3;
constexpr u8 kPortOfB = 5;
constexpr u8 kServerChannel = 1;

constexpr const char* kUsage =
    "usage: quenby-demo [--capture PREFIX] [--capture-secrets] [ENDPOINT_A [ENDPOINT_B]]\n"
    "\n"
    "Two stacks, A on ENDPOINT_A and B on ENDPOINT_B, find each other: A inquires, asks each\n"
    "device found for its name and opens an L2CAP channel to the demonstration service on it;\n"
    "A and B exchange a greeting over the channel, then A closes it. Then A's COM3 connects over\n"
    "RFCOMM to B's COM5 on server channel 1 and a command line and its answer go across.\n"
    "\n"
    "  ENDPOINT_A         radio of stack A: a tty or pty device, unix:PATH or tcp:HOST:PORT\n"
    "                     (default unix:/tmp/bt-server-bredr, the controller emulator)\n"
    "  ENDPOINT_B         radio of stack B (default: ENDPOINT_A)\n"
    "  --capture PREFIX   write each stack's packets to PREFIX-A.btsnoop and PREFIX-B.btsnoop\n"
    "                     (btmon -r reads them); PINs and link keys are written as zeros\n"
    "  --capture-secrets  keep PINs and link keys in the captures\n"
    "  --version          the version\n"
    "\n"
    "QUENBY_CAPTURE=FOLDER captures into FOLDER when --capture is not given.\n";

struct Options {
  std::string endpointA = kDefaultEndpoint;
  std::string endpointB;  // empty: the same as A
  std::string capturePrefix;  // empty: no capture asked for
  bool captureSecrets = false;
};

// Parses the command line; none when it asked for help or was wrong (the reason is printed).
std::optional<Options> ParseOptions(int argc, char** argv, bool& helpAsked, bool& versionAsked) {
  Options options;
  int endpoints = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      helpAsked = true;
      return std::nullopt;
    }
    if (arg == "--version") {
      versionAsked = true;
      return std::nullopt;
    }
    if (arg == "--capture") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quenby-demo: --capture needs a file name prefix\n");
        return std::nullopt;
      }
      options.capturePrefix = argv[++i];
    } else if (arg == "--capture-secrets") {
      options.captureSecrets = true;
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "quenby-demo: unknown option %s\n", arg.c_str());
      return std::nullopt;
    } else if (endpoints == 0) {
      options.endpointA = arg;
      ++endpoints;
    } else if (endpoints == 1) {
      options.endpointB = arg;
      ++endpoints;
    } else {
      std::fprintf(stderr, "quenby-demo: at most two endpoints\n");
      return std::nullopt;
    }
  }
  if (options.endpointB.empty()) options.endpointB = options.endpointA;
  if (options.captureSecrets && options.capturePrefix.empty()) {
    std::fprintf(stderr, "quenby-demo: --capture-secrets goes with --capture\n");
    return std::nullopt;
  }
  return options;
}

class Demo {
 public:
  Demo(DemoStack& a, DemoStack& b) : a_(a), b_(b), serviceA_(a), serviceB_(b) {}

  bool StartBoth(const Options& options) {
    if (!Start(a_, options.endpointA) || !Start(b_, options.endpointB)) return false;
    if (!a_.Enter([&] { return serviceA_.Register(); }) || !b_.Enter([&] { return serviceB_.Register(); })) {
      Say(a_, "the demonstration service could not be registered");
      return false;
    }
    Say(b_, "offering the demonstration service on PSM 0x1001");
    if (!b_.Enter([] { return HtRegisterResponder(kPortOfB, kPsmRfcomm, kServerChannel); })) {
      Say(b_, "the serial port could not listen");
      return false;
    }
    Say(b_, "COM5 listening on RFCOMM server channel 1");
    return true;
  }
  static bool StartCapture(ObservedStack& stack, const std::string& path, bool includeSecrets);
  bool Inquire();
  bool ShowDevice(const demo::FoundDevice& device);

 private:
  static void Say(const ObservedStack& stack, const std::string& text) {
    std::printf("[%s] %s\n", stack.Label().c_str(), text.c_str());
    std::fflush(stdout);
  }
  static bool Start(ObservedStack& stack, const std::string& endpoint);
  bool AskName(const demo::FoundDevice& device);
  bool Greet(u16 channelOfA);
  bool Close(u16 channelOfA, bool deviceIsB);
  bool TalkSerial(const demo::FoundDevice& device);
  DemoStack& a_;
  DemoStack& b_;
  DemoService serviceA_;
  DemoService serviceB_;
};

bool Demo::StartCapture(ObservedStack& stack, const std::string& path, bool includeSecrets) {
  if (std::error_code error = stack.StartCapture(path, includeSecrets)) {
    Say(stack, "cannot capture to " + path + ": " + error.message());
    return false;
  }
  Say(stack, "capturing the packets of its radio to " + path +
                 (includeSecrets ? " (with PINs and link keys)" : ""));
  return true;
}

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

  Say(a_, "opening an L2CAP channel to " + who + ", PSM 0x1001 (the ACL link comes first)");
  a_.Enter([&] {
    serviceA_.failedReason = -1;
    L2CA_ConnectReq(demo::kDemoPsm, &device.address, kAclPacketTypesUpToFiveSlots, device.pageScanRepetitionMode,
                    device.pageScanMode, device.clockOffset, kAllowRoleSwitch, false, false, false);
  });
  u16 channel = 0;
  int failed = -1;
  if (!a_.WaitInside([&] {
        channel = serviceA_.openChannel;
        failed = serviceA_.failedReason;
        return channel != 0 || failed != -1;
      }, kStepBound)) {
    Say(a_, "the channel to " + who + " neither opened nor failed");
    return false;
  }
  // Only stack B offers the service; any other device found (a real radio nearby, another
  // controller of the emulator) refuses, and the demonstration goes on.
  const bool deviceIsB = demo::SameAddress(device.address, b_.Address());
  if (channel == 0) {
    char reason[16];
    std::snprintf(reason, sizeof reason, "0x%X", static_cast<unsigned>(failed));
    Say(a_, "no channel to " + who + " (reason " + reason + ")" +
                (deviceIsB ? "" : ": it does not offer the service, going on"));
    return deviceIsB ? false : ok;
  }
  const u16 handle = a_.Enter([&] { return BD_ADDR2CH(&device.address); });
  char text[64];
  std::snprintf(text, sizeof text, "channel 0x%04X open on ACL link 0x%04X", channel, handle);
  Say(a_, text);
  if (deviceIsB) ok = Greet(channel) && ok;
  ok = Close(channel, deviceIsB) && ok;
  if (deviceIsB) ok = TalkSerial(device) && ok;
  return ok;
}

bool Demo::TalkSerial(const demo::FoundDevice& device) {
  Say(a_, "COM3 connecting to server channel 1 of " + AddressText(device.address) + " (RFCOMM over L2CAP PSM 3)");
  const bool asked = a_.Enter([&] {
    return HtCreateCon(kPortOfA, &device.address, kPsmRfcomm, kServerChannel, kAclPacketTypesUpToFiveSlots,
                       device.pageScanRepetitionMode, device.pageScanMode, kAllowRoleSwitch, false, false);
  });
  auto connected = [](DemoStack& stack, u8 port) {
    for (u8 p : stack.portsConnected) {
      if (p == port) return true;
    }
    return false;
  };
  if (!asked || !a_.WaitInside([&] { return connected(a_, kPortOfA) || !a_.portsDisconnected.empty(); }, kStepBound) ||
      !a_.Enter([&] { return connected(a_, kPortOfA); })) {
    Say(a_, "COM3 did not connect");
    return false;
  }
  Say(a_, "COM3 connected");
  if (!b_.WaitInside([&] { return connected(b_, kPortOfB); }, kStepBound)) {
    Say(b_, "the connection to COM5 did not show on this side");
    return false;
  }
  Say(b_, "COM5 connected");

  const std::string command = "AT+QUENBY?\r";
  const std::string answer = "Quenby B here, OK\r\n";
  auto send = [&](DemoStack& stack, u8 port, const std::string& text) {
    return stack.Enter([&] {
      return HtWrite(port, static_cast<u16>(text.size()), reinterpret_cast<const u8*>(text.data())) == text.size();
    });
  };
  auto receive = [&](DemoStack& stack, u8 port, std::size_t length) {
    std::string text;
    stack.WaitInside([&] {
      text += demo::ReadPort(port);
      return text.size() >= length;
    }, kStepBound);
    return text;
  };
  if (!send(a_, kPortOfA, command)) {
    Say(a_, "COM3 did not take the write");
    return false;
  }
  Say(a_, "COM3 wrote \"AT+QUENBY?\\r\"");
  if (receive(b_, kPortOfB, command.size()) != command) {
    Say(b_, "COM5 did not read what COM3 wrote");
    return false;
  }
  Say(b_, "COM5 read \"AT+QUENBY?\\r\"");
  if (!send(b_, kPortOfB, answer)) {
    Say(b_, "COM5 did not take the write");
    return false;
  }
  Say(b_, "COM5 wrote \"Quenby B here, OK\\r\\n\"");
  if (receive(a_, kPortOfA, answer.size()) != answer) {
    Say(a_, "COM3 did not read what COM5 wrote");
    return false;
  }
  Say(a_, "COM3 read \"Quenby B here, OK\\r\\n\"");

  const int downsA = a_.BasebandDowns();
  Say(a_, "closing COM3");
  a_.Enter([] { HtCloseCon(kPortOfA); });
  if (!b_.WaitInside([&] { return !b_.portsDisconnected.empty(); }, kStepBound)) {
    Say(b_, "COM5 did not see the end of the connection");
    return false;
  }
  Say(b_, "COM5 disconnected by the peer, listening again");
  if (!a_.notifier.WaitUntil([&] { return a_.basebandDowns > downsA; }, kStepBound)) {
    Say(a_, "the link did not close after COM3");
    return false;
  }
  Say(a_, "COM3 closed; no link is left (baseband down)");
  return true;
}

bool Demo::Greet(u16 channelOfA) {
  u16 channelOfB = 0;
  if (!b_.WaitInside([&] { return (channelOfB = serviceB_.openChannel) != 0; }, kStepBound)) {
    Say(b_, "the channel from A did not show on this side");
    return false;
  }
  char text[64];
  std::snprintf(text, sizeof text, "channel 0x%04X from %s open", channelOfB, AddressText(a_.Address()).c_str());
  Say(b_, text);
  const std::string hello = "Hello from " + a_.Label();
  const std::string answer = "Hello from " + b_.Label() + ", nice to meet you";
  if (!a_.Enter([&] { return demo::SendText(channelOfA, hello); })) {
    Say(a_, "the greeting could not be sent");
    return false;
  }
  Say(a_, "sent \"" + hello + "\"");
  if (!b_.WaitInside([&] { return !serviceB_.received.empty(); }, kStepBound)) {
    Say(b_, "the greeting did not arrive");
    return false;
  }
  Say(b_, "received \"" + b_.Enter([&] { return serviceB_.received.front(); }) + "\"");
  if (!b_.Enter([&] { return demo::SendText(channelOfB, answer); })) {
    Say(b_, "the answer could not be sent");
    return false;
  }
  Say(b_, "sent \"" + answer + "\"");
  if (!a_.WaitInside([&] { return !serviceA_.received.empty(); }, kStepBound)) {
    Say(a_, "the answer did not arrive");
    return false;
  }
  Say(a_, "received \"" + a_.Enter([&] { return serviceA_.received.front(); }) + "\"");
  return true;
}

bool Demo::Close(u16 channelOfA, bool deviceIsB) {
  // Controller resets at start-up report the baseband down as well: count from here.
  const int downsA = a_.BasebandDowns(), downsB = b_.BasebandDowns();
  Say(a_, "closing the channel; it is the link's last, so the link goes down with it");
  a_.Enter([&] { L2CA_DisconnectReq(channelOfA); });
  if (!a_.notifier.WaitUntil([&] { return a_.basebandDowns > downsA; }, kStepBound)) {
    Say(a_, "the link did not close");
    return false;
  }
  Say(a_, "channel closed; no link is left (baseband down)");
  if (!deviceIsB) return true;
  if (!b_.WaitInside([&] { return serviceB_.closedReason != -1; }, kStepBound) ||
      !b_.notifier.WaitUntil([&] { return b_.basebandDowns > downsB; }, kStepBound)) {
    Say(b_, "the channel closed by the peer did not go down on this side");
    return false;
  }
  Say(b_, "channel closed by the peer; no link is left (baseband down)");
  return true;
}

int RunDemo(const Options& options) {
  nt::Dispatcher dispatcher;
  dispatcher.Start();
  bool ok = false;
  {
    DemoStack a(dispatcher, "Quenby A");
    DemoStack b(dispatcher, "Quenby B");
    Demo demo(a, b);
    const std::string& prefix = options.capturePrefix;
    const bool secrets = options.captureSecrets;
    const bool capturing = prefix.empty() || (Demo::StartCapture(a, prefix + "-A.btsnoop", secrets) &&
                                              Demo::StartCapture(b, prefix + "-B.btsnoop", secrets));
    if (capturing && demo.StartBoth(options) && demo.Inquire()) {
      ok = true;
      for (const auto& device : a.Found()) ok = demo.ShowDevice(device) && ok;
    }
  }  // both stacks stop here, and their captures are written out
  dispatcher.Stop();
  std::printf(ok ? "done\n" : "finished with errors\n");
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
  bool helpAsked = false;
  bool versionAsked = false;
  const std::optional<Options> options = ParseOptions(argc, argv, helpAsked, versionAsked);
  if (versionAsked) {
    std::puts(version::VersionLine("quenby-demo").c_str());
    return EXIT_SUCCESS;
  }
  if (!options) {
    std::fputs(kUsage, helpAsked ? stdout : stderr);
    return helpAsked ? EXIT_SUCCESS : EXIT_FAILURE;
  }
  // Nothing is meant to throw; should something still do, it is reported, not an abort.
  try {
    return RunDemo(*options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quenby-demo: stopped by an unexpected error: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "quenby-demo: stopped by an unexpected error\n");
  }
  return EXIT_FAILURE;
}
