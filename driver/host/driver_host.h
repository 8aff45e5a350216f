// The driver's host services: the one host of the driver's stack. It is the platform's stack
// host (memory, host timers on their free list, the lower serial port and the one entry lock)
// with the driver's answers to the stack's questions and the driver's handling of the radio:
//
//  - the time stamp (milliseconds since 1601, low 32 bits) and the local name;
//  - opening the radio (the lower port "\DosDevices\COM<n>", its five serial requests, the
//    start-up and its waits, bounded by a deadline for the controller to come up) and closing
//    it again, once every channel and link has been ended on the air (each wait bounded);
//  - a radio lost while it runs (its line failed, or the controller fell silent): the ports
//    are told and the radio closed, so that the next port open opens it afresh;
//  - the stack's events for a verbose account, when asked for (stack_event_report.h);
//  - connection acceptance, authentication and encryption from the security mode;
//  - link keys kept in the registry store under the service key's Security subkey, read and
//    written on the registry thread so that the stack never waits for the store;
//  - the PIN rules, with the server PIN this computer answers with;
//  - the per-port callbacks of the virtual COMM layer, each handed to the port device found by
//    its identity.
//
// Secrets (the server PIN, link keys) are never written to a log or to standard error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "driver/host/host_port.h"
#include "driver/host/registry_thread.h"
#include "driver/host/stack_event_report.h"
#include "platform/host/stack_host.h"
#include "platform/nt/notifier.h"
#include "platform/nt/nt_status.h"
#include "platform/nt/system_clock.h"

namespace registry {
class Store;
}

namespace driver {

// Security mode bits (value BT_SECURITY).
inline constexpr std::uint32_t kSecurityAuthenticate = 0x1;
inline constexpr std::uint32_t kSecurityEncryptServerPorts = 0x2;
inline constexpr std::uint32_t kSecurityAuthorize = 0x4;

// The longest server PIN handed to the stack: a PIN code carries at most 16 characters.
inline constexpr std::size_t kMaxServerPinLength = 16;
// The local name buffer: 99 characters and a terminating zero.
inline constexpr std::size_t kLocalNameSize = 100;

// The class of device the radio announces, in the order its octets are written (0x02010C).
inline constexpr u8 kClassOfDevice[3] = {0x0C, 0x01, 0x02};

// The waits of opening the radio; tests shorten them.
struct RadioTimings {
  std::chrono::milliseconds settle{2000};        // after preparing the port, before start-up
  // From the stack's start: the controller must have answered Reset and reported its address
  // by then, or the radio does not open. The emulator answers within milliseconds, a module on
  // a serial line within a second or two.
  std::chrono::milliseconds startupDeadline{10000};
  std::chrono::milliseconds queuePoll{50};       // between checks of the command queue
  int queuePolls = 30;                           // checks at most
  // Closing the radio ends every channel and link first: the stack's own closes already under
  // way (a port's multiplexer closing its channel) are given `ownCloses`; then the peers are
  // given `channelAnswers` to answer the Disconnection Requests, and the controller
  // `linksGone` to report the links disconnected. Looked at every `closePoll`.
  std::chrono::milliseconds ownCloses{1000};
  std::chrono::milliseconds channelAnswers{2000};
  std::chrono::milliseconds linksGone{2000};
  std::chrono::milliseconds closePoll{10};
};

class DriverHost : public host::StackHost {
 public:
  // `serviceKeyPath` is the driver's service key ("\Registry\Machine\System\...\Quenby").
  DriverHost(nt::Dispatcher& dispatcher, registry::Store& store, std::string serviceKeyPath,
             const nt::Clock& clock = nt::DefaultClock());
  ~DriverHost() override;  // closes the radio and stops the registry thread

  const std::string& ServiceKeyPath() const { return serviceKeyPath_; }
  registry::Store& Store() { return store_; }

