#include "platform/nt/io_endpoint_server.h"
#include "platform/nt/owner_only_folder.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>

#include "platform/nt/io_endpoint_protocol.h"
#include "platform/nt/io_endpoint_trust.h"
#include "platform/nt/io_manager.h"
#include "platform/nt/socket_path.h"
#include "platform/nt/user_text.h"

namespace nt {

namespace {

using Local = asio::local::stream_protocol;

// What one connection may make the process hold, so that a program that sends requests and
// never reads their completions cannot make it hold any amount of memory:
// - requests: those at the driver, and those completed whose completion is not yet written to
//   the client. A request beyond them is refused with STATUS_INSUFFICIENT_RESOURCES when they
//   are all at the driver; when completions wait for the client, see below.
// - completions waiting to be written, in octets, counting the output room of the requests in
//   flight as the most they may still add.
// When the client does not read its completions and either bound is reached, no further frame
// is read from it until it has read some (back-pressure), or until completions that came back
// smaller than their room bring the octets below the bound again. While nothing waits to be
// written, requests are read whatever their room: the client reads, and holding it back would
// only wait for the driver, which may need the client's own cancel to finish. Refusing instead would only queue
// refusals it does not read either, and closing would end a client that is merely slow;
// waiting costs nothing and the client decides when it goes on. Frames are not read past the
// held ones, since a cancel or a close must keep its place behind the requests it follows.
constexpr std::size_t kMaxRequestsHeld = 64;
constexpr std::size_t kMaxUnsentOctets = 4u << 20;
// A completion keeps its request's buffer for its output only when little of it is unused;
// otherwise the octets returned are copied out, so that a small answer to a request with a
// large output room does not hold the whole room while it waits to be written.
constexpr std::size_t kKeptUnusedRoom = 4096;

// Runs jobs one after another, in the order posted, on a thread of its own.
class JobThread {
 public:
  JobThread() : thread_([this] { Run(); }) {}
  ~JobThread() {
    Finish();
    // The last reference to the owner may go on this very thread, after its final job.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  void Post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (finishing_) return;
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  // The jobs queued still run; later ones are refused; then the thread ends.
  void Finish() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      finishing_ = true;
    }
    wake_.notify_one();
  }
  bool Ended() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ended_;
  }
  // Every job posted so far has run to its end.
  bool Idle() {
    std::lock_guard<std::mutex> guard(mutex_);
    return jobs_.empty() && !running_;
  }
  void Join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return finishing_ || !jobs_.empty(); });
      if (jobs_.empty()) break;
      {
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
        lock.unlock();
        job();
      }  // the job and what it holds go before the lock is taken again
      lock.lock();
      running_ = false;
    }
    ended_ = true;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool finishing_ = false;
  bool running_ = false;  // a job is under way
  bool ended_ = false;
  std::thread thread_;
};

MajorFunction MajorFunctionOf(EndpointFrameKind kind) {
  switch (kind) {
    case EndpointFrameKind::Read: return IRP_MJ_READ;
    case EndpointFrameKind::Write: return IRP_MJ_WRITE;
    case EndpointFrameKind::DeviceControl: return IRP_MJ_DEVICE_CONTROL;
    case EndpointFrameKind::QueryInformation: return IRP_MJ_QUERY_INFORMATION;
    case EndpointFrameKind::SetInformation: return IRP_MJ_SET_INFORMATION;
    case EndpointFrameKind::Flush: return IRP_MJ_FLUSH_BUFFERS;
    default: return IRP_MJ_CLEANUP;
  }
}

