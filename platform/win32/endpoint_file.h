// One open file handle of the Win32 layer: a connection to quenby's I/O endpoint on which a
// device is open. Requests go out as frames, each with an id of its own; a reader thread takes
// the completions as they come, in any order, copies each one's output to where its caller
// asked, and wakes the caller (its OVERLAPPED's event, or a thread waiting in Wait).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "platform/nt/io_endpoint_protocol.h"
#include "platform/nt/nt_status.h"
#include "platform/win32/file_io.h"

namespace win32 {

class EndpointFile {
 public:
  // Connects to the endpoint at `socketPath` and opens the device `name` (an NT-style name the
  // endpoint resolves: "\\.\COM5"). STATUS_OBJECT_NAME_NOT_FOUND when nothing answers there
  // (no socket, nobody listening, something else in its place, a path too long for a socket
  // address); STATUS_ACCESS_DENIED when the socket or its server may not be quenby's
  // (io_endpoint_trust.h); STATUS_TOO_MANY_OPENED_FILES when the endpoint refuses another
  // connection. On failure `problem` says what went wrong in words, naming the socket and the
  // port, or the folder and its owner.
  static nt::NTSTATUS Open(const std::string& socketPath, const std::string& name,
                           std::unique_ptr<EndpointFile>& file, std::string& problem);
  // Closes the handle when Close has not (see Close).
  ~EndpointFile();
  EndpointFile(const EndpointFile&) = delete;
  EndpointFile& operator=(const EndpointFile&) = delete;

  // A request in flight, for the caller to wait on. Its fields are the file's to write, under
  // its lock, until it is done.
  struct Request {
    std::uint64_t id = 0;
    void* output = nullptr;
    std::size_t outputRoom = 0;
    OVERLAPPED* overlapped = nullptr;
    std::thread::id sender{};
    bool done = false;
    nt::NTSTATUS status = nt::STATUS_PENDING;
    std::uint64_t information = 0;
  };

  // Sends `frame` (the id is set here) and returns the request that tracks it. Up to
  // `outputRoom` octets of the output go to `output`; an `overlapped` gets the outcome and its
  // event is set. A broken connection completes the request at once with
  // STATUS_DEVICE_NOT_CONNECTED. A non-empty `data` is the frame's data in place of frame.data,
  // sent from where it lies (a write's octets, not copied); it is not used after Send returns.
  std::shared_ptr<Request> Send(nt::EndpointFrame frame, void* output, std::size_t outputRoom,
                                OVERLAPPED* overlapped, std::span<const std::uint8_t> data = {});
  // Waits for the request to complete.
  void Wait(const Request& request);
  // Waits for an overlapped request of this file to complete.
  void WaitOverlapped(const OVERLAPPED& overlapped);
  // Reads an overlapped request's outcome under the file's lock.
  bool OverlappedDone(const OVERLAPPED& overlapped, nt::NTSTATUS& status, std::uint64_t& information);
  // Sends a cancel for each request in flight that the calling thread sent.
  void CancelFromThisThread();
  // Closes the handle at the endpoint, waiting for it; then ends the connection. Requests still
  // in flight complete with STATUS_CANCELLED.
  void Close();

 private:
  explicit EndpointFile(int socket);
  bool SendFrame(const nt::EndpointFrame& frame, std::span<const std::uint8_t> data = {});
  void ReadCompletions();
  void Complete(std::uint64_t id, nt::NTSTATUS status, std::uint64_t information, const std::uint8_t* output,
                std::size_t outputLength);
  // With mutex_ held: records the outcome, tells its caller.
  void Finish(Request& request, nt::NTSTATUS status, std::uint64_t information);
  void FailAll(nt::NTSTATUS status);

  // Ends the connection and waits for the reader to end: the endpoint's refusal of the
  // connection, when it sent one.
  std::optional<nt::NTSTATUS> RefusalAfterEnd();

  const int socket_;
  std::mutex sendMutex_;  // one frame at a time onto the socket

  std::mutex mutex_;  // guards what follows and the outcome fields of requests and OVERLAPPEDs
  std::condition_variable completed_;
  std::map<std::uint64_t, std::shared_ptr<Request>> inFlight_;
  std::uint64_t nextId_ = 1;
  bool broken_ = false;
  bool closed_ = false;
  std::optional<nt::NTSTATUS> refusal_;  // the endpoint refused the connection

  std::thread reader_;
};

}  // namespace win32