  // ---- the driver's side ----
  void SetPortDirectory(PortDirectory* ports) { ports_ = ports; }
  // Receives a line when something goes wrong that no caller hears of (the radio's line
  // failed); standard error when empty. Set before the radio opens.
  void SetReport(std::function<void(const std::string&)> report) { report_ = std::move(report); }
  // Receives the stack's events, one line each (links, channels, the ports' connections and
  // line settings); none when empty. Called inside the stack: it only formats and writes. Set
  // before the radio opens.
  void SetEvents(std::function<void(const std::string&)> events) { events_.SetLine(std::move(events)); }
  // Where the ports' events are told, inside the stack; the ports' own stack calls report the
  // line settings they send through it.
  StackEventReport& Events() { return events_; }
  // What each port connects to, by its identity, for the events of a connection that failed;
  // set by the driver, which knows its ports' keys. Inside the stack.
  std::function<PortTarget(u8 identity)> portTarget;
  void SetMonitorQuestions(MonitorQuestions* monitor) { monitor_ = monitor; }

  // ---- settings (values of the service key, read by the driver) ----
  void SetSecurityModeWord(std::uint32_t mode) { securityMode_.store(mode); }
  std::uint32_t SecurityModeWord() const { return securityMode_.load(); }
  void SetForceMaster(bool force) { forceMaster_.store(force); }
  bool ForceMaster() const { return forceMaster_.load(); }
  void SetLowerPortNumber(std::uint32_t number) { lowerPortNumber_ = number; }
  std::uint32_t LowerPortNumber() const { return lowerPortNumber_; }
  void SetRadioTimings(RadioTimings timings) { timings_ = timings; }
  // A test connection of the control port to `address` is under way (or no longer).
  void SetTestConnection(const BD_ADDR& address, bool active);

  // Called inside the stack when an RFCOMM test command of a port was answered: the ports that
  // wait for theirs check whether it was.
  std::function<void()> onPingAnswered;

  // ---- the radio ----
  // Opens the lower port, prepares it, starts the stack and brings the controller up, with the
  // waits in between. STATUS_UNSUCCESSFUL (and why, into `reason`) when the port is missing or
  // cannot be prepared, or when the controller has not answered Reset and reported its address
  // by the start-up deadline (the stack is stopped and the port released again). Passive
  // level: not from inside the stack or on the dispatcher.
  nt::NTSTATUS OpenRadio(std::string* reason = nullptr);
  // Ends every channel and link on the air (each wait bounded by the radio timings), then
  // invalidates every port's local service record, stops the stack, ends the pending read with
  // a clean-up request and releases the lower port. Nothing when the radio is closed.
  void CloseRadio() { CloseRadio(false); }
  bool RadioOpen() const { return radioOpen_.load(); }
  // Sends a request of major function `major` to the lower port (IRP_MJ_CLEANUP ends its
  // pending read); STATUS_INVALID_DEVICE_REQUEST for another.
  nt::NTSTATUS LowerCOMcommand(nt::MajorFunction major) { return Port().SendRequest(major); }
  // The endpoint the radio was last opened on (for the account of what the driver did).
  std::string RadioEndpoint() const;

  // What the stack takes from the line; counted while the controller starts up.
  u16 LsRead(u16 count, u8* destination) override;

  // ---- the registry thread ----
  void StartRegistryThread();
  // Performs what is queued, then stops the thread. Not from inside the stack.
  void StopRegistryThread();
  ThreadRegistry* Registry() { return registry_.get(); }

  // ---- server PIN ----
  // Keeps a non-empty PIN of at most 16 characters in memory and as the value PIN; an empty text
  // clears it and stores an empty value. The buffer's last octet counts as its end. A longer PIN
  // is refused (STATUS_INVALID_PARAMETER) and changes nothing.
  nt::NTSTATUS SetServerPIN(const char* text, std::size_t length);
  // Copies at most `size` octets of the PIN, zero-terminated when room remains; returns its
  // length without the zero (0 without a PIN or for `size` 0).
  std::size_t GetServerPIN(char* buffer, std::size_t size) const;
  // The stored PIN becomes the server PIN at load: at most its first 16 characters are used.
  void LoadServerPIN(const std::string& stored);
  bool HasServerPIN() const;

  // ---- local name ----
  using StackHost::SetLocalName;
  // Keeps at most 99 characters (the buffer's last octet counts as its end), writes the value
  // LocalName and, when that succeeded, sends the name to the radio. Returns the store's status.
  nt::NTSTATUS SetLocalName(const char* text, std::size_t length);
  // Copies at most `size` octets; returns the name's length with its zero, or `size` if smaller.
  std::size_t GetLocalName(char* buffer, std::size_t size) const;

