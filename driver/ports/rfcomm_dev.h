// RFCommDev: what every port device shares (serial ports, parallel ports, the control port).
// A port device is made from its port key: the unit number n names the key (a subkey of
// Devices\COMM or Devices\LPT under the service key) and the device's names; the key's values
// say which service of which device the port reaches (a client port) or which local service it
// offers (a server port).
//
// Life: Create makes the device object, its device map entry and its symbolic link, and reads
// the port key; Delete takes them away again (local service record, link, device map value, the
// kept UUID and name, the device object).
//
// Requests (Dispatch): an open connects a client port (and waits for the connection) or makes a
// server port listen; reads, writes and waits each go through a queue of their own with one
// request in progress; the application's time-outs bound reads and writes; the link's events
// arrive from the stack through the HostPort callbacks.
//
// Locking: the stack lock is the device's lock. Everything that touches the device's state runs
// inside the stack (the stack's callbacks are there already; requests, queue starts, timers and
// cancellations enter it), so a callback of the stack and a request never see each other half
// done. Waits (an open for its connection, a close for the disconnection, a request for an
// RFCOMM acknowledgement or a test answer) happen outside it, on the requesting thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/host/driver_host.h"
#include "driver/host/host_port.h"
#include "driver/ports/port_owner.h"
#include "driver/ports/port_stack.h"
#include "platform/nt/device_object.h"
#include "platform/nt/device_queue.h"
#include "platform/nt/io_request.h"
#include "platform/nt/kernel_event.h"
#include "platform/nt/kernel_timer.h"
#include "platform/nt/nt_status.h"
#include "platform/nt/serial_requests.h"
#include "platform/nt/system_clock.h"
#include "stack/rfcomm/rfcomm.h"

namespace nt {
class DriverObject;
}
namespace registry {
class Store;
}

namespace driver {

class DriverHost;

// RFDeviceType: which port key folder a device reads.
inline constexpr int kSerialPortType = 0;    // Devices\COMM (and the control port)
inline constexpr int kParallelPortType = 1;  // Devices\LPT

// The port key of unit `unit`: <service key>\Devices\COMM\<unit> or ...\Devices\LPT\<unit>.
std::string PortKeyPath(const std::string& serviceKeyPath, int deviceType, unsigned unit);

// What a device needs of its driver.
struct DeviceContext {
  nt::DriverObject& driver;
  registry::Store& store;
  DriverHost& host;
  PortStack& stack;
  PortOwner& owner;
  const nt::Clock& clock = nt::DefaultClock();
};

// Connection states.
enum class PortState : int {
  NotConnected = 0,
  Connecting = 1,
  Connected = 2,
  Idle = 3,  // not connected, connects on demand (parallel client ports)
  Closing = 4,
  Failed = 5,  // the connection failed or was lost
};

// Serial wait-mask events.
inline constexpr std::uint32_t EV_RXCHAR = 0x0001;
inline constexpr std::uint32_t EV_RXFLAG = 0x0002;
inline constexpr std::uint32_t EV_TXEMPTY = 0x0004;
inline constexpr std::uint32_t EV_CTS = 0x0008;
inline constexpr std::uint32_t EV_DSR = 0x0010;
inline constexpr std::uint32_t EV_RLSD = 0x0020;
inline constexpr std::uint32_t EV_ERR = 0x0080;
inline constexpr std::uint32_t EV_RING = 0x0100;
inline constexpr std::uint32_t EV_RX80FULL = 0x0400;
inline constexpr std::uint32_t kSupportedEvents = 0x05BF;

// The statistics counters, in the order the statistics request returns them.
struct PortStatistics {
  std::uint32_t receivedCount = 0;
  std::uint32_t transmittedCount = 0;
  std::uint32_t frameErrorCount = 0;
  std::uint32_t serialOverrunErrorCount = 0;
  std::uint32_t bufferOverrunErrorCount = 0;  // never counted
  std::uint32_t parityErrorCount = 0;
};

// The longest piece handed to the stack per write call, and read from it per call.
inline constexpr std::size_t kMaxWritePiece = 65535;
inline constexpr std::size_t kMaxReadPiece = 65000;
// How long a close waits for the disconnection.
inline constexpr std::int64_t kCloseWait100ns = -60LL * 10'000'000;
// A wait that nothing else would end (the stack never answered): it ends after this long.
inline constexpr std::int64_t kLongestAnswerWait100ns = -180LL * 10'000'000;

class RFCommDev : public HostPort {
 public:
  RFCommDev(DeviceContext context, unsigned unit);
  ~RFCommDev() override;
  RFCommDev(const RFCommDev&) = delete;
  RFCommDev& operator=(const RFCommDev&) = delete;

