// Serial port devices without a radio: a real driver host (its lock and its dispatcher) on a
// fresh store, a recording, scriptable stack in place of the virtual COMM layer, a recording
// owner, and a clock that moves only when the test runs it. The test plays the stack's part:
// it calls the device's callbacks inside the stack, as the stack would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/control/c99_dev.h"
#include "driver/host/driver_host.h"
#include "driver/ports/btcom_dev.h"
#include "driver/ports/port_owner.h"
#include "driver/ports/port_stack.h"
#include "platform/host/address_text.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/driver_object.h"
#include "platform/nt/file_object.h"
#include "platform/nt/io_request.h"
#include "platform/nt/object_name_space.h"
#include "platform/nt/serial_requests.h"
#include "platform/nt/system_clock.h"
#include "stack/rfcomm/rfcomm.h"
#include "tests/driver/driver_store_setup.h"
#include "tests/platform/test_wait.h"
#include "tests/registry/temp_store.h"

namespace driver_test {

using Bytes = std::vector<std::uint8_t>;

// The peer's modem status once its side is up: ready to communicate, ready to receive, data valid.
inline constexpr u8 kPeerReady = 0x8C;
// The peer's signals with ready to receive cleared.
inline constexpr u8 kPeerNotReadyToReceive = 0x84;
// The reason of a disconnection that says the link was lost.
inline constexpr int kLinkLost = 8;
// Any other disconnection.
inline constexpr int kRemoteClosed = 0x13;
// The handle the fake stack gives a new local service record.
inline constexpr u32 kRecordHandle = 0x10005;
// The radio's own address as the fake stack tells it: 00-AA-01-00-00-42.
inline constexpr BD_ADDR kLocalAddress{{0x42, 0x00, 0x00, 0x01, 0xAA, 0x00}};

// The virtual COMM layer, RFCOMM's test command and the SDP database as a port sees them. Every
// call is recorded as one line ("CreateCon 6"); answers follow the script fields. Callable from
// any thread; the device calls it inside the stack, the test reads it outside.
class FakePortStack : public driver::PortStack {
 public:
  // One answer of Write: `taken` octets at most (0: refused with `error`).
  struct WriteAnswer {
    u16 taken;
    int error;
  };

  // ---- script (set before the device uses it, or under Script) ----
  bool createConAccepts = true;
  bool setPortNegotiationAccepts = true;
  bool hasDataLink = true;
  bool running = true;                 // false: the stack is shut down (the radio closed or lost)
  BD_ADDR localAddress = kLocalAddress;
  bool localAddressKnown = true;
  u16 writeTakesAtMost = 0xFFFF;  // per call, when no scripted answer is left

  template <class F>
  void Script(F&& f) {
    notifier_.Record(std::forward<F>(f));
  }
  void QueueWriteAnswer(WriteAnswer answer) {
    notifier_.Record([&] { writeAnswers_.push_back(answer); });
  }
  // Octets the link has received for port `identity`, kept until the port reads them.
  void Receive(u8 identity, const Bytes& data) {
    notifier_.Record([&] { received_[identity].insert(received_[identity].end(), data.begin(), data.end()); });
  }
  void SetPingAnswered(u8 identity) {
    notifier_.Record([&] { pingsAnswered_.insert(identity); });
  }

