// A radio for the driver's tests on a Unix socket of the test's own, with one remote device
// behind it that offers a serial port on RFCOMM channel 1: it pages (Create Connection), takes
// an L2CAP channel on PSM 3, opens the multiplexer and the data link, and sends its modem status,
// so that a client port of the driver connects to it. Everything the driver sends to take the
// connection down is written into a log, in the order it came, and so is the line's end, which
// tells when the driver released its radio.
//
// A peer that answers lets every step of the close end at once (the controller reports the link
// gone with Disconnection Complete). One that falls silent once its data link is closed answers
// nothing more on the air: not the DISC of the multiplexer, not the L2CAP Disconnection Request,
// and the controller takes HCI Disconnect but never reports the link gone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "stack/core/bt_types.h"
#include "tests/driver/radio_line_server.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_host.h"

namespace driver_test {

class PeerRadio : public RadioLineServer {
 public:
  enum class Peer {
    Answering,
    SilentAfterDataLinkClosed,
  };
  // The remote device (00-AA-01-00-00-99 as displayed).
  static constexpr BD_ADDR kAddress{{0x99, 0x00, 0x00, 0x01, 0xAA, 0x00}};

  PeerRadio(const std::filesystem::path& socketPath, Peer peer);
  ~PeerRadio() override;

  // What the driver sent towards the peer to end the connection, one entry each ("RFCOMM DISC
  // 2", "L2CAP Disconnection Request", "HCI Disconnect reason 0x13"), and "line closed" when
  // the driver let go of the radio's line.
  std::vector<std::string> Log();

 private:
  void LineClosed() override;
  void OnPacket(int fd, const Packet& packet) override;
  void AnswerCommand(int fd, const Packet& command);
  void AnswerSignalling(int fd, const u8* command, std::size_t length);
  void AnswerRfcomm(int fd, const u8* frame, std::size_t length);
  // One L2CAP frame from the peer on `channel`, as one ACL packet.
  void SendL2cap(int fd, u16 channel, const Packet& payload);
  void SendRfcomm(int fd, u8 dlci, bool cr, u8 type, const Packet& information);
  void Record(const std::string& entry);
  bool Silent();

  const Peer peer_;
  // The stack's channel id for the peer's channel; the peer's own is fixed.
  u16 stackChannel_ = 0;
  bool dataLinkClosed_ = false;
  std::mutex mutex_;  // guards the log
  std::vector<std::string> log_;
  FakeHost answersHost_;  // FakeController's standard answers need a host; it never runs
  FakeController answers_{answersHost_};
};

}  // namespace driver_test
