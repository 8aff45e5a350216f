#include "tests/driver/socket_radio.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "stack/hci/hci_constants.h"

namespace driver_test {

namespace {

// What a garbage radio sends: plain text holds no packet indicator (0x01, 0x02, 0x04).
constexpr char kGarbage[] = "this is no HCI packet, only text on the line\r\n";

void SendAll(int fd, const u8* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

}  // namespace

SocketRadio::SocketRadio(const std::filesystem::path& socketPath, Behaviour behaviour)
    : path_(socketPath), behaviour_(behaviour) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = path_.string();
  if (path.size() >= sizeof address.sun_path || ::pipe(wake_) != 0) return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  listener_ = fd;
  thread_ = std::thread([this] { Serve(); });
}

SocketRadio::~SocketRadio() {
  if (thread_.joinable()) {
    const u8 stop = 0;
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
  }
  if (listener_ >= 0) ::close(listener_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void SocketRadio::SetBehaviour(Behaviour behaviour) {
  std::lock_guard<std::mutex> guard(mutex_);
  behaviour_ = behaviour;
}

std::vector<u16> SocketRadio::Opcodes() {
  std::lock_guard<std::mutex> guard(mutex_);
  return opcodes_;
}

int SocketRadio::OpenConnections() {
  std::lock_guard<std::mutex> guard(mutex_);
  return openConnections_;
}

void SocketRadio::Serve() {
  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Client& client : clients) watched.push_back({client.fd, POLLIN, 0});
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents != 0) break;
    if ((watched[1].revents & POLLIN) != 0) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        clients.push_back({fd, {}, 0});
        std::lock_guard<std::mutex> guard(mutex_);
        ++openConnections_;
      }
    }
    // Newly accepted clients are not in `watched` yet; they are looked at next time round.
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      Client& client = clients[i - 2];
      if (Take(client)) continue;
      ::close(client.fd);
      client.fd = -1;
      std::lock_guard<std::mutex> guard(mutex_);
      --openConnections_;
    }
    std::erase_if(clients, [](const Client& client) { return client.fd < 0; });
  }
  for (const Client& client : clients) ::close(client.fd);
}

bool SocketRadio::Take(Client& client) {
  u8 chunk[1024];
  const ssize_t got = ::recv(client.fd, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  Behaviour behaviour;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    behaviour = behaviour_;
  }
  if (behaviour == Behaviour::HangUp) return false;
  if (behaviour == Behaviour::Garbage) {
    SendAll(client.fd, reinterpret_cast<const u8*>(kGarbage), sizeof kGarbage - 1);
    return true;
  }
  client.received.insert(client.received.end(), chunk, chunk + got);
  for (const Packet& packet : CutWrittenPackets(client.received, client.cut, [](u8) {})) {
    if (packet[0] != kIndicatorCommand) continue;
    for (const Packet& answer : AnswersTo(packet)) SendAll(client.fd, answer.data(), answer.size());
  }
  return true;
}

std::vector<Packet> SocketRadio::AnswersTo(const Packet& command) {
  std::lock_guard<std::mutex> guard(mutex_);
  const u16 opcode = OpcodeOf(command);
  opcodes_.push_back(opcode);
  switch (behaviour_) {
    case Behaviour::Answering:
      return answers_.StandardAnswer(command);
    case Behaviour::IgnoreOne:
      behaviour_ = Behaviour::Answering;
      return {};
    case Behaviour::ResetOnly:
      if (opcode == kOpReset) return {FakeController::CommandComplete(kOpReset, {kStatusSuccess})};
      return {};
    default:
      return {};
  }
}

}  // namespace driver_test
