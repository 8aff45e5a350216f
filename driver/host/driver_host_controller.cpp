// DriverHost: watching the controller. Every packet it sends passes through here on its way from
// the lower transport to the stack, which tells
//  - whether a controller that is starting has answered Reset and, once the stack has handled
//    the answer, reported its address; octets that made no packet are counted too, since a
//    line that delivers only those is worth telling apart from one that stays silent;
//  - that the controller still speaks: a running controller is taken as lost when two commands
//    in a row go unanswered with nothing at all from it in between. One unanswered command is
//    no proof (the stack goes on without it), so a Read BD_ADDR follows it: a controller that
//    lives answers that, and one that does not leaves a second command unanswered;
//  - the links and channels of the verbose account (stack_event_report.h).
#include <cstdio>

#include "driver/host/driver_host.h"
#include "stack/core/byte_reader.h"
#include "stack/core/stack_buffer.h"
#include "stack/hci/hci_commands.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/hci_events.h"
#include "stack/hci/lower_transport.h"
#include "stack/l2cap/l2cap.h"
#include "stack/stack_instance.h"

namespace driver {

namespace {

constexpr std::size_t kEventHeader = 3;  // indicator, event code, parameter length

// A Command Complete or Command Status for Reset: the controller has heard the reset.
bool AnswersReset(const u8* packet, std::size_t length) {
  if (length < kEventHeader || packet[0] != kIndicatorEvent) return false;
  TByteReader p(packet + kEventHeader, length - kEventHeader);
  u16 opcode = 0;
  if (packet[1] == kEvCommandComplete) {
    p.U8();  // commands the controller takes
    opcode = p.U16();
  } else if (packet[1] == kEvCommandStatus) {
    p.U8();  // status: a refused reset is an answer all the same
    p.U8();
    opcode = p.U16();
  }
  return p.ok && opcode == kOpReset;
}

std::string DurationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// The sinks are set on a driver host's own stack instance only (WatchController).
DriverHost& HostOfRunningStack() { return *static_cast<DriverHost*>(CurrentStack().host); }

}  // namespace

void DriverHost::WatchController() {
  static const TLtPacketSinks kSinks{&DriverHost::EventFromController, &DriverHost::AclFromController};
  Enter([] { LtSetPacketSinks(&kSinks); });
}

void DriverHost::EventFromController(TStackBuffer* buffer) {
  DriverHost& host = HostOfRunningStack();
  host.ControllerSpoke(TlBufData(buffer), buffer->length);
  host.events_.ControllerEvent(TlBufData(buffer), buffer->length);
  InterpretHCIEvent(buffer);  // takes the buffer
  host.ControllerPacketHandled();
}

void DriverHost::AclFromController(TStackBuffer* buffer) {
  DriverHost& host = HostOfRunningStack();
  host.ControllerSpoke(TlBufData(buffer), buffer->length);
  L2CAP_IncomingPacket(buffer);  // takes the buffer
  host.ControllerPacketHandled();
}

void DriverHost::ControllerSpoke(const u8* packet, std::size_t length) {
  unansweredInARow_ = 0;
  if (!watchingStartup_.load()) return;
  const bool answersReset = AnswersReset(packet, length);
  startupNotifier_.Record([&] {
    ++startup_.packets;
    if (answersReset) startup_.resetAnswered = true;
  });
}

void DriverHost::ControllerPacketHandled() {
  events_.ChannelsMayHaveChanged();
  if (watchingStartup_.load() && HcGetLocalBD_ADDR(nullptr)) {
    startupNotifier_.Record([&] { startup_.addressKnown = true; });
  }
}

u16 DriverHost::LsRead(u16 count, u8* destination) {
  const u16 taken = StackHost::LsRead(count, destination);
  if (taken > 0 && watchingStartup_.load()) startupNotifier_.Record([&] { startup_.octets += taken; });
  return taken;
}

std::string DriverHost::AwaitController(const std::string& line) {
  const std::chrono::milliseconds deadline = timings_.startupDeadline;
  startupNotifier_.WaitUntil(
      [&] { return (startup_.resetAnswered && startup_.addressKnown) || !startup_.lineFailure.empty(); }, deadline);
  const StartupProgress seen = startupNotifier_.Read([&] { return startup_; });
  if (seen.resetAnswered && seen.addressKnown) return {};
  const std::string controller = "the controller on " + line;
  if (!seen.lineFailure.empty()) return controller + " could not start: " + seen.lineFailure;
  const std::string within = " within " + DurationText(deadline);
  if (seen.resetAnswered) return controller + " answered Reset but did not report its address" + within;
  std::string text = controller + " did not answer Reset" + within;
  if (seen.octets == 0) {
    text += " (nothing came back)";
  } else if (seen.packets == 0) {
    text += " (it sent " + std::to_string(seen.octets) + " octets, none of them an HCI packet, which the stack skips)";
  } else {
    text += " (it sent " + std::to_string(seen.packets) + " packets, none of them an answer to Reset)";
  }
  return text;
}

void DriverHost::OnStackError(int code) {
  StackHost::OnStackError(code);
  // The start-up has a deadline of its own, and a closed radio has nothing to lose.
  if (code != kStackErrorCommandTimeout || !radioOpen_.load() || watchingStartup_.load()) return;
  ++unansweredInARow_;
  if (unansweredInARow_ == 1) {
    HCI_Read_BD_ADDR();
  } else if (unansweredInARow_ == 2) {
    std::string line;
    {
      std::lock_guard<std::mutex> guard(settingsMutex_);
      line = radioLine_;
    }
    RadioLostFor("the controller on " + line +
                 " stopped answering: two commands in a row went unanswered, and nothing came from it in between");
  }
}

}  // namespace driver