// The request a frame asks for, its system buffer as long as the larger of input and output.
std::shared_ptr<IoRequest> RequestFrom(EndpointFrame& frame) {
  auto request = std::make_shared<IoRequest>();
  request->majorFunction = MajorFunctionOf(frame.kind);
  request->id = frame.id;
  const std::uint32_t carried = static_cast<std::uint32_t>(frame.data.size());
  switch (frame.kind) {
    case EndpointFrameKind::Read:
    case EndpointFrameKind::QueryInformation:
      request->length = frame.length;
      request->informationClass = frame.infoClass;
      request->systemBuffer.resize(frame.length);
      break;
    case EndpointFrameKind::Write:
    case EndpointFrameKind::SetInformation:
      request->length = carried;
      request->informationClass = frame.infoClass;
      request->systemBuffer = std::move(frame.data);
      break;
    case EndpointFrameKind::DeviceControl:
      request->ioControlCode = frame.controlCode;
      request->inputBufferLength = carried;
      request->outputBufferLength = frame.outputLength;
      request->systemBuffer = std::move(frame.data);
      request->systemBuffer.resize(std::max(carried, frame.outputLength));
      break;
    default:
      break;
  }
  return request;
}

// The octets of the system buffer that go back: what the driver says it put there, never more
// than the room the client asked for.
std::size_t OutputRoom(const IoRequest& request) {
  switch (request.majorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_QUERY_INFORMATION: return request.length;
    case IRP_MJ_DEVICE_CONTROL: return request.outputBufferLength;
    default: return 0;
  }
}

EndpointFrame CompletionOf(std::uint64_t id, NTSTATUS status, std::uint64_t information = 0) {
  return EndpointFrame{.kind = EndpointFrameKind::Completion, .id = id, .status = status, .information = information};
}

