/*
 * Carries the requests of many threads over one stream socket and matches the answers to them by
 * id. Send enters a request in inFlight_ and writes its frame; the reader thread, running
 * ReadCompletions, takes the entry out through Complete, copies the output and has Finish publish
 * the outcome and wake the waiters. Whoever removes an entry finishes it, so no request is
 * finished twice. mutex_ guards the table, the flags and the outcomes, sendMutex_ the writing
 * side, and neither is taken while the other is held.
 */
#include "platform/win32/endpoint_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/nt/error_text.h"
#include "platform/nt/io_endpoint_trust.h"
#include "platform/nt/socket_path.h"

namespace win32 {

namespace {

// Sends all of `head` and then all of `data`, as few calls as the socket allows; false when
// the connection is gone.
bool SendAll(int socket, std::span<const std::uint8_t> head, std::span<const std::uint8_t> data) {
  std::array<std::span<const std::uint8_t>, 2> left{head, data};
  while (!left[0].empty() || !left[1].empty()) {
    std::array<iovec, 2> pieces{};
    std::size_t count = 0;
    for (const std::span<const std::uint8_t> piece : left) {
      if (!piece.empty()) pieces[count++] = iovec{const_cast<std::uint8_t*>(piece.data()), piece.size()};
    }
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE; without it SIGPIPE would
    // by default end the whole program.
    const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Takes the sent octets off the front of the pieces in order. With a head of 20 octets and 100
    // of data, a send of 50 uses up the head, takes 30 from the data and leaves 70 for the next
    // round.
    std::size_t sent = static_cast<std::size_t>(n);
    for (std::span<const std::uint8_t>& piece : left) {
      const std::size_t taken = std::min(sent, piece.size());
      piece = piece.subspan(taken);
      sent -= taken;
    }
  }
  return true;
}

// Receives exactly `length` octets; false at the end of the connection or an error.
bool ReceiveAll(int socket, std::uint8_t* into, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::recv(socket, into + got, length - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Why connecting to the endpoint's socket failed, with `error` the connect's errno.
std::string ConnectProblem(const std::string& path, int error) {
  struct stat info {};
  // The connect's errno comes in as a parameter because this stat may overwrite errno.
  const bool present = ::stat(path.c_str(), &info) == 0;
  switch (error) {
    case ENOENT:
      return "no quenby serves " + path + " (the socket does not exist)";
    case ECONNREFUSED:
      // Linux refuses a connection to a path that is no socket in the same words.
      if (present && !S_ISSOCK(info.st_mode)) return path + " is not a socket";
      return "no quenby serves " + path + " (connection refused: quenby is not running)";
    case ENOTDIR:
      return path + " cannot be reached (a part of the path is not a folder)";
    case EACCES:
    case EPERM:
      return "no permission to reach " + path;
    default:
      return "cannot connect to " + path + " (" + std::strerror(error) + ")";
  }
}

// The port as a person names it: "COM5" for "\\.\COM5".
std::string PortOf(const std::string& name) {
  constexpr std::string_view kDevicePrefix = "\\\\.\\";
  return name.starts_with(kDevicePrefix) ? name.substr(kDevicePrefix.size()) : name;
}

// Why the endpoint refused to open the device `name`.
std::string OpenProblem(const std::string& path, const std::string& name, nt::NTSTATUS status) {
  const std::string port = PortOf(name);
  switch (status) {
    case nt::STATUS_OBJECT_NAME_NOT_FOUND:
    case nt::STATUS_NO_SUCH_DEVICE:
      return "quenby at " + path + " has no port " + port;
    case nt::STATUS_ACCESS_DENIED:
      return "port " + port + " is in use (opened by another program)";
    case nt::STATUS_DEVICE_NOT_CONNECTED:
      return "quenby at " + path + " went away while " + port + " was opening";
    case nt::STATUS_TOO_MANY_OPENED_FILES:
      return "quenby at " + path + " refused to open " + port +
             ": too many handles are open to it (it serves at most 32 per user and 128 in all); close some and try again";
    default:
      return "quenby at " + path + " did not open " + port + ": " + nt::DescribeNtStatus(status);
  }
}

// Going through 32 unsigned bits keeps a status with its top bit set from being sign-extended into
// a 64-bit word. OverlappedDone reverses the cast.
ULONG_PTR StatusWord(nt::NTSTATUS status) { return static_cast<ULONG_PTR>(static_cast<std::uint32_t>(status)); }
constexpr ULONG_PTR kPendingWord = static_cast<ULONG_PTR>(nt::STATUS_PENDING);

}  // namespace

// Checks the path and its place before connecting and the peer before the first frame is sent. A
// failure fills `problem` and leaves `file` as it was.
nt::NTSTATUS EndpointFile::Open(const std::string& socketPath, const std::string& name,
                                std::unique_ptr<EndpointFile>& file, std::string& problem) {
  problem.clear();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!nt::FitsSocketAddress(socketPath)) {
    problem = nt::SocketPathProblem(socketPath);
    return nt::STATUS_OBJECT_NAME_NOT_FOUND;
  }
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  // The program's data goes only to quenby (io_endpoint_trust.h).
  problem = nt::UntrustedEndpointPlace(socketPath);
  if (!problem.empty()) return nt::STATUS_ACCESS_DENIED;
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    const int error = errno;
    problem = "no socket for " + socketPath + " (" + std::strerror(error) + ")";
    return nt::STATUS_INSUFFICIENT_RESOURCES;
  }
  // Nothing listening there means no device of that name either.
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    problem = ConnectProblem(socketPath, error);
    ::close(socket);
    return nt::STATUS_OBJECT_NAME_NOT_FOUND;
  }
  problem = nt::UntrustedEndpointPeer(socket, socketPath);
  if (!problem.empty()) {
    ::close(socket);
    return nt::STATUS_ACCESS_DENIED;
  }
  // From here on the object owns the socket and its destructor closes it, so the returns below
  // must not close it themselves.
  std::unique_ptr<EndpointFile> opening(new EndpointFile(socket));
  nt::EndpointFrame open{.kind = nt::EndpointFrameKind::Open};
  open.data.assign(name.begin(), name.end());
  const std::shared_ptr<Request> request = opening->Send(std::move(open), nullptr, 0, nullptr);
  opening->Wait(*request);
  nt::NTSTATUS status = request->status;
  // A connection the endpoint refused ends after its refusal, and the open may have failed to
  // go out before the refusal was read: what the endpoint said counts.
  if (status == nt::STATUS_DEVICE_NOT_CONNECTED) status = opening->RefusalAfterEnd().value_or(status);
  if (!nt::NT_SUCCESS(status)) {
    problem = OpenProblem(socketPath, name, status);
    // Nothing was opened, so there is nothing to close at the endpoint.
    std::lock_guard<std::mutex> guard(opening->mutex_);
    // Keeps the destructor's Close from sending a Close frame. The guard is released before
    // `opening` is destroyed, which matters because Close takes the same mutex.
    opening->closed_ = true;
    return status;
  }
  file = std::move(opening);
  return request->status;
}

