// The I/O endpoint: the Unix socket through which programs in other processes open the
// devices of this process and send them requests (the frames are in io_endpoint_protocol.h).
//
// One connection is one handle. The open, the close and the dispatch of requests whose routine
// may wait (a port that connects before its open succeeds, a close that waits for the
// disconnection, a control request that waits for the peer's acknowledgement) run on a worker
// thread of the connection, in the order the frames came; the thread that accepts connections
// and reads frames never waits on a driver, and a slow handle holds up no other. Reads and
// writes, whose routines never wait (they complete or queue), are dispatched at once on the
// thread that read their frame, unless the worker still has requests of the handle to dispatch,
// so that the order of the frames is kept. Completions come back on whatever thread completes
// the request and are written to the connection one after another.
//
// The endpoint runs on a thread of its own, or on a given event loop (the dispatcher's, in the
// driver host): then a read that finds its data waiting and its completion take no hand-over
// between threads at all. A cancel frame cancels its request at once. A connection that
// drops, or breaks the protocol, has its outstanding requests cancelled and its handle cleaned
// up and closed.
//
// What one connection holds is bounded too: at most 64 requests (at the driver, or answered and
// not yet written to the client) and 4 MiB of completions waiting to be written; a client that
// does not read its completions has no further frame read until it does.
//
// Every connection costs a thread, so their number is bounded: per user (the peer's uid, which
// the kernel vouches for) and in all. A connection beyond either bound is answered with a
// refusal (a completion with the refusal id and STATUS_TOO_MANY_OPENED_FILES) and closed at
// once; the refusal is reported once, not again until that user (or everyone) is below the
// bound once more.
//
// The socket's folder is made the owner's alone (0700) and the socket itself 0600: whoever can
// connect can reach every port. A socket left behind by an earlier run that no longer answers
// is removed at start; a symbolic link, a folder or a file of someone else, or a live server
// in its place, makes Start fail, as does a path longer than a socket address holds.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

namespace nt {

class IoManager;

// How many connections the endpoint serves at once.
struct IoEndpointLimits {
  std::size_t connectionsPerUser = 32;
  std::size_t connections = 128;
};

class IoEndpointServer {
 public:
  // Told of what the endpoint refuses, one line each, on the endpoint's thread.
  using Report = std::function<void(const std::string& line)>;

  // Without `loop`, the endpoint runs its own thread. With one, it runs on that loop, which must
  // be running from Start until Stop has returned, and Stop must not be called on its thread.
  IoEndpointServer(IoManager& io, std::string socketPath, asio::io_context* loop = nullptr,
                   IoEndpointLimits limits = {});
  // Stops the endpoint (see Stop).
  ~IoEndpointServer();
  IoEndpointServer(const IoEndpointServer&) = delete;
  IoEndpointServer& operator=(const IoEndpointServer&) = delete;

  // Prepares the folder and the socket, listens and starts accepting. A path that does not fit a
  // socket address gives SocketPathTooLong() (socket_path.h) before anything is made.
  std::error_code Start();
  // Why the last Start failed, in words that name the path and the cause, for the program's
  // report ("another quenby already serves /run/user/1000/quenby/io"); empty after a success.
  const std::string& StartProblem() const { return startProblem_; }
  // Stops accepting, drops every connection and waits until each handle is closed (a close may
  // wait for its driver) and the threads have ended. The socket file is removed.
  void Stop();

  const std::string& SocketPath() const { return socketPath_; }
  // Where refusals are reported; set before Start. Without one they go unreported.
  void SetReport(Report report) { report_ = std::move(report); }

 private:
  class Connection;
  void Accept();
  void ReapEndedConnections();  // on the endpoint's thread
  // On the endpoint's thread: whether a new connection of `peer` is served; when it is not and
  // this is the first refusal of its kind since the last admission, `report` says why.
  bool Admits(uid_t peer, std::string& report);

  IoManager& io_;
  const std::string socketPath_;
  std::unique_ptr<asio::io_context> ownLoop_;  // null when running on a given loop
  asio::io_context& context_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::local::stream_protocol::acceptor acceptor_{context_};
  std::thread thread_;  // the own loop's
  bool running_ = false;
  std::string startProblem_;
  std::mutex mutex_;  // guards connections_
  std::vector<std::shared_ptr<Connection>> connections_;
  const IoEndpointLimits limits_;
  Report report_;
  // Endpoint's thread only: who has been refused and not admitted since, to report once.
  std::set<uid_t> refusedUsers_;
  bool refusingAll_ = false;
};

}  // namespace nt
