/*
 * Judges a socket's place by the owner and mode bits that stat gives, and its peer by the
 * credentials the kernel holds for the connection. Both checks rest on IsTrustedEndpointOwner, so
 * they accept the same users, and both answer with a text in which empty means no objection.
 * Nothing is cached: the environment and the user database are consulted anew when a check needs
 * them.
 */
#include "platform/nt/io_endpoint_trust.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/nt/user_text.h"

namespace nt {

namespace {

constexpr const char kDefaultServiceUser[] = "quenby";

std::optional<uid_t> ServiceUser() {
  const std::string name = ServiceUserName();
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 1024> names{};
  // The strings of `entry` point into `names`, so only the number may leave this function. A
  // failed lookup, even for an entry too large for the buffer, counts as no such user and trusts
  // nobody extra.
  if (::getpwnam_r(name.c_str(), &entry, names.data(), names.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

// Whom the owner must be, for the texts.
std::string TrustedOwners() { return "you, root or the service user " + ServiceUserName(); }

std::string ModeText(mode_t mode) {
  std::array<char, 8> text{};
  // The mask drops the file type bits: a folder's 040775 becomes "0775".
  std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
  return text.data();
}

// Why `what` (a folder or the socket, named as the texts say it) is not trusted; empty when it
// is, or when it is not there.
std::string UntrustedFile(const std::string& path, const std::string& what) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  if (!IsTrustedEndpointOwner(info.st_uid)) {
    return what + " belongs to " + UserText(info.st_uid) + ", not to " + TrustedOwners() +
           ": it is not quenby's; remove it or set QUENBY_IO_SOCKET";
  }
  // Mode 0775 has the group bit 0020 and is refused; 0755 passes.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return what + " may be written by other users (mode " + ModeText(info.st_mode) +
           "), so anyone could have put a socket of their own in quenby's place; "
           "make it writable by its owner alone";
  }
  return {};
}

}  // namespace

std::string ServiceUserName() {
  const char* set = std::getenv("QUENBY_SERVICE_USER");
  return set != nullptr && *set != '\0' ? set : kDefaultServiceUser;
}

bool IsTrustedEndpointOwner(uid_t uid) {
  // Settled first, so the user database is read only for other users.
  if (uid == ::geteuid() || uid == 0) return true;
  const std::optional<uid_t> service = ServiceUser();
  return service && *service == uid;
}

std::string UntrustedEndpointPlace(const std::string& socketPath) {
  // A bare name such as "io" has an empty parent, which stat would fail on and UntrustedFile would
  // pass; "." gets the current folder checked instead.
  const std::filesystem::path parent = std::filesystem::path(socketPath).parent_path();
  // Made whole rather than assigned "." afterwards: GCC 12 at -O3 warns falsely (-Wrestrict) on
  // that assignment.
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  if (std::string problem = UntrustedFile(folder, "the folder " + folder + " of quenby's socket"); !problem.empty()) {
    return problem;
  }
  return UntrustedFile(socketPath, "the socket " + socketPath);
}

std::optional<uid_t> PeerUidOf(int socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

std::string UntrustedEndpointPeer(int socket, const std::string& socketPath) {
  const std::optional<uid_t> peer = PeerUidOf(socket);
  // Unreadable credentials count against the peer.
  if (!peer) return "who serves " + socketPath + " cannot be told, so it is not trusted to be quenby";
  if (IsTrustedEndpointOwner(*peer)) return {};
  return "the process serving " + socketPath + " runs as " + UserText(*peer) + ", not as " + TrustedOwners() +
         ": it is not quenby";
}

}  // namespace nt