// The thread starts inside this initializer and uses the other members at once, so reader_ must
// stay the last member declared.
EndpointFile::EndpointFile(int socket) : socket_(socket), reader_([this] { ReadCompletions(); }) {}

// Close joins the reader before the descriptor is given back; otherwise the reader could receive
// on a number the system has already reused.
EndpointFile::~EndpointFile() {
  Close();
  ::close(socket_);
}

std::shared_ptr<EndpointFile::Request> EndpointFile::Send(nt::EndpointFrame frame, void* output,
                                                          std::size_t outputRoom, OVERLAPPED* overlapped,
                                                          std::span<const std::uint8_t> data) {
  auto request = std::make_shared<Request>();
  request->output = output;
  request->outputRoom = outputRoom;
  request->overlapped = overlapped;
  request->sender = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    request->id = nextId_++;
    // Marked pending before the check below, because Finish then writes the final outcome over it,
    // also for a request that is never sent.
    if (overlapped != nullptr) {
      overlapped->Internal = kPendingWord;
      overlapped->InternalHigh = 0;
    }
    if (broken_ || closed_) {
      Finish(*request, nt::STATUS_DEVICE_NOT_CONNECTED, 0);
      return request;
    }
    // In the table before it goes out: its completion may come back before SendFrame returns.
    inFlight_.emplace(request->id, request);
  }
  frame.id = request->id;
  // Sent without mutex_ held: the socket may block when its buffer is full, and the reader needs
  // mutex_ to complete other requests meanwhile.
  if (!SendFrame(frame, data)) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Erasing nothing means the reader has already finished this request, and its outcome stands.
    if (inFlight_.erase(request->id) != 0) Finish(*request, nt::STATUS_DEVICE_NOT_CONNECTED, 0);
  }
  return request;
}

