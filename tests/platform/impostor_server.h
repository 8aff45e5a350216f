// A server of another user (65534) on a socket path, in a child process: it answers every
// client's first frame, an open, with success, as an impostor would, and reads on until the
// client goes. Who binds the socket decides who owns it: this process (a socket of ours, in a
// folder of ours, served by a stranger) or the child after it became the other user (a socket
// of the stranger's). The child makes no allocation after the fork.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/nt/io_endpoint_protocol.h"

namespace endpoint_test {

class ImpostorServer {
 public:
  static constexpr uid_t kOtherUser = 65534;
  enum class BoundBy { Us, OtherUser };

  ImpostorServer(const std::string& path, BoundBy boundBy) {
    const std::vector<std::uint8_t> opened =
        nt::EncodeEndpointFrame({.kind = nt::EndpointFrameKind::Completion, .id = 1, .status = nt::STATUS_SUCCESS});
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const auto bind = [&](int socket) {
      return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    };
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int ready[2];
    if (listener < 0 || (boundBy == BoundBy::Us && !bind(listener)) || ::pipe(ready) != 0) {
      if (listener >= 0) ::close(listener);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child keeps only the listener (as standard input) and the ready pipe (as standard
      // output): a copy of one of the test's sockets would keep its connection open.
      ::dup2(ready[1], STDOUT_FILENO);
      ::dup2(listener, STDIN_FILENO);
      ::close_range(STDERR_FILENO + 1, ~0u, 0);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
          ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
          (boundBy == BoundBy::OtherUser && !bind(STDIN_FILENO)) || ::listen(STDIN_FILENO, 4) != 0) {
        ::_exit(1);
      }
      [[maybe_unused]] const ssize_t told = ::write(STDOUT_FILENO, "r", 1);
      ::close(STDOUT_FILENO);
      for (;;) {
        const int client = ::accept(STDIN_FILENO, nullptr, nullptr);
        if (client < 0) continue;
        std::array<std::uint8_t, 256> frame{};
        if (::recv(client, frame.data(), frame.size(), 0) > 0) {
          [[maybe_unused]] const ssize_t sent = ::send(client, opened.data(), opened.size(), MSG_NOSIGNAL);
          while (::recv(client, frame.data(), frame.size(), 0) > 0) {
          }
        }
        ::close(client);
      }
    }
    ::close(ready[1]);
    ::close(listener);
    char byte = 0;
    listening_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~ImpostorServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ImpostorServer(const ImpostorServer&) = delete;
  ImpostorServer& operator=(const ImpostorServer&) = delete;

  bool Listening() const { return listening_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
};

}  // namespace endpoint_test
