/*
 * Plays the controller at the far end of the driver's line, misbehaving on request. On the serving
 * thread OnChunk may hang up or reply with text; otherwise whole packets reach OnPacket, and
 * AnswersTo logs each command and picks the replies. Tests change the behaviour and read the log
 * meanwhile, so one mutex guards that state.
 */
#include "tests/driver/socket_radio.h"

#include "stack/hci/hci_constants.h"

namespace driver_test {

namespace {

// What a garbage radio sends: plain text holds no packet indicator (0x01, 0x02, 0x04).
constexpr char kGarbage[] = "this is no HCI packet, only text on the line\r\n";

}  // namespace

SocketRadio::SocketRadio(const std::filesystem::path& socketPath, Behaviour behaviour)
    : RadioLineServer(socketPath), behaviour_(behaviour) {
  Start();
}

SocketRadio::~SocketRadio() { Stop(); }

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

void SocketRadio::LineOpened() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++openConnections_;
}

void SocketRadio::LineClosed() {
  std::lock_guard<std::mutex> guard(mutex_);
  --openConnections_;
}

RadioLineServer::ChunkUse SocketRadio::OnChunk(int fd, const u8*, std::size_t) {
  Behaviour behaviour;
  {
    // Held only for the copy, so sending the text below doesn't block a test calling SetBehaviour
    // or Opcodes.
    std::lock_guard<std::mutex> guard(mutex_);
    behaviour = behaviour_;
  }
  if (behaviour == Behaviour::HangUp) return ChunkUse::HangUp;
  if (behaviour == Behaviour::Garbage) {
    // The - 1 leaves out the string's terminating NUL.
    SendAll(fd, reinterpret_cast<const u8*>(kGarbage), sizeof kGarbage - 1);
    return ChunkUse::Consumed;
  }
  return ChunkUse::Cut;
}

void SocketRadio::OnPacket(int fd, const Packet& packet) {
  if (packet[0] != kIndicatorCommand) return;
  for (const Packet& answer : AnswersTo(packet)) SendAll(fd, answer);
}

std::vector<Packet> SocketRadio::AnswersTo(const Packet& command) {
  std::lock_guard<std::mutex> guard(mutex_);
  const u16 opcode = OpcodeOf(command);
  // Logged before the behaviour is consulted, so unanswered commands appear in Opcodes() too.
  opcodes_.push_back(opcode);
  switch (behaviour_) {
    case Behaviour::Answering:
      return answers_.StandardAnswer(command);
    case Behaviour::IgnoreOne:
      // Reverts under the same lock, so of two commands in a row the first gets nothing and the
      // second a standard answer.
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
