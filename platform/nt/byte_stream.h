// One opened endpoint of the lower serial port, whatever it is underneath (a tty or pty, a Unix
// stream socket, a TCP connection): exact-count reads, reads of whatever has arrived, whole
// writes, writes of what the endpoint takes at once, close. Used only on the dispatcher thread.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/serial_port.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cstddef>
#include <functional>
#include <type_traits>
#include <system_error>
#include <utility>

namespace nt {

using IoCompletion = std::function<void(const std::error_code& error, std::size_t count)>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Completes when all of `buffer` has been filled, or with an error and the count so far.
  virtual void ReadExactly(asio::mutable_buffer buffer, IoCompletion completion) = 0;
  // Completes as soon as at least one octet has arrived, with as many as have (up to the size of
  // `buffer`), or with an error.
  virtual void ReadSome(asio::mutable_buffer buffer, IoCompletion completion) = 0;
  // Completes when all of `buffer` has been written, or with an error and the count so far.
  virtual void WriteAll(asio::const_buffer buffer, IoCompletion completion) = 0;
  // Writes what the endpoint takes at once, without waiting and without a completion, and
  // returns the count; `error` says why it took less (would_block when it is full, or
  // operation_not_supported for an endpoint that cannot write without waiting). Never call it
  // while a WriteAll is outstanding.
  virtual std::size_t WriteNow(asio::const_buffer buffer, std::error_code& error) = 0;
  // Ends the outstanding operations; they complete with operation_aborted.
  virtual void Close() = 0;
  // Ends the outstanding operations like Close, leaving the endpoint open.
  virtual void Cancel() = 0;
  // The file descriptor of the serial line underneath, or -1 when there is no line (a socket).
  virtual int LineHandle() = 0;
  virtual bool IsOpen() const = 0;
};

// The same operations for any Asio stream object.
template <class Stream>
class StreamOf final : public ByteStream {
 public:
  explicit StreamOf(Stream stream) : stream_(std::move(stream)) {}
  void ReadExactly(asio::mutable_buffer buffer, IoCompletion completion) override {
    asio::async_read(stream_, buffer, asio::bind_cancellation_slot(readCancel_.slot(), std::move(completion)));
  }
  void ReadSome(asio::mutable_buffer buffer, IoCompletion completion) override {
    stream_.async_read_some(buffer, asio::bind_cancellation_slot(readCancel_.slot(), std::move(completion)));
  }
  void WriteAll(asio::const_buffer buffer, IoCompletion completion) override {
    asio::async_write(stream_, buffer, asio::bind_cancellation_slot(writeCancel_.slot(), std::move(completion)));
  }
  std::size_t WriteNow(asio::const_buffer buffer, std::error_code& error) override {
    if constexpr (std::is_same_v<Stream, asio::serial_port>) {
      // A serial line's synchronous write waits until the line took everything.
      error = asio::error::operation_not_supported;
      return 0;
    } else {
      // Only our own synchronous writes see this mode; asynchronous ones never wait anyway.
      if (!stream_.non_blocking() && stream_.non_blocking(true, error)) return 0;
      return stream_.write_some(buffer, error);
    }
  }
  void Close() override {
    std::error_code ignored;
    stream_.close(ignored);
  }
  // Through the operations' cancellation slots rather than the stream's cancel(): a read or
  // write made of several steps may be between two of them, with nothing pending to cancel,
  // and would start its next step regardless.
  void Cancel() override {
    readCancel_.emit(asio::cancellation_type::all);
    writeCancel_.emit(asio::cancellation_type::all);
  }
  int LineHandle() override {
    if constexpr (std::is_same_v<Stream, asio::serial_port>) {
      return stream_.native_handle();
    } else {
      return -1;
    }
  }
  bool IsOpen() const override { return stream_.is_open(); }

 private:
  Stream stream_;
  asio::cancellation_signal readCancel_;
  asio::cancellation_signal writeCancel_;
};

}  // namespace nt