 protected:
  u32 TimeStamp() override;

  int HsProvideLinkKey(const BD_ADDR* address, u8 key[16]) override;
  void HsLinkKeyNotification(const BD_ADDR* address, const u8 key[16], u8 type) override;
  void HsInvalidateLinkKey(const BD_ADDR* address) override;
  int HsProvidePIN(const BD_ADDR* address, char pin[20]) override;
  int HsAcceptCon(const BD_ADDR* address, u16 psm) override;
  bool HsAskAuthenticateLink(const BD_ADDR* address, u16 psm) override;
  bool HsWantEncryptionForServerPorts(const BD_ADDR* address, u16 psm) override;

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

  // A command the controller left unanswered may mean that it has gone silent.
  void OnStackError(int code) override;

 private:
  // What the controller has shown of itself since the radio's start began; recorded under
  // startupNotifier_, from inside the stack and from the line's failure report.
  struct StartupProgress {
    bool resetAnswered = false;
    bool addressKnown = false;
    std::size_t octets = 0;   // taken from the line
    std::size_t packets = 0;  // events and ACL packets among them
    std::string lineFailure;  // why the line failed; empty while it works
  };
  // Waits (outside the stack) until the controller is up, the line failed or the deadline
  // passed. Empty when the controller is up, otherwise what did not answer.
  std::string AwaitController(const std::string& line);
  // The lower transport hands every packet from the controller here first (inside the stack);
  // set up once, for every start of the stack.
  void WatchController();
  static void EventFromController(TStackBuffer* buffer);
  static void AclFromController(TStackBuffer* buffer);
  void ControllerSpoke(const u8* packet, std::size_t length);
  void ControllerPacketHandled();
  // Closes the radio off the dispatcher after it was lost (its line failed, or the controller
  // fell silent), reporting `why` first. From the dispatcher or inside the stack.
  void RadioLostFor(const std::string& why);
  // `lost`: the ports hear that the radio was lost before the stack shuts down; a lost radio
  // cannot end its links.
  void CloseRadio(bool lost);
  // Ends every channel and link before the radio closes, waiting for each step with its bound.
  // Passive level.
  void EndLinksBeforeClosing();

  HostPort* FindPort(u8 identity);
  // The key of the link key shared by the local radio and `remote`; empty while the local
  // address is unknown. Inside the stack.
  std::string LinkKeyPath(const BD_ADDR& remote);
  nt::NTSTATUS PrepareLowerPort(std::string* reason);
  std::chrono::milliseconds SettleTime();
  void StartController();
  bool CommandQueueEmpty();
  void LowerPortFailed(nt::LowerSerialPort::Direction direction, const std::error_code& error);

  registry::Store& store_;
  const std::string serviceKeyPath_;
  const nt::Clock& clock_;
  PortDirectory* ports_ = nullptr;
  MonitorQuestions* monitor_ = nullptr;
  std::function<void(const std::string&)> report_;

  std::atomic<std::uint32_t> securityMode_{0};
  std::atomic<bool> forceMaster_{false};
  std::uint32_t lowerPortNumber_ = 3;
  RadioTimings timings_{};

  std::mutex radioMutex_;  // serialises opening and closing the radio
  std::atomic<bool> radioOpen_{false};
  std::string radioEndpoint_;
  std::string radioLine_;  // the endpoint the radio's port leads to ("unix:/tmp/bt-server-bredr")

  nt::Notifier startupNotifier_;
  StartupProgress startup_;                 // under startupNotifier_
  std::atomic<bool> watchingStartup_{false};  // from preparing the port until the controller is up
  // Commands left unanswered since the controller last sent anything; inside the stack.
  int unansweredInARow_ = 0;

  StackEventReport events_;

  mutable std::mutex settingsMutex_;  // guards the PIN, the local name and the test connection
  std::string serverPin_;             // empty: none
  char localName_[kLocalNameSize] = {};
  BD_ADDR testConnectionAddress_ = InvalidBD_ADDR;
  bool testConnectionActive_ = false;

  std::unique_ptr<ThreadRegistry> registry_;

  // Closes the radio after it was lost, off the dispatcher (closing waits for the port's
  // completions, which run there).
  std::mutex closerMutex_;
  std::atomic<bool> closing_{false};
  std::thread closer_;
};

}  // namespace driver
