/*
 * Listens on a Unix stream socket and serves its connections from one background thread. Start
 * launches that thread, and Stop ends it through a pipe polled beside the listener and the open
 * lines. Each received chunk goes first to OnChunk, which may consume it, hang up, or leave it to
 * be cut into packets for OnPacket.
 */
#include "tests/driver/radio_line_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace driver_test {

RadioLineServer::RadioLineServer(std::filesystem::path socketPath) : path_(std::move(socketPath)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = path_.string();
  // The path must leave room for its terminating zero: in a 108-byte sun_path, at most 107
  // characters fit.
  if (path.size() >= sizeof address.sun_path || ::pipe(wake_) != 0) return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  listener_ = fd;
}

RadioLineServer::~RadioLineServer() {
  // The thread polls the descriptors closed below, so it must have ended first.
  Stop();
  if (listener_ >= 0) ::close(listener_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void RadioLineServer::Start() {
  if (listener_ >= 0 && !thread_.joinable()) thread_ = std::thread([this] { Serve(); });
}

void RadioLineServer::Stop() {
  if (!thread_.joinable()) return;
  const u8 stop = 0;
  (void)!::write(wake_[1], &stop, 1);
  thread_.join();
}

// A send may take only part: if 3 of 10 bytes go, the loop resumes at the fourth with 7 left. On
// failure the rest is dropped; MSG_NOSIGNAL keeps a departed peer from raising SIGPIPE.
void RadioLineServer::SendAll(int fd, const u8* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

void RadioLineServer::Serve() {
  std::vector<Line> lines;
  for (;;) {
    std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Line& line : lines) watched.push_back({line.fd, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents != 0) break;
    if ((watched[1].revents & POLLIN) != 0) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        lines.push_back({fd, {}, 0});
        LineOpened();
      }
    }
    // Newly accepted lines are not in `watched` yet; they are looked at next time round.
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      // The pipe and listener come first, so watched[2] belongs to lines[0].
      Line& line = lines[i - 2];
      if (Take(line)) continue;
      ::close(line.fd);
      line.fd = -1;
      LineClosed();
    }
    // Closed lines are erased only after the scan, as erasing earlier would shift the indexes it
    // relies on.
    std::erase_if(lines, [](const Line& line) { return line.fd < 0; });
  }
  for (const Line& line : lines) ::close(line.fd);
}

bool RadioLineServer::Take(Line& line) {
  u8 chunk[1024];
  const ssize_t got = ::recv(line.fd, chunk, sizeof chunk, 0);
  // Zero means the peer closed its end; Serve then closes the line, as it does after an error.
  if (got <= 0) return false;
  switch (OnChunk(line.fd, chunk, static_cast<std::size_t>(got))) {
    case ChunkUse::HangUp:
      return false;
    case ChunkUse::Consumed:
      return true;
    case ChunkUse::Cut:
      break;
  }
  line.received.insert(line.received.end(), chunk, chunk + got);
  for (const Packet& packet : CutWrittenPackets(line.received, line.cut, [](u8) {})) OnPacket(line.fd, packet);
  return true;
}

}  // namespace driver_test
