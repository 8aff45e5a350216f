/*
 * Splits an endpoint name into its kind and parts, opens what it names and wraps the result as a
 * ByteStream. OpenEndpoint parses first, then picks one opener by kind. Each opener builds its
 * Asio object as a local and moves it into a StreamOf only after the last step has succeeded, so a
 * failure returns null with `error` set and the local's destructor closes whatever was open.
 */
#include "platform/nt/endpoint.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/serial_port.hpp>

#include "platform/nt/socket_path.h"

namespace nt {

namespace {

constexpr const char kUnixPrefix[] = "unix:";
constexpr const char kTcpPrefix[] = "tcp:";

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::unique_ptr<ByteStream> OpenDevice(asio::io_context& io, const std::string& path,
                                       const SerialLineSettings& settings, std::error_code& error) {
  asio::serial_port port(io);
  port.open(path, error);
  if (error) return nullptr;
  error = PrepareSerialLine(port, settings);
  if (error) return nullptr;
  return std::make_unique<StreamOf<asio::serial_port>>(std::move(port));
}

std::unique_ptr<ByteStream> OpenUnix(asio::io_context& io, const std::string& path, std::error_code& error) {
  using Protocol = asio::local::stream_protocol;
  // Checked before the endpoint is made: Asio throws on a path that does not fit.
  if (!FitsSocketAddress(path)) {
    error = SocketPathTooLong();
    return nullptr;
  }
  Protocol::socket socket(io);
  socket.connect(Protocol::endpoint(path), error);
  if (error) return nullptr;
  return std::make_unique<StreamOf<Protocol::socket>>(std::move(socket));
}

std::unique_ptr<ByteStream> OpenTcp(asio::io_context& io, const std::string& host, const std::string& port,
                                    std::error_code& error) {
  using asio::ip::tcp;
  tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(host, port, error);
  if (error) return nullptr;
  tcp::socket socket(io);
  // A host may resolve to several addresses; they are tried in turn until one connects, and
  // `error` is set only if none does.
  asio::connect(socket, endpoints, error);
  if (error) return nullptr;
  // Small HCI packets go out at once rather than waiting to be joined.
  socket.set_option(tcp::no_delay(true), error);
  if (error) return nullptr;
  return std::make_unique<StreamOf<tcp::socket>>(std::move(socket));
}

}  // namespace

EndpointName ParseEndpoint(const std::string& name) {
  EndpointName parsed;
  if (StartsWith(name, kUnixPrefix)) {
    // sizeof counts the terminating null, hence the - 1: 6 - 1 skips the five characters of
    // "unix:".
    parsed.path = name.substr(sizeof kUnixPrefix - 1);
    if (!parsed.path.empty()) parsed.kind = EndpointKind::UnixSocket;
  } else if (StartsWith(name, kTcpPrefix)) {
    // The port follows the last colon, so that a bracketed IPv6 host may contain colons.
    const std::string rest = name.substr(sizeof kTcpPrefix - 1);
    const std::size_t colon = rest.rfind(':');
    // Host and port must both be non-empty, or the kind stays Invalid: "tcp::4000" has its colon
    // at 0, and "tcp:host:" has nothing after it.
    if (colon != std::string::npos && colon > 0 && colon + 1 < rest.size()) {
      parsed.host = rest.substr(0, colon);
      parsed.port = rest.substr(colon + 1);
      // For "tcp:[::1]:4000" the last colon is at 5, so the host is "[::1]", stripped here to
      // "::1". A bare "[]" keeps its brackets.
      if (parsed.host.size() > 2 && parsed.host.front() == '[' && parsed.host.back() == ']') {
        parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
      }
      parsed.kind = EndpointKind::Tcp;
    }
  } else if (!name.empty()) {
    // Whatever has neither prefix counts as a device path, so a mistyped prefix shows up as a
    // failure to open, not as Invalid.
    parsed.path = name;
    parsed.kind = EndpointKind::Device;
  }
  return parsed;
}

int SystemErrorNumber(const std::error_code& error) {
  const std::error_category& category = error.category();
  // Other categories, such as Asio's for end of file, number their errors separately, and their
  // values would be misread as errno.
  if (category == asio::error::get_system_category() || category == std::system_category() ||
      category == std::generic_category()) {
    return error.value();
  }
  return 0;
}

std::unique_ptr<ByteStream> OpenEndpoint(asio::io_context& io, const std::string& name,
                                         const SerialLineSettings& settings, std::error_code& error) {
  error.clear();
  const EndpointName parsed = ParseEndpoint(name);
  switch (parsed.kind) {
    case EndpointKind::Device:
      return OpenDevice(io, parsed.path, settings, error);
    case EndpointKind::UnixSocket:
      return OpenUnix(io, parsed.path, error);
    case EndpointKind::Tcp:
      return OpenTcp(io, parsed.host, parsed.port, error);
    case EndpointKind::Invalid:
      break;
  }
  error = std::make_error_code(std::errc::invalid_argument);
  return nullptr;
}

}  // namespace nt
