/*
 * Checks a path against the length limit of a Unix socket address and words the failure, either as
 * an error code or as a full sentence.
 */
#include "platform/nt/socket_path.h"

namespace nt {

namespace {

class SocketPathCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "socket path"; }
  std::string message(int) const override {
    return "the socket path is longer than the " + std::to_string(kMaxSocketPathLength) +
           " octets a Unix socket address holds";
  }
};

// A std::error_code refers to its category by address, and categories compare by address, so a
// single object serves every code.
const SocketPathCategory& Category() {
  static const SocketPathCategory category;
  return category;
}

}  // namespace

bool FitsSocketAddress(const std::string& path) { return !path.empty() && path.size() <= kMaxSocketPathLength; }

// The value is 1 because an error code of 0 reads as no error.
std::error_code SocketPathTooLong() { return {1, Category()}; }

std::string SocketPathProblem(const std::string& path) {
  if (path.empty()) return "the socket path is empty";
  if (path.size() <= kMaxSocketPathLength) return {};
  return "the socket path " + path + " is " + std::to_string(path.size()) + " octets long; a Unix socket address holds at most " +
         std::to_string(kMaxSocketPathLength);
}

}  // namespace nt
