// The one limit every Unix socket path meets: the address a socket is bound or connected to
// holds the path in a fixed array, with room for its terminating zero. A longer path cannot be
// used at all, and Asio's endpoint throws on one; every path is checked here first.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <string>
#include <system_error>

namespace nt {

// The longest path, in octets, a Unix socket address holds (107 on Linux).
inline constexpr std::size_t kMaxSocketPathLength = sizeof(sockaddr_un{}.sun_path) - 1;

// True when `path` fits a socket address (and is not empty).
bool FitsSocketAddress(const std::string& path);

// The error a path that does not fit gives; its message names the limit, so that a caller that
// prints "<path>: <message>" tells the whole story.
std::error_code SocketPathTooLong();

// Why `path` cannot be a socket's address, naming the path, its length and the limit; empty
// when it fits.
std::string SocketPathProblem(const std::string& path);

}  // namespace nt
