// One opened endpoint of the lower serial port, whatever it is underneath (a tty or pty, a Unix
// stream socket, a TCP connection): exact-count reads, whole writes, close. Used only on the
// dispatcher thread.
#pragma once

#include <asio/buffer.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cstddef>
#include <functional>
#include <system_error>
#include <utility>

namespace nt {

using IoCompletion = std::function<void(const std::error_code& error, std::size_t count)>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Completes when all of `buffer` has been filled, or with an error and the count so far.
  virtual void ReadExactly(asio::mutable_buffer buffer, IoCompletion completion) = 0;
  // Completes when all of `buffer` has been written, or with an error and the count so far.
  virtual void WriteAll(asio::const_buffer buffer, IoCompletion completion) = 0;
  // Ends the outstanding operations; they complete with operation_aborted.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
};

// The same operations for any Asio stream object.
template <class Stream>
class StreamOf final : public ByteStream {
 public:
  explicit StreamOf(Stream stream) : stream_(std::move(stream)) {}
  void ReadExactly(asio::mutable_buffer buffer, IoCompletion completion) override {
    asio::async_read(stream_, buffer, std::move(completion));
  }
  void WriteAll(asio::const_buffer buffer, IoCompletion completion) override {
    asio::async_write(stream_, buffer, std::move(completion));
  }
  void Close() override {
    std::error_code ignored;
    stream_.close(ignored);
  }
  bool IsOpen() const override { return stream_.is_open(); }

 private:
  Stream stream_;
};

}  // namespace nt
