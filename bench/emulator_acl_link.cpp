#include "bench/emulator_acl_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "stack/hci/hci_constants.h"

namespace {

// A wait for a packet longer than this means the emulator lost or never sent what was expected.
constexpr int kReadBoundMilliseconds = 3000;
// Once the sender has seen its last packet completed, the receiver waits only this long for
// more: the emulator has forwarded everything, so what is still missing was dropped.
constexpr int kDrainMilliseconds = 300;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// One packet as read from the socket: its indicator and everything after it (header included).
struct Packet {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> body;
  bool IsEvent(std::uint8_t code) const { return kind == kIndicatorEvent && !body.empty() && body[0] == code; }
  // The opcode a Command Complete or Command Status event answers.
  std::uint16_t AnsweredOpcode() const {
    if (IsEvent(kEvCommandComplete) && body.size() >= 5) return Le16(&body[3]);
    if (IsEvent(kEvCommandStatus) && body.size() >= 6) return Le16(&body[4]);
    return 0;
  }
  // The status of a Command Complete (first return parameter) or Command Status event.
  std::uint8_t CommandResult() const { return IsEvent(kEvCommandComplete) ? body.at(5) : body.at(2); }
};

// Cuts what one socket delivers into whole packets, reading large blocks at a time.
class PacketReader {
 public:
  explicit PacketReader(int fd) : fd_(fd) {}

  // The next packet; false when the socket failed, closed or stayed silent for `bound`
  // milliseconds (Silent() tells which).
  bool Next(Packet& packet, int bound = kReadBoundMilliseconds) {
    for (;;) {
      const std::size_t have = end_ - start_;
      if (have >= 1) {
        const std::uint8_t kind = data_[start_];
        const std::size_t header = kind == kIndicatorEvent ? 2 : kind == kIndicatorAcl ? 4 : 0;
        if (header == 0) return false;  // nothing else comes from a controller here
        if (have >= 1 + header) {
          const std::uint8_t* h = &data_[start_ + 1];
          const std::size_t length = kind == kIndicatorEvent ? h[1] : Le16(h + 2);
          if (have >= 1 + header + length) {
            packet.kind = kind;
            packet.body.assign(h, h + header + length);
            start_ += 1 + header + length;
            return true;
          }
        }
      }
      if (!Fill(bound)) return false;
    }
  }
  bool Silent() const { return silent_; }

  // Reads until a packet satisfies `wanted`, dropping the others (events this program has no
  // use for).
  bool NextWhere(Packet& packet, const std::function<bool(const Packet&)>& wanted) {
    while (Next(packet)) {
      if (wanted(packet)) return true;
    }
    return false;
  }

 private:
  bool Fill(int bound) {
    pollfd wait{fd_, POLLIN, 0};
    silent_ = ::poll(&wait, 1, bound) == 0;
    if (silent_) return false;
    // What is left of a packet moves to the front; the buffer holds the largest packet.
    std::copy(data_.begin() + static_cast<std::ptrdiff_t>(start_), data_.begin() + static_cast<std::ptrdiff_t>(end_),
              data_.begin());
    end_ -= start_;
    start_ = 0;
    const ssize_t got = ::read(fd_, data_.data() + end_, data_.size() - end_);
    if (got <= 0) return false;
    end_ += static_cast<std::size_t>(got);
    return true;
  }