  // ---- what happened ----
  std::vector<std::string> Calls() {
    return notifier_.Read([&] { return calls_; });
  }
  std::size_t Count(const std::string& call) {
    return notifier_.Read([&] { return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)); });
  }
  bool Called(const std::string& call) { return Count(call) > 0; }
  // Waits until `call` has been made `times` times in all.
  bool WaitForCall(const std::string& call, std::size_t times = 1) {
    return notifier_.WaitUntil(
        [&] { return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call)) >= times; });
  }
  // The sizes of the pieces Write took, in order.
  std::vector<std::size_t> Pieces() {
    return notifier_.Read([&] { return pieces_; });
  }
  Bytes Written() {
    return notifier_.Read([&] { return written_; });
  }
  std::vector<TRPS> Negotiations() {
    return notifier_.Read([&] { return negotiations_; });
  }
  std::size_t Waiting(u8 identity) {
    return notifier_.Read([&] { return received_[identity].size(); });
  }

  // ---- PortStack ----
  bool CreateCon(u8 identity, const driver::ConnectRequest& request) override {
    return Record("CreateCon " + std::to_string(identity), [&] {
      connectRequests_.push_back(request);
      return createConAccepts;
    });
  }
  void SetMinimumConnectionDuration(u8 identity, u32 milliseconds) override {
    Record("SetMinimumConnectionDuration " + std::to_string(identity) + " " + std::to_string(milliseconds));
  }
  bool CloseCon(u8 identity) override { return Record("CloseCon " + std::to_string(identity), [] { return true; }); }
  bool RegisterResponder(u8 identity, u16 psm, u8 serverChannel) override {
    return Record("RegisterResponder " + std::to_string(identity) + " " + std::to_string(psm) + " " +
                      std::to_string(serverChannel),
                  [] { return true; });
  }
  bool UnregisterResponder(u8 identity) override {
    return Record("UnregisterResponder " + std::to_string(identity), [] { return true; });
  }
  u16 Write(u8 identity, const u8* data, u16 length, int& error) override {
    return Record("Write " + std::to_string(identity), [&]() -> u16 {
      WriteAnswer answer{writeTakesAtMost, 0};
      if (!writeAnswers_.empty()) {
        answer = writeAnswers_.front();
        writeAnswers_.pop_front();
      }
      const u16 taken = std::min(length, answer.taken);
      error = taken == 0 ? answer.error : 0;
      if (taken > 0) {
        pieces_.push_back(taken);
        written_.insert(written_.end(), data, data + taken);
      }
      return taken;
    });
  }
  u16 Read(u8 identity, u8* destination, u16 maximum) override {
    return notifier_.Read([&] {
      std::deque<u8>& queue = received_[identity];
      const u16 n = static_cast<u16>(std::min<std::size_t>(maximum, queue.size()));
      std::copy_n(queue.begin(), n, destination);
      queue.erase(queue.begin(), queue.begin() + n);
      return n;
    });
  }
  u32 BytesWaiting(u8 identity) override {
    return notifier_.Read([&] { return static_cast<u32>(received_[identity].size()); });
  }
  void FlushReceived(u8 identity) override {
    Record("FlushReceived " + std::to_string(identity), [&] {
      received_[identity].clear();
      return 0;
    });
  }
  void SetModemStatus(u8 identity, u8 signals, u8 breakSignal) override {
    Record("SetModemStatus " + std::to_string(identity) + " " + Hex(signals) + " " + std::to_string(breakSignal));
  }
  bool SetPortNegotiation(u8 identity, const TRPS& settings) override {
    return Record("SetPortNegotiation " + std::to_string(identity), [&] {
      negotiations_.push_back(settings);
      return setPortNegotiationAccepts;
    });
  }
  bool HasDataLink(u8 /*identity*/) override {
    return notifier_.Read([&] { return hasDataLink; });
  }
  bool Ping(u8 identity) override { return Record("Ping " + std::to_string(identity), [] { return true; }); }
  bool PingAnswered(u8 identity) override {
    return notifier_.Read([&] { return pingsAnswered_.count(identity) > 0; });
  }
  bool Running() override {
    return notifier_.Read([&] { return running; });
  }
  bool LocalAddress(BD_ADDR& address) override {
    return notifier_.Read([&] {
      if (localAddressKnown) address = localAddress;
      return localAddressKnown;
    });
  }
  u32 AddServiceRecord(const std::vector<std::uint8_t>& uuid, u8 serverChannel, const char* name) override {
    return Record("AddServiceRecord " + std::to_string(uuid.size()) + " " + std::to_string(serverChannel) + " " +
                      (name != nullptr ? name : "-"),
                  [] { return kRecordHandle; });
  }
  void DeleteServiceRecord(u32 handle) override { Record("DeleteServiceRecord " + Hex(handle)); }
  void SetServiceRecordValid(u32 handle, bool valid) override {
    Record("SetServiceRecordValid " + Hex(handle) + " " + std::to_string(valid));
  }

  static std::string Hex(u32 value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
  }

 private:
  template <class F>
  auto Record(const std::string& call, F&& answer) -> decltype(answer()) {
    decltype(answer()) result{};
    notifier_.Record([&] {
      calls_.push_back(call);
      result = answer();
    });
    return result;
  }
  void Record(const std::string& call) {
    notifier_.Record([&] { calls_.push_back(call); });
  }

  testwait::Notifier notifier_;
  std::vector<std::string> calls_;
  std::vector<driver::ConnectRequest> connectRequests_;
  std::deque<WriteAnswer> writeAnswers_;
  std::vector<std::size_t> pieces_;
  Bytes written_;
  std::vector<TRPS> negotiations_;
  std::map<u8, std::deque<u8>> received_;
  std::set<u8> pingsAnswered_;
};

