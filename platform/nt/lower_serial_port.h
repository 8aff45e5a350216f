// The lower serial port: the endpoint that carries the radio's byte stream. At most one read and
// one write are outstanding; each read asks for exactly N octets and completes once they have
// all arrived (however the endpoint cuts them up), each write completes when all octets are out.
// Completions run on the dispatcher with an error code and the count transferred.
//
// Read, Write and Close may be called from any thread; the endpoint itself is only touched on
// the dispatcher thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "platform/nt/byte_stream.h"
#include "platform/nt/serial_line.h"

namespace nt {

class Dispatcher;

class LowerSerialPort {
 public:
  explicit LowerSerialPort(Dispatcher& dispatcher);
  ~LowerSerialPort();  // closes
  LowerSerialPort(const LowerSerialPort&) = delete;
  LowerSerialPort& operator=(const LowerSerialPort&) = delete;

  // Opens the endpoint named as in endpoint.h. Fails with already_open while open.
  std::error_code Open(const std::string& endpoint, const SerialLineSettings& settings = {});
  bool IsOpen() const;

  // Starts a read of exactly `count` octets into `destination`, which stays valid until the
  // completion. Returns false, starting nothing and completing nothing, when the port is closed
  // or a read is outstanding.
  bool Read(std::uint8_t* destination, std::size_t count, IoCompletion completion);
  // Starts a write of `count` octets from `source`, which stays valid until the completion.
  // Returns false like Read.
  bool Write(const std::uint8_t* source, std::size_t count, IoCompletion completion);
  bool ReadOutstanding() const;
  bool WriteOutstanding() const;

  // Closes the endpoint. Outstanding operations complete with an error and no longer touch
  // their buffers. Called off the dispatcher thread (with the dispatcher running) it returns
  // only after those completions have returned, so the caller must not hold a lock they take.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace nt