void EndpointFile::Wait(const Request& request) {
  std::unique_lock<std::mutex> lock(mutex_);
  completed_.wait(lock, [&] { return request.done; });
}

std::optional<nt::NTSTATUS> EndpointFile::RefusalAfterEnd() {
  // What the endpoint sent before it closed is still read after this end is shut down.
  ::shutdown(socket_, SHUT_RDWR);
  std::unique_lock<std::mutex> lock(mutex_);
  // The reader stores a refusal before it sets broken_, so once broken_ is seen, refusal_ no
  // longer changes.
  completed_.wait(lock, [&] { return broken_; });
  return refusal_;
}

void EndpointFile::WaitOverlapped(const OVERLAPPED& overlapped) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The caller has only the OVERLAPPED, not the Request, so the wait watches the status word that
  // Finish writes under this lock.
  completed_.wait(lock, [&] { return overlapped.Internal != kPendingWord; });
}

bool EndpointFile::OverlappedDone(const OVERLAPPED& overlapped, nt::NTSTATUS& status, std::uint64_t& information) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (overlapped.Internal == kPendingWord) return false;
  status = static_cast<nt::NTSTATUS>(static_cast<std::uint32_t>(overlapped.Internal));
  information = overlapped.InternalHigh;
  return true;
}

void EndpointFile::CancelFromThisThread() {
  // The ids are gathered under the lock and the cancels sent after it, so that a blocked send does
  // not hold up the reader. A request may complete in between.
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [id, request] : inFlight_) {
      if (request->sender == std::this_thread::get_id()) ids.push_back(id);
    }
  }
  // The frame carries the id of the request to cancel, not one of its own, so it bypasses Send,
  // and no completion is awaited here.
  for (const std::uint64_t id : ids) SendFrame(nt::EndpointFrame{.kind = nt::EndpointFrameKind::Cancel, .id = id});
}

void EndpointFile::Close() {
  bool sendClose = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    sendClose = !closed_ && !broken_;
  }
  // closed_ is still false here on purpose: Send fails requests once it is set, so the Close frame
  // would never go out. A later call, such as the destructor's, skips this step.
  if (sendClose) Wait(*Send(nt::EndpointFrame{.kind = nt::EndpointFrameKind::Close}, nullptr, 0, nullptr));
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Set before the shutdown, so that the reader, woken by it, ends the remaining requests as
    // cancelled and not as disconnected.
    closed_ = true;
  }
  ::shutdown(socket_, SHUT_RDWR);
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