// Tells the client that its connection is not served, and closes it. A new connection's
// socket has room for the one small frame, so the sending never waits.
void Refuse(asio::local::stream_protocol::socket& socket) {
  const std::vector<std::uint8_t> refusal =
      EncodeEndpointFrame(CompletionOf(kEndpointRefusalId, STATUS_TOO_MANY_OPENED_FILES));
  [[maybe_unused]] const ssize_t sent =
      ::send(socket.native_handle(), refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  std::error_code ignored;
  socket.close(ignored);
}

// What is at the socket's path: nothing, or a socket nobody answers on (removed here).
std::error_code ClearSocketPath(asio::io_context& context, const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? std::error_code{} : std::error_code{errno, std::generic_category()};
  }
  if (S_ISLNK(info.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  if (!S_ISSOCK(info.st_mode)) return std::make_error_code(std::errc::file_exists);
  Local::socket probe(context);
  std::error_code error;
  probe.connect(Local::endpoint(path), error);
  if (!error) return std::make_error_code(std::errc::address_in_use);
  if (::unlink(path.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

// The words for a folder PrepareOwnerOnlyFolder refused.
std::string FolderProblem(const std::filesystem::path& folder, const std::error_code& error) {
  if (error == std::errc::too_many_symbolic_link_levels) return "the socket's folder " + folder.string() + " is a symbolic link";
  if (error == std::errc::not_a_directory) return "the socket's folder " + folder.string() + " is not a folder";
  // Someone else made it first (in /tmp, anyone may): it can be neither used nor taken over.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0 && info.st_uid != ::geteuid()) {
    return "the folder " + folder.string() + " belongs to " + UserText(info.st_uid) +
           ", not to us; remove it or set QUENBY_IO_SOCKET";
  }
  return "the socket's folder " + folder.string() + " cannot be made the owner's alone (" + error.message() + ")";
}

// The words for what ClearSocketPath found in the socket's place.
std::string PlaceProblem(const std::string& path, const std::error_code& error) {
  if (error == std::errc::address_in_use) return "another quenby already serves " + path;
  if (error == std::errc::file_exists) return path + " exists and is not a socket";
  if (error == std::errc::too_many_symbolic_link_levels) return path + " is a symbolic link";
  return path + " cannot be cleared for the socket (" + error.message() + ")";
}

}  // namespace

class IoEndpointServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(IoManager& io, asio::io_context& context, Local::socket socket, uid_t peer)
      : io_(io), context_(context), peer_(peer), socket_(std::make_unique<Local::socket>(std::move(socket))) {}

  uid_t Peer() const { return peer_; }

  // On the endpoint's thread, from here on.
  void Start() { ReadPrefix(); }

  // Ends the connection: no more frames either way, the outstanding requests cancelled, the
  // handle (when one is open or opening) cleaned up and closed on the worker.
  void Drop() {
    std::vector<std::shared_ptr<IoRequest>> outstanding;
    bool endHandle = false;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (dropped_) return;
      dropped_ = true;
      outgoing_.clear();
      for (auto& [id, request] : outstanding_) outstanding.push_back(request);
      endHandle = state_ == State::Opening || state_ == State::Open;
      if (endHandle) state_ = State::Closing;
    }
    std::error_code ignored;
    socket_->close(ignored);
    socket_.reset();
    for (const auto& request : outstanding) request->Cancel();
    if (endHandle) {
      worker_.Post([self = shared_from_this()] { self->EndHandle(std::nullopt); });
    }
    worker_.Finish();
  }

  bool Ended() { return worker_.Ended(); }
  void Join() { worker_.Join(); }

 private:
  enum class State { New, Opening, Open, OpenFailed, Closing, Closed };

  void ReadPrefix() {
    asio::async_read(*socket_, asio::buffer(prefix_), [self = shared_from_this()](std::error_code error, std::size_t) {
      if (error || !self->socket_) return self->Drop();
      const std::optional<std::size_t> length = EndpointBodyLength(self->prefix_);
      if (!length) return self->Drop();
      self->body_.resize(*length);
      self->ReadBody();
    });
  }

  void ReadBody() {
    asio::async_read(*socket_, asio::buffer(body_), [self = shared_from_this()](std::error_code error, std::size_t) {
      if (error || !self->socket_) return self->Drop();
      std::optional<EndpointFrame> frame = DecodeEndpointBody(self->body_);
      if (!frame || !self->Take(*frame)) return self->Drop();
      self->ReadNextFrame();
    });
  }

  // Reads the next frame, unless the client must first read what waits for it; then the frame
  // written last takes reading up again (FrameWritten).
  void ReadNextFrame() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      readingPaused_ = MustWaitForClient();
      if (readingPaused_) return;
    }
    ReadPrefix();
  }

  // Acts on one frame from the client; false when it breaks the protocol.
  bool Take(EndpointFrame& frame) {
    std::unique_lock<std::mutex> lock(mutex_);
    switch (frame.kind) {
      case EndpointFrameKind::Open: {
        if (state_ != State::New) return false;
        state_ = State::Opening;
        std::string name(frame.data.begin(), frame.data.end());
        worker_.Post([self = shared_from_this(), id = frame.id, name = std::move(name)] { self->OpenHandle(id, name); });
        return true;
      }
      case EndpointFrameKind::Close:
        if (state_ != State::Open) return false;
        state_ = State::Closing;
        worker_.Post([self = shared_from_this(), id = frame.id] { self->EndHandle(id); });
        return true;
      case EndpointFrameKind::Cancel: {
        // A cancel may cross the close sent by another of the client's threads.
        if (state_ != State::Open && state_ != State::Closing && state_ != State::Closed) return false;
        const auto found = outstanding_.find(frame.id);
        // A request that completed just before its cancel came is no longer here.
        if (found == outstanding_.end()) return true;
        const std::shared_ptr<IoRequest> request = found->second;
        lock.unlock();
        request->Cancel();
        return true;
      }
      case EndpointFrameKind::Completion:
        return false;
      default:
        break;
    }
    if (state_ != State::Open || outstanding_.contains(frame.id)) return false;
    if (held_ >= kMaxRequestsHeld) {
      QueueFrame(CompletionOf(frame.id, STATUS_INSUFFICIENT_RESOURCES));
      return true;
    }
    std::shared_ptr<IoRequest> request = RequestFrom(frame);
    ++held_;
    roomsInFlight_ += OutputRoom(*request);
    request->onCompleted = [weak = weak_from_this()](IoRequest& completed) {
      if (const std::shared_ptr<Connection> self = weak.lock()) self->Completed(completed);
    };
    outstanding_.emplace(frame.id, request);
    // A read or write whose turn it is goes to the driver now, on this thread: its routine does
    // not wait. The handle is open (the open's job is done) and cannot close meanwhile, since
    // close and drop are taken on this thread too.
    const bool neverWaits = frame.kind == EndpointFrameKind::Read || frame.kind == EndpointFrameKind::Write;
    if (neverWaits && worker_.Idle()) {
      lock.unlock();
      SendRequest(request);
      return true;
    }
    worker_.Post([self = shared_from_this(), request] { self->SendRequest(request); });
    return true;
  }

  // ---- on the worker (SendRequest also on the endpoint's thread, see Take) ----
  void OpenHandle(std::uint64_t id, const std::string& name) {
    const NTSTATUS status = io_.Open(name, file_);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // A drop while opening has queued the close behind this already.
      if (state_ == State::Opening) state_ = NT_SUCCESS(status) ? State::Open : State::OpenFailed;
      QueueFrame(CompletionOf(id, status));
    }
  }

  void SendRequest(const std::shared_ptr<IoRequest>& request) {
    // Cancelled while it waited here: the driver never sees it.
    if (request->IsCancelled()) {
      request->Complete(STATUS_CANCELLED);
      return;
    }
    request->file = file_.get();
    io_.Send(*file_, request);
  }

  // Cleans up and closes the handle; answers the close frame `closeId` when there was one.
  void EndHandle(std::optional<std::uint64_t> closeId) {
    if (file_) {
      io_.Close(*file_);
      file_.reset();
    }
    std::lock_guard<std::mutex> guard(mutex_);
    state_ = State::Closed;
    if (closeId) QueueFrame(CompletionOf(*closeId, STATUS_SUCCESS));
  }

  // ---- on whatever thread completes a request ----
  // The output goes out from the request's own buffer, moved out of it: the request is done
  // with, and a read's output (up to 1 MiB) is not copied on its way to the client, unless
  // most of the buffer is room the driver did not fill (kKeptUnusedRoom).
  void Completed(IoRequest& request) {
    const EndpointFrame frame = CompletionOf(request.id, request.status, request.information);
    const std::size_t octets = std::min({request.information, OutputRoom(request), request.systemBuffer.size()});
    std::vector<std::uint8_t> output = std::move(request.systemBuffer);
    if (output.capacity() - octets > kKeptUnusedRoom) {
      output = std::vector<std::uint8_t>(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(octets));
    } else {
      output.resize(octets);
    }
    std::lock_guard<std::mutex> guard(mutex_);
    outstanding_.erase(request.id);
    roomsInFlight_ -= OutputRoom(request);
    QueueFrame(frame, std::move(output), true);
    // A completion smaller than its room may bring what is held below the bound again.
    if (readingPaused_ && !MustWaitForClient()) {
      asio::post(context_, [self = shared_from_this()] { self->ResumeReadingIfDue(); });
    }
  }

  // With mutex_ held. Frames go out one at a time, in the order queued, from the endpoint's
  // thread; a completion may come on a dispatcher that must not wait for the client to read.
  // `data` is the frame's data (frame.data is not looked at then); `answersRequest` for the
  // completion of a request counted in held_.
  void QueueFrame(const EndpointFrame& frame, std::vector<std::uint8_t> data = {}, bool answersRequest = false) {
    if (dropped_) return;
    Outgoing outgoing{EncodeEndpointHead(frame, data.size()), std::move(data), answersRequest};
    ++unsentFrames_;
    unsentOctets_ += outgoing.Octets();
    outgoing_.push_back(std::move(outgoing));
    if (writing_) return;
    writing_ = true;
    asio::post(context_, [self = shared_from_this()] { self->WriteNext(); });
  }

  // With mutex_ held: whether the next frame must wait until the client has read some of what
  // waits for it (see kMaxRequestsHeld).
  bool MustWaitForClient() const {
    return unsentFrames_ > 0 && (unsentOctets_ + roomsInFlight_ >= kMaxUnsentOctets || held_ >= kMaxRequestsHeld ||
                                 unsentFrames_ >= kMaxRequestsHeld);
  }

  // ---- on the endpoint's thread ----
  void WriteNext() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (dropped_ || outgoing_.empty()) {
        writing_ = false;
        return;
      }
      sending_ = std::move(outgoing_.front());
      outgoing_.pop_front();
    }
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(sending_.head), asio::buffer(sending_.data)};
    asio::async_write(*socket_, pieces, [self = shared_from_this()](std::error_code error, std::size_t) {
      if (error || !self->socket_) return self->Drop();
      self->FrameWritten();
      self->WriteNext();
    });
  }

  // The frame in sending_ is with the client now: what it held is free, and reading goes on
  // when it waited for this.
  void FrameWritten() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      --unsentFrames_;
      unsentOctets_ -= sending_.Octets();
      if (sending_.answersRequest) --held_;
    }
    sending_ = {};
    ResumeReadingIfDue();
  }

  void ResumeReadingIfDue() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!readingPaused_ || dropped_ || MustWaitForClient()) return;
      readingPaused_ = false;
    }
    ReadPrefix();
  }

  IoManager& io_;
  asio::io_context& context_;
  const uid_t peer_;
  // Endpoint's thread only; gone once the connection dropped.
  std::unique_ptr<Local::socket> socket_;
  std::array<std::uint8_t, kEndpointLengthSize> prefix_{};
  std::vector<std::uint8_t> body_;
  // A frame on its way out: its head (length prefix and fixed fields) and its data.
  struct Outgoing {
    std::vector<std::uint8_t> head;
    std::vector<std::uint8_t> data;
    bool answersRequest = false;
    // What it holds, whatever part of the data's buffer is used.
    std::size_t Octets() const { return head.capacity() + data.capacity(); }
  };
  Outgoing sending_;

  std::shared_ptr<FileObject> file_;  // set and reset on the worker, while no request is taken

  std::mutex mutex_;  // guards what follows
  State state_ = State::New;
  bool dropped_ = false;
  bool writing_ = false;
  std::deque<Outgoing> outgoing_;
  std::map<std::uint64_t, std::shared_ptr<IoRequest>> outstanding_;
  // Requests taken and not yet answered to the client (outstanding_, and completions not yet
  // written); frames queued or being written, and the octets they hold.
  std::size_t held_ = 0;
  std::size_t roomsInFlight_ = 0;  // the output room of the requests in outstanding_
  std::size_t unsentFrames_ = 0;
  std::size_t unsentOctets_ = 0;
  bool readingPaused_ = false;  // no frame is being read until the client reads

  // Declared last: its thread ends (running its last jobs) before the members above go.
  JobThread worker_;
};

