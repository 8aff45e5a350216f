// StackHost: runs one stack instance for real on the kernel layer. It gives the stack its
// memory (malloc), its timers (kernel timers on the dispatcher), its lower serial port and its
// host function table, and holds the one lock around every entry into the stack: the port's
// read and write completions, timer expiries, and every call a program or test makes (Enter).
// The stack itself has no locks.
//
// The driver derives from it and overrides the security questions (HsProvidePIN, ...) and
// ResetC99; programs and tests watch the host table's reports through the observers or the
// hooks. A derived class whose overrides use its own members calls Stop() in its destructor:
// until Stop has returned, completions and timer expiries may still call those overrides.
//
// Every packet that crosses the lower serial port can be written to a capture file
// (StartCapture, packet_capture.h); with no capture running this costs one pointer check per
// completion.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/host/host_timers.h"
#include "platform/nt/lower_serial_port.h"
#include "stack/core/host_interface.h"
#include "stack/stack_instance.h"

namespace nt {
class Dispatcher;
}

namespace host {

class PacketCapture;

class StackHost : public TStackHost {
 public:
  explicit StackHost(nt::Dispatcher& dispatcher);
  ~StackHost() override;  // stops
  StackHost(const StackHost&) = delete;
  StackHost& operator=(const StackHost&) = delete;

  // ---- life cycle ----
  // Opens the lower serial port (see platform/nt/endpoint.h for the names). Not from inside the
  // stack: a running capture is told, under the stack lock, that the line starts afresh.
  std::error_code Open(const std::string& endpoint, const nt::SerialLineSettings& settings = {});
  // Opens the lower serial port by its NT name ("\DosDevices\COM3") through the mapping in the
  // registry store (LowerSerialPort::OpenByName); `reason` (may be null) receives why it failed.
  nt::NTSTATUS OpenByName(registry::Store& store, std::string_view ntName, std::string* reason = nullptr);
  // Starts the stack (BT_Startup) under the lock; nothing when it runs already.
  void Start();
  // Stops the stack: the lower transport stops, the port closes (its outstanding operations end
  // without entering the stack), then the stack shuts down. Safe to call twice. Must not be
  // called from inside the stack or on the dispatcher thread.
  void Stop();
  bool Started() const { return started_.load(); }

  // Runs `f` inside the stack: under the lock, with this host's instance selected. Must not be
  // called from inside a stack entry (an observer, a hook): the stack is not re-entrant.
  template <class F>
  auto Enter(F&& f) -> decltype(f()) {
    Entry entry(*this);
    return f();
  }

  // The dispatcher the host's completions and timers run on.
  nt::Dispatcher& Dispatcher() { return dispatcher_; }

  // Whether the calling thread is inside the stack now (in an entry, or in a callback the stack
  // made from one).
  bool InsideStack() const { return holder_.load() == std::this_thread::get_id(); }
  // Runs `f` inside the stack: at once when the caller is inside already (a callback of the
  // stack), otherwise through Enter. For code that is reached both ways.
  template <class F>
  auto EnterOrRun(F&& f) -> decltype(f()) {
    if (InsideStack()) return f();
    return Enter(std::forward<F>(f));
  }

  // The stack's state records; touch them only inside Enter.
  TStackInstance& Instance() { return instance_; }

  // ---- settings ----
  // The name the stack programs into the controller at each initialisation (at most 99 octets).
  void SetLocalName(const std::string& name);
  // How long one stack second lasts (tests shorten it).
  void SetSecondLength(std::chrono::milliseconds length) { timers_.SetSecondLength(length); }

  // ---- packet capture ----
  // From now on writes every packet that crosses the lower serial port, both directions, to a
  // btsnoop file at `path`, readable by its owner only; a capture running already ends first.
  // PIN and link key octets are written as zeros unless `includeSecrets`. The capture goes on
  // across Stop, Open and Start until StopCapture or the host's end. Not from inside the stack.
  std::error_code StartCapture(const std::string& path, bool includeSecrets = false);
  // Ends the capture, writing out what is buffered. Returns the first write error it met.
  std::error_code StopCapture();
  bool Capturing();

