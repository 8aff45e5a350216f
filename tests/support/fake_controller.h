// A byte-exact fake controller on top of FakeHost: it reads the packets the stack writes to the
// serial line, checks them against a script (or answers them like a simple controller), and
// sends event octets back.
#pragma once

#include <deque>
#include <functional>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_host.h"

using Packet = std::vector<u8>;

class FakeController {
 public:
  explicit FakeController(FakeHost& host) : host_(host) {}

  // ---- packet builders (each with its indicator octet) ----
  static Packet Command(u16 opcode, const Packet& parameters);
  static Packet Event(u8 code, const Packet& parameters);
  static Packet CommandComplete(u16 opcode, const Packet& returnParameters, u8 numPackets = 1);
  static Packet CommandStatus(u16 opcode, u8 status, u8 numPackets = 1);
  static Packet Acl(u16 handleAndFlags, const Packet& data);

  // Completes the stack's outstanding writes and returns every packet it wrote since the last
  // call, whole (a packet cut into several writes is joined).
  std::vector<Packet> TakePackets();
  // The opcodes of the commands among TakePackets().
  std::vector<u16> TakeOpcodes();
  // Feeds octets to the stack (at most `chunk` per read; 0: as much as each read asks for).
  void Send(const Packet& octets, std::size_t chunk = 0) { host_.Deliver(octets, chunk); }

  // ---- scripted exchange ----
  // The stack must write exactly `packet` next; the controller then sends `answers`.
  void Expect(const Packet& packet, const std::vector<Packet>& answers = {});
  // Runs the script until it is used up and the stack writes nothing more.
  ::testing::AssertionResult RunScript();

  // ---- a simple controller ----
  // Answers each command as a plain controller would: Command Status for commands whose result
  // comes later, Command Complete with status 0 and plausible return parameters for the rest.
  std::vector<Packet> StandardAnswer(const Packet& command) const;
  // Answers every command with `responder` (StandardAnswer by default) until the stack is quiet.
  // Returns the opcodes it saw, in order.
  using Responder = std::function<std::vector<Packet>(const Packet& command)>;
  std::vector<u16> Serve(Responder responder = nullptr, int maxRounds = 200);

  // What the simple controller reports about itself.
  BD_ADDR address{{0x42, 0x00, 0x00, 0x01, 0xAA, 0x00}};
  u16 aclLength = 192;
  u16 aclCount = 4;
  u8 features[8] = {0xA4, 0x08, 0x00, 0xC0, 0x18, 0x1E, 0x79, 0x83};
  const char* revision = "Revision 1.8";

 private:
  FakeHost& host_;
  std::size_t consumed_ = 0;
  struct Step {
    Packet expected;
    std::vector<Packet> answers;
  };
  std::deque<Step> script_;
};

u16 OpcodeOf(const Packet& command);

// Cuts the whole packets (commands and ACL data) a stack wrote out of `octets`, from `at` on,
// and moves `at` past them; a packet not yet complete stays for a later call. An octet that
// starts no packet is skipped and handed to `noise`.
std::vector<Packet> CutWrittenPackets(const std::vector<u8>& octets, std::size_t& at,
                                      const std::function<void(u8)>& noise);

// A header followed by a body, built at its final size. (Growing a short vector with insert
// makes GCC 12 at -O3 report a false array-bounds warning inside the standard library.)
Packet Joined(std::initializer_list<u8> header, const Packet& body);