IoEndpointServer::IoEndpointServer(IoManager& io, std::string socketPath, asio::io_context* loop,
                                   IoEndpointLimits limits)
    : io_(io),
      socketPath_(std::move(socketPath)),
      ownLoop_(loop == nullptr ? std::make_unique<asio::io_context>() : nullptr),
      context_(loop != nullptr ? *loop : *ownLoop_),
      limits_(limits) {}

IoEndpointServer::~IoEndpointServer() { Stop(); }

std::error_code IoEndpointServer::Start() {
  if (running_) return {};
  startProblem_.clear();
  const auto refuse = [this](std::error_code error, std::string problem) {
    startProblem_ = std::move(problem);
    return error;
  };
  // Before anything is made, and before Asio sees the path: its endpoint throws on one too long.
  if (!FitsSocketAddress(socketPath_)) return refuse(SocketPathTooLong(), SocketPathProblem(socketPath_));
  if (ownLoop_) ownLoop_->restart();
  const std::filesystem::path folder = std::filesystem::path(socketPath_).parent_path();
  if (std::error_code error = PrepareOwnerOnlyFolder(folder)) return refuse(error, FolderProblem(folder, error));
  if (std::error_code error = ClearSocketPath(context_, socketPath_)) {
    return refuse(error, PlaceProblem(socketPath_, error));
  }
  std::error_code error;
  acceptor_.open(Local(), error);
  if (!error) acceptor_.bind(Local::endpoint(socketPath_), error);
  if (!error && ::chmod(socketPath_.c_str(), 0600) != 0) error = {errno, std::generic_category()};
  if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::error_code ignored;
    acceptor_.close(ignored);
    return refuse(error, "cannot listen on " + socketPath_ + " (" + error.message() + ")");
  }
  running_ = true;
  Accept();
  if (ownLoop_) {
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(context_.get_executor());
    thread_ = std::thread([this] { context_.run(); });
  }
  return {};
}

