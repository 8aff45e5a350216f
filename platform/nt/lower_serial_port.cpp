#include "platform/nt/lower_serial_port.h"

#include <asio/error.hpp>
#include <asio/post.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/nt/dispatcher.h"
#include "platform/nt/endpoint.h"
#include "platform/nt/lower_port_map.h"
#include "platform/nt/serial_control.h"

namespace nt {

namespace {

// One opened endpoint with its outstanding-operation flags. A completion of an earlier session
// clears only its own session's flag, so a reopened port is not confused by late completions.
struct Session {
  std::shared_ptr<ByteStream> stream;
  std::unique_ptr<SerialControl> control;  // touched on the dispatcher only
  bool reading = false;
  bool writing = false;
  bool ending = false;     // Close or clean-up is ending the operations: no new ones, no reports
  bool cleaningUp = false;  // clean-up: `ending` lasts until the last of them has completed
  int inFlight = 0;         // operations whose completion has not yet returned
  std::condition_variable idle;
};

void ReportToStandardError(LowerSerialPort::Direction direction, const std::error_code& error) {
  std::fprintf(stderr, "lower serial port: %s failed: %s\n",
               direction == LowerSerialPort::Direction::Read ? "read" : "write", error.message().c_str());
}

}  // namespace

NTSTATUS StatusOfIoError(const std::error_code& error) {
  if (!error) return STATUS_SUCCESS;
  if (error == asio::error::operation_aborted) return STATUS_CANCELLED;
  if (error == asio::error::eof) return STATUS_PORT_DISCONNECTED;
  switch (SystemErrorNumber(error)) {
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
    case EIO:  // a pty whose other side has closed
      return STATUS_PORT_DISCONNECTED;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

struct LowerSerialPort::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Dispatcher& d) : dispatcher(d) {}
  Dispatcher& dispatcher;
  mutable std::mutex mutex;
  std::shared_ptr<Session> session;  // null while closed
  LowerSerialPort::FailureReport report = ReportToStandardError;  // guarded by the mutex

  using Flag = bool Session::*;

  // Starts one operation on the dispatcher; `flag` marks it outstanding until its completion.
  // `start` hands the endpoint its buffer and the completion.
  template <class Start>
  bool Begin(Flag flag, IoCompletion completion, Start start) {
    std::shared_ptr<Session> current;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (!session || session->ending || (*session).*flag) return false;
      (*session).*flag = true;
      ++session->inFlight;
      current = session;
    }
    std::shared_ptr<Impl> self = shared_from_this();
    IoCompletion done = [self, current, flag, completion = std::move(completion)](const std::error_code& ec,
                                                                                 std::size_t n) {
      LowerSerialPort::FailureReport report;
      {
        std::lock_guard<std::mutex> guard(self->mutex);
        (*current).*flag = false;  // cleared first: the completion may start the next one
        if (ec && !current->ending) report = self->report;
      }
      completion(ec, n);
      // Before the operation counts as ended, so that a Close waiting for it outlives the report.
      if (report) report(flag == &Session::reading ? Direction::Read : Direction::Write, ec);
      {
        std::lock_guard<std::mutex> guard(self->mutex);
        if (--current->inFlight == 0 && current->cleaningUp) {
          current->cleaningUp = false;
          current->ending = false;
        }
      }
      current->idle.notify_all();
    };
    auto initiate = [self, current, done = std::move(done), start]() mutable {
      bool ending = false;
      {
        std::lock_guard<std::mutex> guard(self->mutex);
        ending = current->ending;
      }
      if (ending || !current->stream->IsOpen()) {
        // Ended (closed or cleaned up) before it could start: it completes like one cut short.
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
  session->control = std::make_unique<SerialControl>(stream->LineHandle());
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

bool LowerSerialPort::ReadSome(std::uint8_t* destination, std::size_t most, IoCompletion completion) {
  return impl_->Begin(&Session::reading, std::move(completion),
                      [destination, most](ByteStream& stream, IoCompletion done) {
                        stream.ReadSome(asio::buffer(destination, most), std::move(done));
                      });
}

bool LowerSerialPort::Write(const std::uint8_t* source, std::size_t count, IoCompletion completion) {
  return impl_->Begin(&Session::writing, std::move(completion),
                      [source, count](ByteStream& stream, IoCompletion done) {
                        stream.WriteAll(asio::buffer(source, count), std::move(done));
                      });
}

std::size_t LowerSerialPort::WriteNow(const std::uint8_t* source, std::size_t count) {
  if (!impl_->dispatcher.OnDispatcherThread()) return 0;
  std::shared_ptr<Session> current;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    if (!impl_->session || impl_->session->ending || impl_->session->writing) return 0;
    current = impl_->session;
  }
  // Close and clean-up end the stream on this thread too, so it stays usable until we return.
  if (!current->stream->IsOpen()) return 0;
  std::error_code error;
  return current->stream->WriteNow(asio::buffer(source, count), error);
}

bool LowerSerialPort::ReadOutstanding() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->session && impl_->session->reading;
}

bool LowerSerialPort::WriteOutstanding() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->session && impl_->session->writing;
}

namespace {

// Ends the session's outstanding operations with `end` run on the dispatcher, then waits until
// their completions have returned.
template <class End>
void EndOperations(Dispatcher& dispatcher, std::mutex& mutex, const std::shared_ptr<Session>& session, End end) {
  if (dispatcher.OnDispatcherThread() || !dispatcher.Running()) {
    end();  // with the dispatcher stopped nothing else can be touching the endpoint
    return;
  }
  dispatcher.Call(end);
  // The cut-short operations complete on the dispatcher; wait until their completions returned.
  std::unique_lock<std::mutex> lock(mutex);
  session->idle.wait(lock, [&] { return session->inFlight == 0; });
}

}  // namespace

void LowerSerialPort::Close() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    session = std::move(impl_->session);
    if (session) {
      session->ending = true;
      session->cleaningUp = false;  // closed for good: nothing may start again
    }
  }
  if (!session) return;
  EndOperations(impl_->dispatcher, impl_->mutex, session, [session] { session->stream->Close(); });
}