  int fd_;
  std::vector<std::uint8_t> data_ = std::vector<std::uint8_t>(std::size_t{1} << 17);
  std::size_t start_ = 0;  // the next packet's first octet
  std::size_t end_ = 0;    // after the last octet read
  bool silent_ = false;
};

bool WriteAll(int fd, const std::uint8_t* data, std::size_t length) {
  while (length > 0) {
    const ssize_t put = ::write(fd, data, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    length -= static_cast<std::size_t>(put);
  }
  return true;
}

int ConnectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct EmulatorAclLink::Controller {
  explicit Controller(int descriptor) : fd(descriptor), reader(descriptor) {}
  ~Controller() {
    if (fd >= 0) ::close(fd);
  }

  // Sends a command and waits for its Command Complete or Command Status, left in `answer`.
  // Empty on success (status 0), otherwise what failed.
  std::string Command(std::uint16_t opcode, const std::vector<std::uint8_t>& parameters, Packet& answer) {
    std::vector<std::uint8_t> packet = {kIndicatorCommand, static_cast<std::uint8_t>(opcode & 0xFF),
                                        static_cast<std::uint8_t>(opcode >> 8),
                                        static_cast<std::uint8_t>(parameters.size())};
    packet.insert(packet.end(), parameters.begin(), parameters.end());
    char name[8];
    std::snprintf(name, sizeof name, "0x%04X", opcode);
    if (!WriteAll(fd, packet.data(), packet.size())) return Failed(std::string("sending command ") + name);
    if (!reader.NextWhere(answer, [&](const Packet& p) { return p.AnsweredOpcode() == opcode; })) {
      return std::string("no answer to command ") + name;
    }
    if (answer.CommandResult() != 0) {
      return std::string("command ") + name + " failed with status " + std::to_string(answer.CommandResult());
    }
    return {};
  }

  int fd;
  PacketReader reader;
};

EmulatorAclLink::EmulatorAclLink() = default;
EmulatorAclLink::~EmulatorAclLink() = default;

std::string EmulatorAclLink::Open(const std::string& socketPath) {
  sender_ = std::make_unique<Controller>(ConnectTo(socketPath));
  receiver_ = std::make_unique<Controller>(ConnectTo(socketPath));
  if (sender_->fd < 0 || receiver_->fd < 0) return Failed("connecting to " + socketPath);
  Packet answer;
  std::uint8_t senderAddress[6];
  std::uint8_t receiverAddress[6];
  for (auto [side, address] : {std::pair{sender_.get(), senderAddress}, std::pair{receiver_.get(), receiverAddress}}) {
    if (std::string e = side->Command(kOpReset, {}, answer); !e.empty()) return e;
    if (std::string e = side->Command(kOpReadBdAddr, {}, answer); !e.empty()) return e;
    std::copy(&answer.body[6], &answer.body[12], address);
  }
  if (std::string e = sender_->Command(kOpReadBufferSize, {}, answer); !e.empty()) return e;
  packetOctets_ = Le16(&answer.body[6]);
  buffers_ = Le16(&answer.body[9]);
  if (packetOctets_ == 0 || buffers_ == 0) return "the controller reports no ACL buffers";
  if (std::string e = receiver_->Command(kOpWriteScanEnable, {0x02}, answer); !e.empty()) return e;

  // Create_Connection: address, packet types DM1..DH5, page scan repetition mode R1, reserved,
  // no clock offset, role switch allowed.
  std::vector<std::uint8_t> create(receiverAddress, receiverAddress + 6);
  create.insert(create.end(), {0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01});
  if (std::string e = sender_->Command(kOpCreateConnection, create, answer); !e.empty()) return e;
  if (!receiver_->reader.NextWhere(answer, [](const Packet& p) { return p.IsEvent(kEvConnectionRequest); })) {
    return "the second controller was never asked to connect";
  }
  std::vector<std::uint8_t> accept(senderAddress, senderAddress + 6);
  accept.push_back(0x01);  // stay slave
  if (std::string e = receiver_->Command(kOpAcceptConnectionRequest, accept, answer); !e.empty()) return e;
  for (Controller* side : {receiver_.get(), sender_.get()}) {
    if (!side->reader.NextWhere(answer, [](const Packet& p) { return p.IsEvent(kEvConnectionComplete); })) {
      return "no Connection Complete";
    }
    if (answer.body.at(2) != 0) return "the connection failed with status " + std::to_string(answer.body[2]);
    if (side == sender_.get()) senderHandle_ = Le16(&answer.body[3]) & 0x0FFF;
  }
  return {};
}

std::string EmulatorAclLink::Stream(std::size_t octets, double& seconds, std::size_t& lost) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> allCompleted{false};
  Clock::time_point lastOctet;
  std::size_t received = 0;
  bool receiverFailed = false;
  std::thread receiver([&] {
    constexpr int kPoll = 50;
    Packet packet;
    int silence = 0;
    while (received < octets) {
      if (receiver_->reader.Next(packet, kPoll)) {
        silence = 0;
        if (packet.kind == kIndicatorAcl) {
          received += Le16(&packet.body[2]);
          lastOctet = Clock::now();
        }
        continue;
      }
      silence += kPoll;
      if (!receiver_->reader.Silent() || silence >= kReadBoundMilliseconds) {
        receiverFailed = true;
        return;
      }
      if (allCompleted && silence >= kDrainMilliseconds) return;
    }
  });

  // Each packet: indicator, handle with "first packet of a message" (packet boundary 10), length.
  std::vector<std::uint8_t> packet(5 + packetOctets_);
  for (std::size_t i = 5; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint16_t handleAndFlags = senderHandle_ | 0x2000;
  packet[0] = kIndicatorAcl;
  packet[1] = static_cast<std::uint8_t>(handleAndFlags & 0xFF);
  packet[2] = static_cast<std::uint8_t>(handleAndFlags >> 8);

  std::string error;
  std::size_t sent = 0;
  std::size_t freeBuffers = buffers_;
  const Clock::time_point start = Clock::now();
  while (error.empty()) {
    while (freeBuffers > 0 && sent < octets) {
      const std::size_t length = std::min<std::size_t>(packetOctets_, octets - sent);
      packet[3] = static_cast<std::uint8_t>(length & 0xFF);
      packet[4] = static_cast<std::uint8_t>(length >> 8);
      if (!WriteAll(sender_->fd, packet.data(), 5 + length)) {
        error = Failed("writing ACL data");
        break;
      }
      sent += length;
      --freeBuffers;
    }
    if (sent == octets && freeBuffers == buffers_) break;
    Packet done;
    if (error.empty() &&
        !sender_->reader.NextWhere(done, [](const Packet& p) { return p.IsEvent(kEvNumberOfCompletedPackets); })) {
      error = "no Number Of Completed Packets after " + std::to_string(sent) + " octets";
    }
    for (std::size_t i = 0; error.empty() && i < done.body.at(2); ++i) {
      if ((Le16(&done.body.at(3 + 4 * i)) & 0x0FFF) == senderHandle_) freeBuffers += Le16(&done.body.at(5 + 4 * i));
    }
  }
  const Clock::time_point lastCompleted = Clock::now();
  allCompleted = true;
  receiver.join();
  if (!error.empty()) return error;
  if (receiverFailed) return "the receiver got " + std::to_string(received) + " of " + std::to_string(octets) + " octets";
  seconds = std::chrono::duration<double>(std::max(lastOctet, lastCompleted) - start).count();
  lost = octets - received;
  return {};
}