void IoEndpointServer::Stop() {
  if (!running_) return;
  running_ = false;
  // Runs `job` on the loop and waits for it.
  auto onLoop = [this](std::function<void()> job) {
    std::promise<void> done;
    asio::post(context_, [&] {
      job();
      done.set_value();
    });
    done.get_future().wait();
  };
  onLoop([this] {
    std::error_code ignored;
    acceptor_.close(ignored);
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& connection : connections_) connection->Drop();
  });
  // The accept and the connections' socket operations that closing ended were queued on the
  // loop by now; they have run once this turn comes, so none of them outlives the endpoint.
  onLoop([] {});
  // Each worker ends once its handle is closed, which may take its driver a while.
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    connections.swap(connections_);
  }
  for (const auto& connection : connections) connection->Join();
  if (ownLoop_) {
    work_.reset();
    context_.stop();
    thread_.join();
  }
  connections.clear();
  ::unlink(socketPath_.c_str());
}

void IoEndpointServer::Accept() {
  acceptor_.async_accept([this](std::error_code error, Local::socket socket) {
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!error) {
      ReapEndedConnections();
      // A peer whose user cannot be read counts as one more user, -1.
      const uid_t peer = PeerUidOf(socket.native_handle()).value_or(static_cast<uid_t>(-1));
      std::string report;
      if (!Admits(peer, report)) {
        // Told before the refusal goes out, so that whoever sees the refusal finds it reported.
        if (!report.empty() && report_) report_(report);
        Refuse(socket);
      } else {
        auto connection = std::make_shared<Connection>(io_, context_, std::move(socket), peer);
        {
          std::lock_guard<std::mutex> guard(mutex_);
          connections_.push_back(connection);
        }
        connection->Start();
      }
    }
    Accept();
  });
}

