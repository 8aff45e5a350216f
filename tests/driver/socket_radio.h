// A radio for the driver's tests on a Unix socket of the test's own, for what the emulator never
// does: stay silent, answer with octets that are no HCI packets, answer Reset and nothing more,
// hang up, or fall silent while it runs. It accepts every connection the driver makes and
// treats each command as its behaviour says at that moment; SetBehaviour changes it for what
// comes next, on a connection already open too.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <vector>

#include "stack/core/bt_types.h"
#include "tests/driver/radio_line_server.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_host.h"

namespace driver_test {

class SocketRadio : public RadioLineServer {
 public:
  enum class Behaviour {
    Answering,     // answers every command as a simple controller does
    Silent,        // reads everything and answers nothing
    Garbage,       // answers whatever it reads with text, none of it an HCI packet
    ResetOnly,     // answers Reset and nothing else
    IgnoreOne,     // answers like Answering, but leaves the next command unanswered once
    HangUp,        // closes the connection as soon as the driver writes
  };

  SocketRadio(const std::filesystem::path& socketPath, Behaviour behaviour);
  ~SocketRadio() override;

  void SetBehaviour(Behaviour behaviour);
  // The opcodes of the commands it received, in order, over every connection.
  std::vector<u16> Opcodes();
  // Connections the driver has open to it now.
  int OpenConnections();

 private:
  void LineOpened() override;
  void LineClosed() override;
  // Hangs up or answers with text before any packet is cut, as the behaviour says.
  ChunkUse OnChunk(int fd, const u8* data, std::size_t size) override;
  void OnPacket(int fd, const Packet& packet) override;
  std::vector<Packet> AnswersTo(const Packet& command);

  std::mutex mutex_;  // guards what follows
  Behaviour behaviour_;
  std::vector<u16> opcodes_;
  int openConnections_ = 0;
  FakeHost answersHost_;  // FakeController's standard answers need a host; it never runs
  FakeController answers_{answersHost_};
};

}  // namespace driver_test
