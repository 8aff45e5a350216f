// A client of quenby's I/O endpoint that sends requests and never reads their completions, as a
// careless or hostile program may: it opens PORT, then sends COUNT device-control requests
// (get time-outs) with ROOM octets of output room each, one frame per send, and never reads
// again. It says on standard output "sent all N" once every frame went out, or "stalled after N"
// once the socket has taken nothing for a second (quenby stopped reading), and then waits to be
// killed.
//
//   endpoint_flood_client SOCKET PORT COUNT ROOM
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/nt/io_endpoint_protocol.h"
#include "platform/nt/serial_requests.h"
#include "platform/nt/socket_path.h"

namespace {

constexpr int kStallMs = 1000;

int Fail(const std::string& what) {
  std::fprintf(stderr, "endpoint_flood_client: %s\n", what.c_str());
  return 1;
}

// Sends all of `frame`; false when the socket took nothing for kStallMs or failed.
bool SendFrame(int socket, const std::vector<std::uint8_t>& frame) {
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = ::send(socket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd writable{.fd = socket, .events = POLLOUT, .revents = 0};
    if (::poll(&writable, 1, kStallMs) != 1) return false;
  }
  return true;
}

bool ReceiveAll(int socket, std::uint8_t* into, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::recv(socket, into + got, length - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The open's completion, the one frame this client reads.
std::optional<nt::EndpointFrame> ReceiveFrame(int socket) {
  std::array<std::uint8_t, nt::kEndpointLengthSize> prefix{};
  if (!ReceiveAll(socket, prefix.data(), prefix.size())) return std::nullopt;
  const std::optional<std::size_t> length = nt::EndpointBodyLength(prefix);
  if (!length) return std::nullopt;
  std::vector<std::uint8_t> body(*length);
  if (!ReceiveAll(socket, body.data(), body.size())) return std::nullopt;
  return nt::DecodeEndpointBody(body);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Fail("usage: endpoint_flood_client SOCKET PORT COUNT ROOM");
  const std::string socketPath = argv[1];
  const std::string port = std::string("\\\\.\\") + argv[2];
  const std::size_t count = std::strtoul(argv[3], nullptr, 10);
  const std::uint32_t room = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
  if (!nt::FitsSocketAddress(socketPath)) return Fail(nt::SocketPathProblem(socketPath));

  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail("cannot connect to " + socketPath + ": " + std::strerror(errno));
  }
  nt::EndpointFrame open{.kind = nt::EndpointFrameKind::Open, .id = 1};
  open.data.assign(port.begin(), port.end());
  if (!SendFrame(socket, nt::EncodeEndpointFrame(open))) return Fail("the open was not sent");
  const std::optional<nt::EndpointFrame> opened = ReceiveFrame(socket);
  if (!opened || opened->status != nt::STATUS_SUCCESS) return Fail(argv[2] + std::string(" did not open"));

  std::size_t sent = 0;
  for (; sent < count; ++sent) {
    const nt::EndpointFrame request{.kind = nt::EndpointFrameKind::DeviceControl, .id = 2 + sent,
                                    .controlCode = nt::IOCTL_SERIAL_GET_TIMEOUTS, .outputLength = room};
    if (!SendFrame(socket, nt::EncodeEndpointFrame(request))) break;
  }
  std::printf("%s %zu\n", sent == count ? "sent all" : "stalled after", sent);
  std::fflush(stdout);
  for (;;) ::pause();
}
