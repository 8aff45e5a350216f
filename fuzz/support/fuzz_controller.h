// A controller for fuzz targets that need a stack with a link: it answers the stack's commands
// as a plain controller would (links made and taken down, security steps as the target wants
// them), reports every ACL packet the stack writes as completed, and checks what a real
// controller would refuse. No test framework, so it links into libFuzzer.
//
// A broken rule is a finding: the run aborts. The rules checked on what the stack writes:
//   - an ACL packet fits the controller's buffer and goes to a link the controller gave;
//   - no more ACL packets are outstanding than the controller has buffers;
//   - a signalling frame (in one packet or several) carries what its L2CAP length says, and its
//     commands fill it exactly.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "fuzz/support/fuzz_host.h"

class FuzzController {
 public:
  explicit FuzzController(FuzzHost& host);

  // What the controller reports about itself (set before the stack starts).
  BD_ADDR address{{0x42, 0x00, 0x00, 0x01, 0xAA, 0x00}};
  u16 aclLength = 192;
  u16 aclCount = 4;

  // How the controller ends the stack's security steps on a link.
  enum class Outcome { kSuccess, kFailure, kNever };
  Outcome authentication = Outcome::kSuccess;
  Outcome encryption = Outcome::kSuccess;

  // Answers the stack's commands and completes its ACL packets until it writes nothing more.
  void Serve();
  // Feeds octets (events) to the stack's reader.
  void Send(const std::vector<u8>& octets);
  void SendEvent(u8 code, const std::vector<u8>& parameters);
  // A link the remote device `remote` makes: Connection Request, and Connection Complete once
  // the stack accepts. True when the link is open. Each link gets a handle of its own.
  bool AcceptLinkFrom(const BD_ADDR& remote);
  // The link goes (Disconnection Complete with `reason`).
  void DropLink(u8 reason);
  bool LinkOpen() const { return linkOpen_; }
  u16 LinkHandle() const { return handle_; }

  // Hands one ACL packet (`length` data octets, the header built here) straight to L2CAP, in a
  // buffer of exactly its size, as the lower transport's reader would.
  void DeliverAcl(bool start, const u8* data, std::size_t length);

  // A signalling command the stack sent.
  struct SentCommand {
    u8 code;
    u8 identifier;
    std::vector<u8> data;
  };
  std::vector<SentCommand> sentSignalling;  // in order, since the controller was made
  // The identifier of the last command with `code` the stack sent; 0 when none.
  u8 LastIdentifier(u8 code) const;
  // Seen for every frame the stack sends on a channel other than signalling that fits in one
  // ACL packet (the L2CAP header stripped, `cid` the remote's channel id it went to).
  std::function<void(u16 cid, const u8* payload, std::size_t length)> onChannelFrame;

 private:
  void AnswerCommand(const u8* packet, std::size_t size);
  void TakeAcl(const u8* packet);
  void ReportCompletions();
  // Runs `action` now or, while a batch of written packets is being taken, once all are taken.
  void Later(std::function<void()> action);
  void LinkComplete(const BD_ADDR& remote);
  void LinkGone(u8 reason);

  FuzzHost& host_;
  std::size_t consumed_ = 0;
  bool linkOpen_ = false;
  u16 handle_ = kNoHandleValue;
  u16 nextHandle_ = 0x002A;
  u16 inFlight_ = 0;
  bool batching_ = false;
  std::vector<std::function<void()>> later_;
  std::vector<u8> signallingFrame_;  // a signalling frame the stack sent in pieces, so far
  static constexpr u16 kNoHandleValue = 0xFFFF;
};
