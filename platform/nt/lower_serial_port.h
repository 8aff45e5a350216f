// The lower serial port: the endpoint that carries the radio's byte stream. At most one read and
// one write are outstanding; each read asks for exactly N octets and completes once they have
// all arrived (however the endpoint cuts them up), each write completes when all octets are out.
// Completions run on the dispatcher with an error code and the count transferred.
//
// Read, Write, DeviceControl, CleanUp and Close may be called from any thread; the endpoint
// itself is only touched on the dispatcher thread.
//
// Besides read and write the port serves what the driver sends a serial device: the device-
// control requests of serial_control.h and the clean-up request. A read or write that fails on
// its own (the line or the peer went away) is never silent: after its completion the owner's
// failure report is called, so that it can close the radio and open it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/nt/byte_stream.h"
#include "platform/nt/major_function.h"
#include "platform/nt/nt_status.h"
#include "platform/nt/serial_line.h"

namespace registry {
class Store;
}

namespace nt {

class Dispatcher;

// The NT status an operation's error code stands for: STATUS_CANCELLED for an operation ended
// by clean-up or close, STATUS_PORT_DISCONNECTED when the peer or line went away.
NTSTATUS StatusOfIoError(const std::error_code& error);

class LowerSerialPort {
 public:
  explicit LowerSerialPort(Dispatcher& dispatcher);
  ~LowerSerialPort();  // closes
  LowerSerialPort(const LowerSerialPort&) = delete;
  LowerSerialPort& operator=(const LowerSerialPort&) = delete;

  // Opens the endpoint named as in endpoint.h. Fails with already_open while open.
  std::error_code Open(const std::string& endpoint, const SerialLineSettings& settings = {});
  // Opens the port by its NT name ("\DosDevices\COM3") through the mapping in the registry
  // store (lower_port_map.h). STATUS_OBJECT_NAME_INVALID for a name of another form,
  // STATUS_OBJECT_NAME_NOT_FOUND when no endpoint is mapped, STATUS_NO_SUCH_DEVICE when the
  // endpoint is not there; `reason` (may be null) receives why.
  NTSTATUS OpenByName(registry::Store& store, std::string_view ntName, std::string* reason = nullptr);
  bool IsOpen() const;

  // Starts a read of exactly `count` octets into `destination`, which stays valid until the
  // completion. Returns false, starting nothing and completing nothing, when the port is closed
  // or a read is outstanding.
  bool Read(std::uint8_t* destination, std::size_t count, IoCompletion completion);
  // Starts a read of whatever arrives first, at least one octet and at most `most`, into
  // `destination`. Returns false like Read.
  bool ReadSome(std::uint8_t* destination, std::size_t most, IoCompletion completion);
  // Starts a write of `count` octets from `source`, which stays valid until the completion.
  // Returns false like Read.
  bool Write(const std::uint8_t* source, std::size_t count, IoCompletion completion);
  // On the dispatcher thread, with no write outstanding: writes what the endpoint takes at once
  // from `source`, without waiting and without a completion, and returns the count (0 when it
  // takes nothing now, cannot write without waiting, failed, or the port is closed or a write is
  // outstanding). A failure shows when the rest is written with Write.
  std::size_t WriteNow(const std::uint8_t* source, std::size_t count);
  bool ReadOutstanding() const;
  bool WriteOutstanding() const;

  // A read or write that ended with an error the port did not cause itself (Close and clean-up
  // end operations on purpose and report nothing). Called on the dispatcher after the failed
  // operation's completion has returned. Without a report set, the failure goes to stderr.
  enum class Direction { Read, Write };
  using FailureReport = std::function<void(Direction direction, const std::error_code& error)>;
  void SetFailureReport(FailureReport report);

  // Serves a serial device-control request on the open endpoint (serial_control.h).
  // STATUS_DEVICE_NOT_CONNECTED while closed.
  NTSTATUS DeviceControl(std::uint32_t code, std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                         std::uint32_t& information, std::string* reason = nullptr);
  // Serves a request by major function: IRP_MJ_CLEANUP runs CleanUp and succeeds; any other is
  // STATUS_INVALID_DEVICE_REQUEST.
  NTSTATUS SendRequest(MajorFunction majorFunction);
  // Ends the outstanding read and write: they complete with operation_aborted (STATUS_CANCELLED)
  // and no longer touch their buffers, and reads and writes asked for meanwhile are refused.
  // Like Close it returns only after those completions have returned; the port stays open
  // until Close releases it.
  void CleanUp();

  // Closes the endpoint. Outstanding operations complete with an error and no longer touch
  // their buffers. Called off the dispatcher thread (with the dispatcher running) it returns
  // only after those completions have returned, so the caller must not hold a lock they take.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace nt