  // ---- life ----
  // Makes the device object, device map entry and link, then reads the port key. A failure
  // leaves what was made for Delete to take away.
  nt::NTSTATUS Create();
  // Takes the device away in its order. STATUS_DEVICE_BUSY, with the device kept whole, while
  // a handle is open on it.
  nt::NTSTATUS Delete();
  // Reads the port key into the device (nothing for the control port).
  virtual nt::NTSTATUS InitFromRegistry(int deviceType);
  // Why the last InitFromRegistry refused the key, in words ("its key lacks the value SCN
  // (...)"); empty after one that succeeded.
  const std::string& KeyFault() const { return keyFault_; }

  // ---- requests ----
  nt::NTSTATUS Dispatch(nt::IoRequest& request);

  virtual int RFDeviceType() const = 0;
  unsigned UnitNumber() const { return unit_; }
  nt::DeviceObject* Device() const { return device_; }
  const std::string& LinkName() const { return linkName_; }

  // ---- what the port key said ----
  bool IsClientPort() const { return clientPort_; }
  const BD_ADDR& PeerAddress() const { return peerAddress_; }  // least significant octet first
  u16 Psm() const { return psm_; }
  u8 ServerChannel() const { return serverChannel_; }
  u8 PageScanRepetitionMode() const { return pageScanRepetitionMode_; }
  u8 PageScanMode() const { return pageScanMode_; }
  std::uint32_t Security() const { return security_; }
  u8 DontSendRPN() const { return dontSendRpn_; }
  std::uint32_t MinConnectionDuration() const { return minConnectionDuration_; }
  const std::vector<std::uint8_t>& Uuid() const { return uuid_; }  // as stored, any length
  const std::optional<std::string>& ServiceName() const { return serviceName_; }

  // ---- what the port does now (read inside the stack, or when nothing else runs) ----
  PortState State() const { return state_; }
  // The state as the monitor is told it: 4 open and not connected, 0 closed, 1 connecting,
  // 2 connected, 3 closing, 5 failed or idle.
  int ReportedState() const;
  const PortStatistics& Statistics() const { return statistics_; }
  u32 LocalServiceRecord() const { return localServiceRecord_; }
  bool CanPowerDown() const;

  // Re-enumeration's mark: set on every device before the port keys are read again; a device
  // whose key is still there loses it.
  bool removalMark = false;
  // Set once the device was made whole and is ready for requests.
  bool initialised = false;

  // ---- HostPort: the stack's callbacks, inside the stack ----
  bool AcceptsConnectionsOn(u16 psm) const override;
  bool IsConnectingTo(const BD_ADDR& address) const override;
  bool IsOpen() const override;
  void ModemStatusChanged(u8 status) override;
  u8 GetBtModemControl() override { return modemControl_; }
  void SetRLS(u8 lineStatus) override;
  void GetRPS(TRPS* settings) override;
  void ConCompleted() override;
  void ConFailed(int reason) override;
  void Disconnection(int reason, const BD_ADDR* address) override;
  void BtWriteCompleted() override;
  void BtRFCOMMCommandAcknowledged() override;
  void BtReadAvailable(const u8* data, u16 length) override;
  void RadioLost() override;  // rfcomm_dev_radio_lost.cpp
  void InvalidateSDPRecords() override;
  // A test command may have been answered: a port waiting for its own checks.
  void PingMayBeAnswered();

 protected:
  // The names a concrete port gets.
  struct Names {
    std::string device;          // "\Device\BTSerial5"
    std::string link;            // "\DosDevices\COM6"
    std::string deviceMap;       // "SERIALCOMM"; empty: no device map entry
    std::string deviceMapValue;  // "\Device\BTSerial5"
    std::string portName;        // "COM6"
    nt::DeviceType type = nt::FILE_DEVICE_UNKNOWN;
    std::string portsValue;      // the Ports list entry of a client port ("COM6:")
    std::string portsData;       // its data ("128000,n,8,1")
  };
  virtual Names PortNames() const = 0;

