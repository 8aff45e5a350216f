#include "platform/win32/btcom/btcom_session.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/btcom/btcom_input.h"
#include "platform/win32/btcom/btcom_output.h"
#include "platform/win32/comm.h"

namespace btcom {

namespace {

using namespace win32;
using Clock = std::chrono::steady_clock;

constexpr auto kCloseBound = std::chrono::seconds(10);

// Ends the process when the port's close takes longer than kCloseBound: the close was sent, and
// quenby finishes it whether or not anyone waits.
class CloseWatch {
 public:
  explicit CloseWatch(std::string port)
      : thread_([this, port = std::move(port)] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (done_.wait_for(lock, kCloseBound, [this] { return closed_; })) return;
          Say(port + " did not close within " + std::to_string(kCloseBound.count()) + " s; its close is left to quenby");
          std::_Exit(1);
        }) {}
  ~CloseWatch() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      closed_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool closed_ = false;
  std::thread thread_;
};

// One open port and everything in flight on it. Every request is overlapped and sent from this
// one thread, so that CancelIo ends them all, and every completion, like every chunk of input,
// sets the one event the thread waits on. The buffers and OVERLAPPEDs live as long as the session,
// which outlives the handle: a request cut off by the close completes into them.
class Session {
 public:
  Session(const Options& options, HANDLE port, HANDLE wake) : options_(options), port_(port), wake_(wake), input_(wake) {}

  // Copies both ways until the input has ended and the linger time is over, or the port fails;
  // then cancels what is in flight and closes the port. The exit status.
  int Run() {
    Prepare();
    if (std::string error; !input_.Start(error)) {
      Say("standard input cannot be watched (" + error + ")");
      failed_ = true;
      return Finish();
    }
    if (options_.awaitCarrier && !CarrierThere()) Say("waiting for the other side");
    for (;;) {
      const bool progressed = Pump();
      if (failed_ || hungUp_) break;
      const auto deadline = Deadline();
      if (deadline && Clock::now() >= *deadline) break;
      if (progressed) continue;  // what was sent may have taken a wake-up meant for another
      WaitForSingleObject(wake_, deadline ? MillisecondsUntil(*deadline) : INFINITE);
    }
    return Finish();
  }

 private:
  void Prepare() {
    // A read returns with whatever has come as soon as anything has, and otherwise waits for it:
    // an idle read in flight costs nothing and ends with the close.
    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = 0xFFFFFFFFu;
    timeouts.ReadTotalTimeoutMultiplier = 0xFFFFFFFFu;
    timeouts.ReadTotalTimeoutConstant = 0xFFFFFFFEu;
    if (!SetCommTimeouts(port_, &timeouts)) Say(Failure("SetCommTimeouts"));
    if (GetCommModemStatus(port_, &lines_)) Say(Lines(lines_));
    // The other side's modem lines, as they change.
    watching_ = SetCommMask(port_, EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_ERR) != FALSE;
    if (!watching_) Say(Failure("SetCommMask"));
  }

  bool CarrierThere() const { return (lines_ & MS_RLSD_ON) != 0; }

  // One look at everything; true when anything moved.
  bool Pump() {
    bool progressed = PumpReads();
    progressed = PumpEvents() || progressed;
    progressed = PumpWrites() || progressed;
    if (!inputEndSeen_ && input_.Ended()) {
      inputEndSeen_ = true;
      lastProgress_ = Clock::now();
      progressed = true;
    }
    return progressed;
  }