  // ---- observers: called inside the stack, under the lock; record and notify, never Enter ----
  std::function<void(int code)> onStackError;
  std::function<void(const BD_ADDR& address, const char* name)> onRemoteNameKnown;  // name null: failed
  std::function<void()> onBasebandDown;

  // ---- what the stack calls ----
  void* AllocateMemory(std::size_t size) override;
  void FreeMemory(void* block) override;
  THostTimer AddTimerEvent(int seconds, void* context) override;
  void ClearTimerEvent(THostTimer timer) override;
  void LsNeedToRead(u16 count, u8* destination) override;
  u16 LsRead(u16 count, u8* destination) override;
  u16 LsWrite(u16 count, const u8* source) override;

 protected:
  // The host function table's slots; the defaults report to the observers.
  virtual u32 TimeStamp();
  virtual void OnStackError(int code);
  virtual void OnRemoteNameKnown(const BD_ADDR* address, const char* name);
  virtual void OnBasebandDown();

  nt::LowerSerialPort& Port() { return port_; }
  HostTimers& Timers() { return timers_; }

 private:
  // Holds the lock and selects the instance for one entry into the stack.
  class Entry {
   public:
    explicit Entry(StackHost& host);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    StackHost& host_;
    std::unique_lock<std::mutex> lock_;
    TStackScope scope_;
  };

  bool StackRunning() const;  // with the lock held
  void TimerExpired(void* context);
  void ReadCompleted(const std::error_code& error, std::size_t count);
  void StartPortRead();
  void DeliverBuffered();
  void ForgetBufferedOctets();  // a line that starts afresh owes the stack nothing
  void WriteCompleted(const std::error_code& error, std::size_t count);
  void CaptureSent(std::size_t count);  // what went out, to a running capture
  void TellWritten(std::size_t count);  // the capture, then the stack
  void TellWrittenNow();
  const char* LocalNameForStack();

  // The host function table; each slot finds this host through the running instance.
  static const TTcbSystemFunctions kTable;
  static StackHost& Current();
  static u32 TimeStampSlot();
  static const char* LocalNameSlot();
  static void StackErrorSlot(int code);
  static void RemoteNameKnownSlot(const BD_ADDR* address, const char* name);
  static void BasebandDownSlot();

  nt::Dispatcher& dispatcher_;
  std::mutex mutex_;                           // the stack lock
  std::atomic<std::thread::id> holder_{};      // the thread inside the stack, to catch re-entry
  std::atomic<bool> started_{false};           // changed only under the lock
  TStackInstance instance_{this};
  HostTimers timers_;

  // Lower serial port. A port read takes whatever has arrived, up to the size of a buffer of
  // ours, and the stack's reads are served from that buffer: a packet the line delivers whole
  // costs one port read, however many reads the stack makes of it. A stack that shut down
  // meanwhile is never written to. All of it under the lock.
  nt::LowerSerialPort port_;
  static constexpr std::size_t kReadBufferSize = 0x10000;  // the most one port read takes
  std::unique_ptr<u8[]> readBuffer_;
  std::size_t bufferedBegin_ = 0;  // octets read from the port, not yet given to the stack
  std::size_t bufferedEnd_ = 0;
  u8* readDestination_ = nullptr;  // the stack's read that waits for octets, or null
  u16 readCount_ = 0;
  u16 lastReadCount_ = 0;
  bool delivering_ = false;        // DeliverBuffered is running
  bool deliveryPosted_ = false;
  bool readDuringWrite_ = false;    // the buffered octets came while a write was outstanding
  bool deliverAfterWrite_ = false;  // and wait for its completion
  const u8* writeSource_ = nullptr;  // the stack's octets of the outstanding write
  u16 writtenNow_ = 0;  // a write the line took at once during a delivery, not yet told

  // The capture, null while none runs; touched only under the stack lock.
  std::unique_ptr<PacketCapture> capture_;

  std::mutex nameMutex_;
  std::string localName_ = "Quenby";
  char nameForStack_[100] = {};
};

}  // namespace host