  // ---- what the concrete ports add ----
  // Device-control requests; the default refuses them.
  virtual nt::NTSTATUS DeviceControl(nt::IoRequest& request);
  // The control port connects and writes differently.
  virtual bool IsControlPort() const { return false; }
  // The status a write ends with when its total time-out expires; 0: STATUS_TIMEOUT.
  virtual nt::NTSTATUS WriteExpiredReason() const { return 0; }
  // The peer's modem status arrived: the concrete port turns it into its own signals and events
  // (inside the stack). The base releases a waiting open and a deferred write afterwards.
  virtual void PeerModemStatus(u8 status);
  // A write of a serial port whose link failed reconnects, unless the port's service is one
  // that must not redial (dial-up networking, fax); parallel ports never reconnect.
  virtual bool ReconnectsForWrite() const { return false; }

  // ---- shared with the concrete ports ----
  template <class F>
  auto Locked(F&& f) -> decltype(f());
  // Raises wait-mask events (those in the mask) and completes a held wait when events are
  // pending. Inside the stack.
  void RaiseEvents(std::uint32_t events);
  // Transmission holds while any of these modem status bits is missing.
  void SetTransmitHold(std::uint32_t holdReasons);
  std::uint32_t TransmitHold() const { return transmitHold_; }
  // Sends the modem status command and waits for its acknowledgement (when connected).
  nt::NTSTATUS SendModemStatusAndWait(u8 breakSignal);
  // Sends the port negotiation and waits for its acknowledgement (when connected and allowed).
  nt::NTSTATUS SendPortNegotiationAndWait();
  // Sends the test command and waits for its answer (when connected with a link).
  void PingAndWait();
  // Purge of the application's queues.
  void PurgeWrites(bool queued, bool current);
  void PurgeReads(bool queued, bool current, bool received);
  // The wait queue's two requests.
  nt::NTSTATUS QueueWaitRequest(nt::IoRequest& request);
  std::uint32_t BytesWaitingToBeRead();
  std::uint32_t BytesNotYetWritten() const;
  void ClearStatistics() { statistics_ = {}; }

  DeviceContext context_;
  const unsigned unit_;

  // State the serial requests use; inside the stack.
  nt::SerialTimeouts timeouts_{};
  TRPS portSettings_{3, 3, 0, 0x11, 0x13, 0x006F};  // 9600 baud, 8N1, no flow control
  u8 modemControl_ = 0x80;     // the V.24 signals this side sends (RFCOMM modem status)
  u8 peerModemStatus_ = 0;     // the last modem status from the peer
  std::uint32_t waitMask_ = 0;
  std::uint32_t pendingEvents_ = 0;
  std::uint32_t receiveThreshold_ = 5120;
  std::array<u8, 6> specialCharacters_{};  // EOF, error, break, event, XON, XOFF
  std::uint32_t holdMask_ = 0;
  PortStatistics statistics_{};
  PortState state_ = PortState::NotConnected;

 private:
  nt::NTSTATUS WritePortsEntry(const Names& names);
  void RemoveSDPRecords();
  u8 Identity() const { return ComUnitNumber(); }

  // ---- requests (rfcomm_dev_requests.cpp) ----
  nt::NTSTATUS Open(nt::IoRequest& request);
  nt::NTSTATUS Close(nt::IoRequest& request);
  nt::NTSTATUS QueryInformation(nt::IoRequest& request);
  nt::NTSTATUS SetInformation(nt::IoRequest& request);
  nt::NTSTATUS CleanUp(nt::IoRequest& request);

  // ---- connection (rfcomm_dev_connection.cpp) ----
  // Connects a client port or makes a server port listen; with `wait`, a client port waits
  // for the connection. Success only when the port is connected (client, waiting) or
  // listening (server) or connecting (client, not waiting).
  nt::NTSTATUS RFCreate(bool wait);
  nt::NTSTATUS StartConnecting();  // inside the stack
  void CloseConnection(bool wait);
  void AddSDPRecords();
  void ValidateSDPRecords();
  void ReleaseWaiters();  // an open, a close and command waits stop waiting

