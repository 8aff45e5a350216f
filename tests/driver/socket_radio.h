// A radio for the driver's tests on a Unix socket of the test's own, for what the emulator never
// does: stay silent, answer with octets that are no HCI packets, answer Reset and nothing more,
// hang up, or fall silent while it runs. It accepts every connection the driver makes and
// treats each command as its behaviour says at that moment; SetBehaviour changes it for what
// comes next, on a connection already open too.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stack/core/bt_types.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_host.h"

namespace driver_test {

class SocketRadio {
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
  ~SocketRadio();
  SocketRadio(const SocketRadio&) = delete;
  SocketRadio& operator=(const SocketRadio&) = delete;

  // The lower port endpoint that reaches it ("unix:/...").
  std::string Endpoint() const { return "unix:" + path_.string(); }
  bool Listening() const { return listener_ >= 0; }
  void SetBehaviour(Behaviour behaviour);
  // The opcodes of the commands it received, in order, over every connection.
  std::vector<u16> Opcodes();
  // Connections the driver has open to it now.
  int OpenConnections();

 private:
  struct Client {
    int fd;
    std::vector<u8> received;
    std::size_t cut = 0;  // octets of `received` already cut into packets
  };

  void Serve();
  // Reads what the client sent and answers it; false when the client is gone.
  bool Take(Client& client);
  std::vector<Packet> AnswersTo(const Packet& command);

  std::filesystem::path path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;  // guards what follows
  Behaviour behaviour_;
  std::vector<u16> opcodes_;
  int openConnections_ = 0;
  FakeHost answersHost_;  // FakeController's standard answers need a host; it never runs
  FakeController answers_{answersHost_};
  std::thread thread_;
};

}  // namespace driver_test