bool EndpointFile::SendFrame(const nt::EndpointFrame& frame, std::span<const std::uint8_t> data) {
  if (data.empty()) data = frame.data;
  // Must come before the head is encoded, since the head is built with the data's size and the two
  // have to agree on the wire.
  if (!nt::EndpointFrameCarriesData(frame.kind)) data = {};
  const std::vector<std::uint8_t> head = nt::EncodeEndpointHead(frame, data.size());
  // SendAll may need several calls for one frame; without this lock another thread's frame could
  // land in the middle.
  std::lock_guard<std::mutex> guard(sendMutex_);
  return SendAll(socket_, head, data);
}

void EndpointFile::ReadCompletions() {
  std::array<std::uint8_t, nt::kEndpointLengthSize> prefix{};
  std::vector<std::uint8_t> body;
  for (;;) {
    if (!ReceiveAll(socket_, prefix.data(), prefix.size())) break;
    const std::optional<std::size_t> length = nt::EndpointBodyLength(prefix);
    // The stream has no marks to find the next frame by, so a malformed length or body ends the
    // connection.
    if (!length) break;
    body.resize(*length);
    if (!ReceiveAll(socket_, body.data(), body.size())) break;
    // The output is copied once, from the body straight to where the caller wants it.
    std::span<const std::uint8_t> output;
    const std::optional<nt::EndpointFrame> frame = nt::DecodeEndpointBody(body, output);
    if (!frame || frame->kind != nt::EndpointFrameKind::Completion) break;
    if (frame->id == nt::kEndpointRefusalId) {
      std::lock_guard<std::mutex> guard(mutex_);
      // A refusal with a success status is turned into a failure; Open would otherwise return a
      // file whose connection has ended.
      refusal_ = nt::NT_SUCCESS(frame->status) ? nt::STATUS_UNSUCCESSFUL : frame->status;
      break;
    }
    Complete(frame->id, frame->status, frame->information, output.data(), output.size());
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // Set under the same lock as FailAll's sweep: a request is either in the table and failed there,
  // or its Send sees broken_. None is left waiting forever.
  broken_ = true;
  // After our own close, what is left was ended with the handle; otherwise quenby went away, or
  // refused the connection.
  FailAll(closed_ ? nt::STATUS_CANCELLED : refusal_.value_or(nt::STATUS_DEVICE_NOT_CONNECTED));
  completed_.notify_all();  // for RefusalAfterEnd, even with nothing in flight
}

void EndpointFile::Complete(std::uint64_t id, nt::NTSTATUS status, std::uint64_t information,
                            const std::uint8_t* output, std::size_t outputLength) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = inFlight_.find(id);
  if (found == inFlight_.end()) return;
  // Keeps the request alive past the erase; for an overlapped one the table may hold the last
  // reference.
  const std::shared_ptr<Request> request = found->second;
  inFlight_.erase(found);
  // An answer of 100 octets for a room of 64 copies 64. The copy comes before Finish, because the
  // caller may use or free the buffer as soon as the request is done.
  const std::size_t octets = std::min(outputLength, request->outputRoom);
  if (octets != 0) std::memcpy(request->output, output, octets);
  Finish(*request, status, information);
}

void EndpointFile::Finish(Request& request, nt::NTSTATUS status, std::uint64_t information) {
  request.done = true;
  request.status = status;
  request.information = information;
  if (request.overlapped != nullptr) {
    request.overlapped->Internal = StatusWord(status);
    request.overlapped->InternalHigh = static_cast<ULONG_PTR>(information);
    // Runs with mutex_ held, so nothing SetEvent reaches may call back into this file. A thread
    // woken by the event that asks for the outcome waits until the lock is released.
    if (request.overlapped->hEvent != 0) SetEvent(request.overlapped->hEvent);
  }
  completed_.notify_all();
}

void EndpointFile::FailAll(nt::NTSTATUS status) {
  // Finish leaves inFlight_ alone, so the loop may call it while iterating; the table is emptied
  // afterwards.
  for (auto& [id, request] : inFlight_) Finish(*request, status, 0);
  inFlight_.clear();
}

}  // namespace win32