// The driver as a port sees it: the radio always opens, and the monitor's messages are kept.
class FakePortOwner : public driver::PortOwner {
 public:
  struct Message {
    int message;
    BD_ADDR address;
    int reason;
  };
  struct Refusal {
    std::string portName;
    BD_ADDR address;
  };
  nt::NTSTATUS OnDeviceOpen() override {
    notifier_.Record([&] { ++opens_; });
    return nt::STATUS_SUCCESS;
  }
  void OnDeviceClose() override {
    notifier_.Record([&] { ++closes_; });
  }
  void UpdateSecuritySettings() override {}
  void ConnectionEvent(int message, const BD_ADDR& address, int reason) override {
    notifier_.Record([&] { messages_.push_back({message, address, reason}); });
  }
  void OwnAddressRefused(const std::string& portName, const BD_ADDR& address) override {
    notifier_.Record([&] { refusals_.push_back({portName, address}); });
  }
  std::vector<Message> Messages() {
    return notifier_.Read([&] { return messages_; });
  }
  std::vector<Refusal> Refusals() {
    return notifier_.Read([&] { return refusals_; });
  }
  int Closes() {
    return notifier_.Read([&] { return closes_; });
  }

 private:
  testwait::Notifier notifier_;
  int opens_ = 0;
  int closes_ = 0;
  std::vector<Message> messages_;
  std::vector<Refusal> refusals_;
};

// One request of the test and what became of it.
class PortRequest {
 public:
  PortRequest() {
    io.onCompleted = [this](nt::IoRequest&) { done_.Record([&] { completed_ = true; }); };
  }
  PortRequest(const PortRequest&) = delete;
  PortRequest& operator=(const PortRequest&) = delete;

  bool Done() {
    return done_.Read([&] { return completed_; });
  }
  bool WaitDone() {
    return done_.WaitUntil([&] { return completed_; });
  }
  // For a request that must stay pending: whether it completed within `bound` after all.
  bool DoneWithin(std::chrono::milliseconds bound) {
    return done_.WaitUntil([&] { return completed_; }, bound);
  }
  nt::NTSTATUS Status() { return done_.Read([&] { return io.status; }); }
  std::size_t Information() { return done_.Read([&] { return io.information; }); }
  // The little-endian number at `offset` of the output.
  std::uint32_t U32At(std::size_t offset) {
    return done_.Read([&] {
      std::uint32_t value = 0;
      for (std::size_t i = 4; i-- > 0;) value = (value << 8) | io.systemBuffer.at(offset + i);
      return value;
    });
  }

  nt::IoRequest io;

 private:
  testwait::Notifier done_;
  bool completed_ = false;
};

inline Bytes U32Bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 24)};
}

inline Bytes TimeoutBytes(const nt::SerialTimeouts& timeouts) {
  Bytes bytes(nt::SerialTimeouts::kSize);
  nt::EncodeTimeouts(timeouts, std::span<std::uint8_t, nt::SerialTimeouts::kSize>(bytes.data(), bytes.size()));
  return bytes;
}

inline Bytes LineControlBytes(std::uint8_t stopBits, std::uint8_t parity, std::uint8_t wordLength) {
  Bytes bytes(nt::SerialLineControl::kSize);
  nt::EncodeLineControl(nt::SerialLineControl{stopBits, parity, wordLength},
                        std::span<std::uint8_t, nt::SerialLineControl::kSize>(bytes.data(), bytes.size()));
  return bytes;
}

inline Bytes HandFlowBytes(const nt::SerialHandFlow& handFlow) {
  Bytes bytes(nt::SerialHandFlow::kSize);
  nt::EncodeHandFlow(handFlow, bytes);
  return bytes;
}