void LowerSerialPort::CleanUp() {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    session = impl_->session;
    if (!session || session->ending || session->inFlight == 0) return;
    // The last completion of the ended operations clears both, also when this runs on the
    // dispatcher thread, which cannot wait for them here.
    session->ending = true;
    session->cleaningUp = true;
  }
  EndOperations(impl_->dispatcher, impl_->mutex, session, [session] { session->stream->Cancel(); });
}

NTSTATUS LowerSerialPort::SendRequest(MajorFunction majorFunction) {
  if (majorFunction != IRP_MJ_CLEANUP) return STATUS_INVALID_DEVICE_REQUEST;
  CleanUp();
  return STATUS_SUCCESS;
}

void LowerSerialPort::SetFailureReport(FailureReport report) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->report = std::move(report);
}

NTSTATUS LowerSerialPort::DeviceControl(std::uint32_t code, std::span<const std::uint8_t> input,
                                        std::span<std::uint8_t> output, std::uint32_t& information,
                                        std::string* reason) {
  information = 0;
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    session = impl_->session;
  }
  if (!session) {
    if (reason != nullptr) *reason = "the lower serial port is not open";
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  auto serve = [&] { return session->control->Handle(code, input, output, information, reason); };
  Dispatcher& dispatcher = impl_->dispatcher;
  if (dispatcher.OnDispatcherThread() || !dispatcher.Running()) return serve();
  return dispatcher.Call(serve);
}

NTSTATUS LowerSerialPort::OpenByName(registry::Store& store, std::string_view ntName, std::string* reason) {
  LowerPortTarget target;
  std::string why;
  NTSTATUS status = LookUpLowerPort(store, ntName, target, why);
  if (NT_SUCCESS(status)) {
    const std::error_code error = Open(target.endpoint, target.settings);
    status = StatusOfOpenError(error);
    if (error) why = "cannot open " + target.endpoint + " for " + std::string(ntName) + ": " + error.message();
  }
  if (reason != nullptr) *reason = why;
  return status;
}

}  // namespace nt