  bool PumpReads() {
    if (!readInFlight_) {
      if (!ReadFile(port_, readBuffer_.data(), static_cast<DWORD>(readBuffer_.size()), nullptr, &readState_) &&
          GetLastError() != ERROR_IO_PENDING) {
        return Fail("ReadFile");
      }
      readInFlight_ = true;
      return true;
    }
    DWORD got = 0;
    if (GetOverlappedResult(port_, &readState_, &got, FALSE)) {
      readInFlight_ = false;
      if (got > 0) Show(readBuffer_.data(), got, options_.hex);
      return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return false;
    readInFlight_ = false;
    if (error == ERROR_DEVICE_NOT_CONNECTED) {
      // What arrived before the end is the other side's last word.
      if (got > 0) Show(readBuffer_.data(), got, options_.hex);
      return HungUp();
    }
    SetLastError(error);
    return Fail("ReadFile");
  }

  // The read ended because the connection did: the other side closed its port or went away. As
  // on a modem line, the session is over; whether it went well is whether the input was sent.
  bool HungUp() {
    Say("the connection ended (the other side closed its port or went away)");
    hungUp_ = true;
    return true;
  }

  bool PumpEvents() {
    if (!watching_) return false;
    if (!waitInFlight_) {
      if (!WaitCommEvent(port_, &events_, &waitState_) && GetLastError() != ERROR_IO_PENDING) {
        Say(Failure("WaitCommEvent"));
        watching_ = false;
        return true;
      }
      waitInFlight_ = true;
      return true;
    }
    DWORD returned = 0;
    if (GetOverlappedResult(port_, &waitState_, &returned, FALSE)) {
      waitInFlight_ = false;
      if (events_ != 0 && GetCommModemStatus(port_, &lines_)) {
        Say(Lines(lines_));
        if (options_.awaitCarrier && CarrierThere() && !carrierAnnounced_) {
          carrierAnnounced_ = true;
          Say("the other side is there");
        }
      }
      return true;
    }
    if (GetLastError() == ERROR_IO_INCOMPLETE) return false;
    Say(Failure("WaitCommEvent"));
    waitInFlight_ = false;
    watching_ = false;
    return true;
  }

  bool PumpWrites() {
    if (writeInFlight_) {
      DWORD put = 0;
      if (GetOverlappedResult(port_, &writeState_, &put, FALSE)) {
        writeInFlight_ = false;
        lastProgress_ = Clock::now();
        if (put != writing_.size()) {
          Say("WriteFile took " + std::to_string(put) + " of " + std::to_string(writing_.size()) + " octets");
          failed_ = true;
        }
        writing_.clear();
        return true;
      }
      if (GetLastError() == ERROR_IO_INCOMPLETE) return false;
      writeInFlight_ = false;
      return Fail("WriteFile");
    }
    if (options_.awaitCarrier && !CarrierThere()) return false;
    if (writing_.empty() && !input_.Take(writing_)) return false;
    if (!WriteFile(port_, writing_.data(), static_cast<DWORD>(writing_.size()), nullptr, &writeState_) &&
        GetLastError() != ERROR_IO_PENDING) {
      return Fail("WriteFile");
    }
    writeInFlight_ = true;
    return true;
  }

  bool Fail(const char* what) {
    Say(Failure(what));
    failed_ = true;
    return true;
  }

  // Once the input has ended: when to stop waiting for the port to take more, or for more to
  // arrive. None before.
  std::optional<Clock::time_point> Deadline() const {
    if (!inputEndSeen_) return std::nullopt;
    return lastProgress_ + std::chrono::milliseconds(options_.lingerMs);
  }

  static DWORD MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<DWORD>(std::clamp<long long>(left, 0, kMaxLingerMs));
  }

  int Finish() {
    input_.Stop();
    const std::size_t unsent = writing_.size() + input_.OctetsWaiting();
    const bool allRead = input_.ReadToEnd();
    // Every request in flight is this thread's: one call ends them all.
    if (readInFlight_ || waitInFlight_ || writeInFlight_) CancelIo(port_);
    // After a hang-up, input not yet read was never meant for this connection: what counts is
    // whether what was read went.
    const bool inputLeft = unsent > 0 || (!allRead && !hungUp_);
    if (!failed_ && inputLeft) {
      const std::string notSent = (allRead ? "" : "at least ") + std::to_string(unsent) + " octets of input were not sent";
      if (hungUp_) {
        Say("the connection ended before the input went; " + notSent);
      } else {
        Say("the port took no data for " + std::to_string(options_.lingerMs) + " ms after the input ended; " + notSent);
      }
    }
    {
      CloseWatch watch(options_.port);
      CloseHandle(port_);
    }
    Say(options_.port + " closed");
    return failed_ || inputLeft ? 1 : 0;
  }

  const Options& options_;
  const HANDLE port_;
  const HANDLE wake_;
  InputReader input_;

  std::vector<char> readBuffer_ = std::vector<char>(kChunk);
  OVERLAPPED readState_{.hEvent = wake_};
  bool readInFlight_ = false;

  DWORD events_ = 0;
  OVERLAPPED waitState_{.hEvent = wake_};
  bool waitInFlight_ = false;
  bool watching_ = false;
  DWORD lines_ = 0;
  bool carrierAnnounced_ = false;

  std::vector<char> writing_;  // the chunk being written, or next to be
  OVERLAPPED writeState_{.hEvent = wake_};
  bool writeInFlight_ = false;

  bool hungUp_ = false;  // the connection ended under a read
  bool inputEndSeen_ = false;
  Clock::time_point lastProgress_{};  // the input's end, or the last write completed after it
  bool failed_ = false;
};

}  // namespace

int RunSession(const Options& options, HANDLE port, HANDLE wake) {
  Session session(options, port, wake);
  return session.Run();
}

}  // namespace btcom
