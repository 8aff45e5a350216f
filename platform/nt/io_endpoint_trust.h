// Whom a program trusts with its ports: everything it writes to a port, a PIN typed into a
// terminal say, passes through the process that serves the I/O endpoint. A program therefore
// connects only to a socket that no one but quenby can have put in its place, and only to a
// process that runs as the program's own user, as root, or as the driver's service user.
//
// The place is checked before connecting: the socket's folder and the socket itself must belong
// to one of those users and be writable by their owner alone (the sticky /tmp above the folder
// is not looked at: the folder is what keeps others out). The process is checked after
// connecting, by the credentials the kernel recorded for it, which no one can fake; that check
// alone would do, and the place's check names the fault plainly ("the folder /tmp/quenby-1000
// belongs to user 65534") before a single octet is sent.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace nt {

// The driver's service user: QUENBY_SERVICE_USER when set and not empty, else "quenby".
std::string ServiceUserName();

// True for the calling process's own user, root, and the service user when the system knows it.
bool IsTrustedEndpointOwner(uid_t uid);

// Why the socket at `socketPath` may not be quenby's: its folder or the socket belongs to a user
// not trusted, or may be written by group or others. Empty when neither is so, and when the
// folder or the socket does not exist (connecting fails then, and says so).
std::string UntrustedEndpointPlace(const std::string& socketPath);

// The user of the process at the other end of the connected Unix socket `socket`, as the
// kernel recorded it when it connected; none when it cannot be read.
std::optional<uid_t> PeerUidOf(int socket);

// Why the process at the other end of `socket`, connected to `socketPath`, is not trusted;
// empty when it is.
std::string UntrustedEndpointPeer(int socket, const std::string& socketPath);

}  // namespace nt
