// Opens the endpoint that stands for the lower serial port, named by one string:
//   "/dev/ttyS0", "/dev/pts/3"  a tty or pty device (line prepared as in serial_line.h)
//   "unix:/tmp/bt-server-bredr" a Unix stream socket
//   "tcp:host:port"             a TCP connection
#pragma once

#include <asio/io_context.hpp>

#include <memory>
#include <string>
#include <system_error>

#include "platform/nt/byte_stream.h"
#include "platform/nt/serial_line.h"

namespace nt {

enum class EndpointKind { Device, UnixSocket, Tcp, Invalid };

struct EndpointName {
  EndpointKind kind = EndpointKind::Invalid;
  std::string path;  // device or socket path
  std::string host;  // TCP
  std::string port;  // TCP
};

EndpointName ParseEndpoint(const std::string& name);

// The errno value behind an endpoint's error, 0 when it is no system error. Asio reports system
// errors in a category of its own, which compares equal to no std::errc condition.
int SystemErrorNumber(const std::error_code& error);

// Opens (connects) the endpoint synchronously. Null with `error` set on failure; a unix: path
// longer than a socket address holds fails with SocketPathTooLong() (socket_path.h), whose
// message names the limit.
std::unique_ptr<ByteStream> OpenEndpoint(asio::io_context& io, const std::string& name,
                                         const SerialLineSettings& settings, std::error_code& error);

}  // namespace nt
