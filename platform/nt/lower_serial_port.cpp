#include "platform/nt/lower_serial_port.h"

#include <asio/error.hpp>
#include <asio/post.hpp>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/nt/dispatcher.h"
#include "platform/nt/endpoint.h"

namespace nt {

namespace {

// One opened endpoint with its outstanding-operation flags. A completion of an earlier session
// clears only its own session's flag, so a reopened port is not confused by late completions.
struct Session {
  std::shared_ptr<ByteStream> stream;
  bool reading = false;
  bool writing = false;
  int inFlight = 0;  // operations whose completion has not yet returned
  std::condition_variable idle;
};

}  // namespace

struct LowerSerialPort::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Dispatcher& d) : dispatcher(d) {}
  Dispatcher& dispatcher;
  mutable std::mutex mutex;
  std::shared_ptr<Session> session;  // null while closed

  using Flag = bool Session::*;

  // Starts one operation on the dispatcher; `flag` marks it outstanding until its completion.
  // `start` hands the endpoint its buffer and the completion.
  template <class Start>
  bool Begin(Flag flag, IoCompletion completion, Start start) {
    std::shared_ptr<Session> current;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!session || (*session).*flag) return false;
      (*session).*flag = true;
      ++session->inFlight;
      current = session;
    }
    std::shared_ptr<Impl> self = shared_from_this();
    IoCompletion done = [self, current, flag, completion = std::move(completion)](const std::error_code& ec,
                                                                                 std::size_t n) {
      {
        std::lock_guard<std::mutex> guard(self->mutex);
        (*current).*flag = false;  // cleared first: the completion may start the next one
      }
      completion(ec, n);
      {
        std::lock_guard<std::mutex> guard(self->mutex);
        --current->inFlight;
      }
      current->idle.notify_all();
    };
    auto initiate = [self, current, done = std::move(done), start]() mutable {
      if (!current->stream->IsOpen()) {
        // Closed before the operation could start: it completes like one that was cut short.
        asio::post(self->dispatcher.Context(), [done] { done(asio::error::operation_aborted, 0); });
        return;
      }
      start(*current->stream, std::move(done));
    };
    if (dispatcher.OnDispatcherThread()) {
      initiate();
    } else {
      dispatcher.Post(std::move(initiate));
    }
    return true;
  }
};

LowerSerialPort::LowerSerialPort(Dispatcher& dispatcher) : impl_(std::make_shared<Impl>(dispatcher)) {}

LowerSerialPort::~LowerSerialPort() { Close(); }

std::error_code LowerSerialPort::Open(const std::string& endpoint, const SerialLineSettings& settings) {
  if (IsOpen()) return asio::error::already_open;
  std::error_code error;
  std::unique_ptr<ByteStream> stream = OpenEndpoint(impl_->dispatcher.Context(), endpoint, settings, error);
  if (!stream) return error;
  auto session = std::make_shared<Session>();
  session->stream = std::move(stream);
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->session = std::move(session);
  return {};
}

bool LowerSerialPort::IsOpen() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->session != nullptr;
}

bool LowerSerialPort::Read(std::uint8_t* destination, std::size_t count, IoCompletion completion) {
  return impl_->Begin(&Session::reading, std::move(completion),
                      [destination, count](ByteStream& stream, IoCompletion done) {
                        stream.ReadExactly(asio::buffer(destination, count), std::move(done));
                      });
}

bool LowerSerialPort::Write(const std::uint8_t* source, std::size_t count, IoCompletion completion) {
  return impl_->Begin(&Session::writing, std::move(completion),
                      [source, count](ByteStream& stream, IoCompletion done) {
                        stream.WriteAll(asio::buffer(source, count), std::move(done));
                      });
}

bool LowerSerialPort::ReadOutstanding() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->session && impl_->session->reading;
}

bool LowerSerialPort::WriteOutstanding() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->session && impl_->session->writing;
}

void LowerSerialPort::Close() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    session = std::move(impl_->session);
  }
  if (!session) return;
  Dispatcher& dispatcher = impl_->dispatcher;
  auto close = [session] { session->stream->Close(); };
  if (dispatcher.OnDispatcherThread() || !dispatcher.Running()) {
    close();  // with the dispatcher stopped nothing else can be touching the endpoint
    return;
  }
  dispatcher.Call(close);
  // The cut-short operations complete on the dispatcher; wait until their completions returned.
  std::unique_lock<std::mutex> lock(impl_->mutex);
  session->idle.wait(lock, [&] { return session->inFlight == 0; });
}

}  // namespace nt