// The 128-bit form of a 16-bit service class UUID, network order.
inline Bytes ServiceUuid(std::uint16_t shortForm) {
  return Bytes{0x00, 0x00, static_cast<std::uint8_t>(shortForm >> 8), static_cast<std::uint8_t>(shortForm),
               0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
}

class PortTest : public registry_test::TempStoreTest {
 protected:
  // COM6: unit 5, port identity 6, server channel 2.
  static constexpr unsigned kUnit = 5;
  static constexpr u8 kIdentity = kUnit + 1;
  static constexpr u8 kChannel = 2;
  // 00-11-22-33-44-55 as the port key holds it, and as BD_ADDR keeps it.
  const Bytes kPeerInKey{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  static constexpr BD_ADDR kPeer{{0x55, 0x44, 0x33, 0x22, 0x11, 0x00}};

  void SetUp() override {
    TempStoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(store_->CreateKey(Key(kService)), registry::Status::Success);
    dispatcher.Start();
    driverObject = std::make_unique<nt::DriverObject>(names, kService);
    host = std::make_unique<driver::DriverHost>(dispatcher, *store_, kService, clock);
  }
  void TearDown() override {
    ports.clear();
    host.reset();
    driverObject.reset();
    dispatcher.Stop();
  }

  // A port on unit `unit`: a client port of kPeer unless `client` is false. `values` are more
  // binary values of its port key.
  driver::BTCOMDev& MakePort(bool client, const std::map<std::string, Bytes>& values = {}, unsigned unit = kUnit) {
    WriteSerialPortKey(*store_, unit, kChannel, client ? kPeerInKey : Bytes{});
    for (const auto& [name, bytes] : values) {
      EXPECT_EQ(store_->SetBinary(SerialPortKey(unit), name, bytes), registry::Status::Success) << name;
    }
    const driver::DeviceContext context{*driverObject, *store_, *host, stack, owner, clock};
    ports.push_back(std::make_unique<driver::BTCOMDev>(context, unit));
    EXPECT_EQ(ports.back()->Create(), nt::STATUS_SUCCESS);
    return *ports.back();
  }

  // The control port COM99; its key has no values.
  driver::BTCOMDev& MakeControlPort() {
    WriteControlPortKey(*store_);
    const driver::DeviceContext context{*driverObject, *store_, *host, stack, owner, clock};
    ports.push_back(std::make_unique<driver::C99Dev>(context));
    EXPECT_EQ(ports.back()->Create(), nt::STATUS_SUCCESS);
    return *ports.back();
  }

  // Runs `f` inside the stack, as the stack's callbacks run.
  template <class F>
  auto Inside(F&& f) {
    return host->Enter(std::forward<F>(f));
  }
  // Lets the dispatcher run what is queued (queue starts, timer expiries).
  void Settle() { dispatcher.Drain(); }
  // Runs the clock forward one millisecond at a time, letting the dispatcher keep up.
  void RunClock(int milliseconds) {
    for (int i = 0; i < milliseconds; ++i) {
      clock.Advance(std::chrono::milliseconds(1));
      Settle();
    }
  }

  // ---- requests ----
  std::unique_ptr<PortRequest> Make(nt::MajorFunction major, nt::FileObject* file = nullptr) {
    auto request = std::make_unique<PortRequest>();
    request->io.majorFunction = major;
    request->io.file = file;
    return request;
  }
  std::unique_ptr<PortRequest> MakeRead(std::uint32_t length, nt::FileObject* file = nullptr) {
    auto request = Make(nt::IRP_MJ_READ, file);
    request->io.length = length;
    return request;
  }
  std::unique_ptr<PortRequest> MakeWrite(const Bytes& data, nt::FileObject* file = nullptr) {
    auto request = Make(nt::IRP_MJ_WRITE, file);
    request->io.length = static_cast<std::uint32_t>(data.size());
    request->io.systemBuffer = data;
    return request;
  }
  std::unique_ptr<PortRequest> MakeControl(std::uint32_t code, const Bytes& input = {}, std::uint32_t outputLength = 0,
                                           nt::FileObject* file = nullptr) {
    auto request = Make(nt::IRP_MJ_DEVICE_CONTROL, file);
    request->io.ioControlCode = code;
    request->io.inputBufferLength = static_cast<std::uint32_t>(input.size());
    request->io.outputBufferLength = outputLength;
    request->io.systemBuffer = input;
    request->io.systemBuffer.resize(std::max<std::size_t>(input.size(), outputLength));
    return request;
  }
  // Hands `request` to the port and lets the dispatcher run what it queued.
  PortRequest& Send(driver::BTCOMDev& port, PortRequest& request) {
    port.Dispatch(request.io);
    Settle();
    return request;
  }
  // A request that waits in the caller's thread (an open, a close, a request that waits for the
  // peer) goes to the port on a thread of its own; the thread is joined when the result goes.
  [[nodiscard]] std::jthread SendOnThread(driver::BTCOMDev& port, PortRequest& request) {
    return std::jthread([&port, &request] { port.Dispatch(request.io); });
  }
  std::unique_ptr<PortRequest> Control(driver::BTCOMDev& port, std::uint32_t code, const Bytes& input = {},
                                       std::uint32_t outputLength = 0) {
    auto request = MakeControl(code, input, outputLength);
    Send(port, *request);
    return request;
  }
  // A request that sends `call` to the peer and waits for its acknowledgement.
  std::unique_ptr<PortRequest> ControlAcknowledged(driver::BTCOMDev& port, std::uint32_t code, const Bytes& input,
                                                   const std::string& call) {
    auto request = MakeControl(code, input);
    const std::size_t before = stack.Count(call);
    {
      std::jthread thread = SendOnThread(port, *request);
      EXPECT_TRUE(stack.WaitForCall(call, before + 1)) << call;
      EXPECT_FALSE(request->Done()) << "completed before the acknowledgement";
      Inside([&] { port.BtRFCOMMCommandAcknowledged(); });
    }
    EXPECT_TRUE(request->Done());
    return request;
  }
  void SetTimeouts(driver::BTCOMDev& port, const nt::SerialTimeouts& timeouts) {
    EXPECT_EQ(Control(port, nt::IOCTL_SERIAL_SET_TIMEOUTS, TimeoutBytes(timeouts))->Status(), nt::STATUS_SUCCESS);
  }

  // ---- opening and the stack's part ----
  // Opens a client port and plays the connection: connected, then the peer's first modem status.
  void OpenClient(driver::BTCOMDev& port) {
    auto open = Make(nt::IRP_MJ_CREATE);
    const std::string connect = "CreateCon " + std::to_string(port.ComUnitNumber());
    const std::size_t before = stack.Count(connect);
    {
      std::jthread thread = SendOnThread(port, *open);
      ASSERT_TRUE(stack.WaitForCall(connect, before + 1));
      Inside([&] { port.ConCompleted(); });
      Inside([&] { port.ModemStatusChanged(kPeerReady); });
    }
    ASSERT_EQ(open->Status(), nt::STATUS_SUCCESS);
  }
  void OpenServer(driver::BTCOMDev& port) {
    auto open = Make(nt::IRP_MJ_CREATE);
    ASSERT_EQ(Send(port, *open).Status(), nt::STATUS_SUCCESS);
  }
  // Data from the peer: the stack keeps it and tells the port.
  void Deliver(driver::BTCOMDev& port, const Bytes& data) {
    stack.Receive(port.ComUnitNumber(), data);
    Inside([&] { port.BtReadAvailable(data.data(), static_cast<u16>(data.size())); });
    Settle();
  }
  // Ends, by other means than the one a test is about, what a port still waits for in a
  // request's thread (an acknowledgement, a test answer): a broken port then fails its test in
  // seconds instead of holding it for the port's longest wait.
  void ReleaseWaits(driver::BTCOMDev& port) {
    stack.SetPingAnswered(port.ComUnitNumber());
    Inside([&] {
      port.BtRFCOMMCommandAcknowledged();
      port.PingMayBeAnswered();
    });
  }
  void WriteDone(driver::BTCOMDev& port) {
    Inside([&] { port.BtWriteCompleted(); });
    Settle();
  }
  int ReportedState(driver::BTCOMDev& port) {
    return Inside([&] { return port.ReportedState(); });
  }

  nt::ManualClock clock;
  nt::Dispatcher dispatcher;
  nt::ObjectNameSpace names;
  std::unique_ptr<nt::DriverObject> driverObject;
  std::unique_ptr<driver::DriverHost> host;
  FakePortStack stack;
  FakePortOwner owner;
  std::vector<std::unique_ptr<driver::BTCOMDev>> ports;
};

}  // namespace driver_test