  // ---- writing (rfcomm_dev_write.cpp) ----
  nt::NTSTATUS Write(nt::IoRequest& request);
  nt::NTSTATUS Flush(nt::IoRequest& request);
  void StartWrite(nt::IoRequest& request);
  void DoWrite();
  void CompleteCurrentWrite(nt::NTSTATUS status);
  // The link went: the write in progress ends with the octets the stack reported sent only.
  void EndWriteCutOffByLostLink();
  void WriteTimerExpired();
  void CancelWrite(nt::IoRequest& request);

  // ---- reading (rfcomm_dev_read.cpp) ----
  nt::NTSTATUS Read(nt::IoRequest& request);
  std::size_t CopyReceived(nt::IoRequest& request, std::size_t offset, std::size_t maximum);
  bool ReturnsAtOnce() const;
  bool EndsAtFirstOctet() const;
  void StartRead(nt::IoRequest& request);
  void StartReadTimers();
  void StopReadTimers();
  void CompleteCurrentRead(nt::NTSTATUS status);
  void ReadTotalExpired();
  void IntervalCheck();
  void CancelRead(nt::IoRequest& request);
  void MoveReceivedIntoRead();

  // ---- waiting for events (rfcomm_dev_events.cpp) ----
  void StartWaitRequest(nt::IoRequest& request);
  void CompleteHeldWait(std::uint32_t events);
  void CancelHeldWait(nt::IoRequest& request);

  nt::DeviceObject* device_ = nullptr;
  std::string linkName_;
  std::string deviceMap_;
  std::string deviceMapValue_;

  bool clientPort_ = false;
  BD_ADDR peerAddress_ = InvalidBD_ADDR;
  u16 psm_ = 0;
  u8 serverChannel_ = 0;
  u8 pageScanRepetitionMode_ = 0;
  u8 pageScanMode_ = 0;
  std::uint32_t security_ = 0;
  u8 dontSendRpn_ = 0;
  std::uint32_t minConnectionDuration_ = 0;
  std::vector<std::uint8_t> uuid_;
  std::optional<std::string> serviceName_;
  u32 localServiceRecord_ = 0;
  std::string keyFault_;

  // Connection, inside the stack.
  int openCount_ = 0;
  bool openWaiting_ = false;     // an open waits for the connection
  bool closeWaiting_ = false;    // a close waits for the disconnection
  bool writeDeferred_ = false;   // a write waits for the connection to be usable
  bool registered_ = false;      // a server port's responder is registered
  bool ackAwaited_ = false;      // a request waits for an RFCOMM acknowledgement
  bool pingAwaited_ = false;     // a request waits for its test command's answer
  bool heardFromPeer_ = false;   // the peer's first modem status after the link came up
  bool endedByRadioLoss_ = false;  // RadioLost ended the connection; the stack's word follows
  // Woken by the events above; each waiter checks its own condition.
  nt::Event connected_{nt::EventType::kSynchronization, false};
  nt::Event disconnected_{nt::EventType::kSynchronization, false};
  nt::Event acknowledged_{nt::EventType::kSynchronization, false};
  nt::Event pingAnswered_{nt::EventType::kSynchronization, false};

  // The queues; their start routines run on the dispatcher.
  std::unique_ptr<nt::DeviceQueue> readQueue_;
  std::unique_ptr<nt::DeviceQueue> writeQueue_;
  std::unique_ptr<nt::DeviceQueue> waitQueue_;

  // The read in progress.
  nt::IoRequest* currentRead_ = nullptr;
  std::size_t readDone_ = 0;  // octets copied into it
  std::int64_t lastByteTime_ = 0;             // monotonic 100 ns
  std::size_t doneAtLastCheck_ = 0;
  nt::KernelTimer readTotalTimer_;
  nt::KernelTimer intervalTimer_;

  // The write in progress.
  nt::IoRequest* currentWrite_ = nullptr;
  std::size_t writeDone_ = 0;        // octets the stack took
  std::size_t writeUnconfirmed_ = 0; // of those, octets whose frame it has not reported sent
  nt::KernelTimer writeTotalTimer_;

  // The wait held until events come.
  nt::IoRequest* heldWait_ = nullptr;

  std::uint32_t transmitHold_ = 0;
  u8 lineStatus_ = 0;
};

template <class F>
auto RFCommDev::Locked(F&& f) -> decltype(f()) {
  return context_.host.EnterOrRun(std::forward<F>(f));
}

}  // namespace driver