bool IoEndpointServer::Admits(uid_t peer, std::string& report) {
  std::size_t open = 0;
  std::size_t ofPeer = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    open = connections_.size();
    ofPeer = static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                    [&](const auto& connection) { return connection->Peer() == peer; }));
  }
  if (open >= limits_.connections) {
    if (!refusingAll_) {
      report = "refusing connections to " + socketPath_ + ": " + std::to_string(open) +
               " are open, the most it serves at once";
    }
    refusingAll_ = true;
    return false;
  }
  if (ofPeer >= limits_.connectionsPerUser) {
    if (refusedUsers_.insert(peer).second) {
      report = "refusing further connections of " + UserText(peer) + " to " + socketPath_ + ": it has " +
               std::to_string(ofPeer) + " open, the most one user may have";
    }
    return false;
  }
  refusingAll_ = false;
  refusedUsers_.erase(peer);
  return true;
}

void IoEndpointServer::ReapEndedConnections() {
  std::vector<std::shared_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto end = std::partition(connections_.begin(), connections_.end(),
                                    [](const std::shared_ptr<Connection>& c) { return !c->Ended(); });
    ended.assign(end, connections_.end());
    connections_.erase(end, connections_.end());
  }
  for (const auto& connection : ended) connection->Join();
}

}  // namespace nt
