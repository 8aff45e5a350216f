/*
 * Gives a test the far end of a serial port as a pty master, a Unix socket or a loopback TCP
 * connection, all behind one interface. A constructor that fails does not throw; it leaves a
 * descriptor at -1 or the path empty, and Connected then returns false. The order of use is
 * MakePeer, opening the port on Endpoint, Connected, then reading and writing. The shared read and
 * write code works on fd_, which a pty has from the start and a socket peer only once it has
 * accepted.
 */
#include "tests/platform/serial_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace testpeer {

namespace {

class PtyPeer final : public SerialPeer {
 public:
  // openpty yields the master, kept in fd_ for the test's octets, and the slave, whose device name
  // becomes the endpoint the port opens. If either call fails, path_ stays empty.
  PtyPeer() {
    if (::openpty(&fd_, &slave_, nullptr, nullptr, nullptr) == 0) {
      char name[128] = {};
      if (::ttyname_r(slave_, name, sizeof name) == 0) path_ = name;
    }
  }
  // The test keeps the slave open too, so the line stays up between the port's close and reopen.
  ~PtyPeer() override {
    if (slave_ >= 0) ::close(slave_);
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Endpoint() const override { return path_; }
  // A pty has nothing to accept, so this only reports whether the constructor succeeded.
  bool Connected() override { return fd_ >= 0 && !path_.empty(); }

 private:
  int slave_ = -1;
  std::string path_;
};

// A listening socket; the port connects, the peer accepts.
class ListeningPeer : public SerialPeer {
 public:
  // Makes Write use send() instead of write().
  ListeningPeer() { socket_ = true; }
  ~ListeningPeer() override {
    if (fd_ >= 0) ::close(fd_);
    if (listener_ >= 0) ::close(listener_);
  }
  bool Connected() override {
    if (fd_ >= 0) ::close(fd_);
    pollfd p{listener_, POLLIN, 0};
    // accept() alone could block for good if the port never connected, so the wait is bounded at 5
    // seconds. poll() ignores a descriptor of -1, so a peer whose listener failed ends here with
    // false as well.
    if (::poll(&p, 1, 5000) != 1) return false;
    fd_ = ::accept(listener_, nullptr, nullptr);
    return fd_ >= 0;
  }

 protected:
  int listener_ = -1;
};

class UnixPeer final : public ListeningPeer {
 public:
  UnixPeer() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's. A fresh directory also means that the socket's path does not exist yet, which bind
    // requires.
    char dir[] = "/tmp/quenby-port-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    path_ = dir_ + "/port";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one octet less than the field holds; with the address zeroed beforehand, the
    // path stays terminated.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
      ::close(listener_);
      listener_ = -1;
    }
  }
  // The socket file goes first, since rmdir removes only an empty directory. The base class closes
  // the descriptors afterwards.
  ~UnixPeer() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Endpoint() const override { return "unix:" + path_; }

 private:
  std::string dir_, path_;
};

class TcpPeer final : public ListeningPeer {
 public:
  TcpPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port number stays 0, so bind lets the kernel pick a free one and getsockname reads it
    // back for Endpoint. Test runs side by side therefore do not compete for a fixed port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  std::string Endpoint() const override { return "tcp:127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
};

}  // namespace

bool SerialPeer::Write(const std::vector<std::uint8_t>& octets) {
  // A call may take only part of the data. If 4 of 10 octets are accepted, the next round offers
  // the remaining 6 from offset 4.
  std::size_t done = 0;
  while (done < octets.size()) {
    // send() on sockets, so that a port that has gone away raises no SIGPIPE.
    const ssize_t n = socket_ ? ::send(fd_, octets.data() + done, octets.size() - done, MSG_NOSIGNAL)
                              : ::write(fd_, octets.data() + done, octets.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<std::uint8_t> SerialPeer::Read(std::size_t count, std::chrono::milliseconds bound) {
  std::vector<std::uint8_t> octets;
  // The deadline is fixed once, so octets that trickle in do not extend the wait; each poll gets
  // only what is left.
  const auto end = std::chrono::steady_clock::now() + bound;
  while (octets.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    std::uint8_t chunk[512];
    // Asks for no more than is still missing, so later octets stay queued for the next call: a
    // count of 600 is read as at most 512, then at least 88 more.
    const ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, count - octets.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    octets.insert(octets.end(), chunk, chunk + n);
  }
  return octets;
}

bool SerialPeer::ReadUntil(const std::vector<std::uint8_t>& sequence, std::chrono::milliseconds bound) {
  std::vector<std::uint8_t> seen;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::search(seen.begin(), seen.end(), sequence.begin(), sequence.end()) == seen.end()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // One octet at a time, so nothing beyond the sequence is consumed. The search covers all
    // octets seen, so {1, 2} is found in {1, 1, 2} despite the false start.
    const std::vector<std::uint8_t> octet = Read(1, left);
    if (octet.empty()) return false;
    seen.push_back(octet[0]);
  }
  return true;
}

std::unique_ptr<SerialPeer> MakePeer(Kind kind) {
  switch (kind) {
    case Kind::Pty:
      return std::make_unique<PtyPeer>();
    case Kind::UnixSocket:
      return std::make_unique<UnixPeer>();
    case Kind::Tcp:
      return std::make_unique<TcpPeer>();
  }
  // Reached only for a value outside the enumeration; without a default label the compiler can
  // warn when a new Kind is not handled.
  return nullptr;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Pty:
      return "Pty";
    case Kind::UnixSocket:
      return "UnixSocket";
    case Kind::Tcp:
      return "Tcp";
  }
  return "?";
}

}  // namespace testpeer
