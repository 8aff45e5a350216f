// Two stacks in one process whose controllers are joined in memory. Each side is a FakeHost
// with its own stack instance; the pair reads the packets each stack writes and answers them as
// a controller would, with the other side as the only remote device in range: inquiry, remote
// name, paging and accepting, ACL data with the controllers' buffer flow control, disconnection
// and link loss, legacy pairing with PIN or stored key, and encryption. Everything runs on the
// fake clock, so a stack-to-stack test is deterministic and fast.
//
// Flow control is that of a real controller: each side has a bounded number of ACL buffers, and
// a buffer comes back to its sender (Number Of Completed Packets) only once the receiving
// stack's reader has taken the packet. A stack that sends more packets than it has buffers, on a
// handle it does not own, or longer than a buffer, commits a host fault: the pair counts it and
// drops the packet. Packets on a link that has gone while its Disconnection Complete is still on
// the way to the stack are no fault (the stack could not know): they are dropped and counted.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stack/core/byte_reader.h"
#include "stack/hci/hci_constants.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_host.h"

inline constexpr int kSideA = 0;
inline constexpr int kSideB = 1;

class ControllerPair {
 public:
  // What one side's controller reports about itself. Set before StartBoth.
  struct Settings {
    BD_ADDR address;
    u16 aclLength = 192;
    u16 aclCount = 4;
    // The buffer count told to the stack; 0: the true count. A larger value makes a controller
    // that promises more than it has, to prove that overruns are caught.
    u16 announcedAclCount = 0;
    // The answer to the vendor revision read; empty: refused with a failed Command Status, as a
    // controller that does not know the command answers.
    std::string revision = "Revision 1.8";
    u16 firstHandle;
    u8 classOfDevice[3] = {0x04, 0x01, 0x1C};
    // When false the controller ignores the stack's auto-accept event filter and always asks
    // its stack with Connection Request.
    bool honourAutoAccept = true;
    // Keep every event the stack took from this controller (Counters::events).
    bool keepEventLog = false;
    // Keep every ACL packet the stack wrote to this controller (Counters::aclSent).
    bool keepAclLog = false;
  };

  // What one side's controller counted.
  struct Counters {
    int hostFaults = 0;               // ACL beyond the buffers, on a foreign handle, too long
    int aclDroppedOnClosedLinks = 0;  // ACL sent on a link whose end the stack had not yet taken
    int aclPacketsDelivered = 0;      // ACL packets this side's stack took from its controller
    std::size_t aclOctetsDelivered = 0;
    int completedPacketsEvents = 0;   // Number Of Completed Packets events sent to this side
    std::vector<std::string> faults;  // what each host fault was
    std::map<u16, int> commands;      // commands received, by opcode
    std::vector<Packet> events;       // with keepEventLog: events the stack took, in order
    std::vector<Packet> aclSent;      // with keepAclLog: ACL packets the stack wrote, as written
  };

  ControllerPair();
  ~ControllerPair();
  ControllerPair(const ControllerPair&) = delete;
  ControllerPair& operator=(const ControllerPair&) = delete;

  FakeHost a;
  FakeHost b;
  FakeHost& Host(int side) { return side == kSideA ? a : b; }
  Settings& SettingsOf(int side) { return sides_[side].settings; }
  const BD_ADDR& AddressOf(int side) const { return sides_[side].settings.address; }
  const Counters& CountersOf(int side) const { return sides_[side].counters; }
  // ACL buffers of this side's controller that hold a packet not yet taken by the other stack.
  u16 BuffersInUse(int side) const { return link_.inFlight[side]; }
  // The handle this side's controller gave the link, kNoHandle while there is none.
  u16 HandleOf(int side) const { return link_.stage == LinkStage::kOpen ? link_.handle[side] : kNoHandle; }

  // Starts both stacks and runs them until both are quiet; fails unless each stack learned its
  // own controller's address.
  ::testing::AssertionResult StartBoth();
  // Shuts both stacks down.
  void ShutdownBoth();
  // Takes the packets both stacks wrote, answers them and delivers what is due, until neither
  // stack writes anything and nothing more can be delivered. False (and a test failure) when
  // still busy after `maxRounds`.
  bool Run(int maxRounds = 100000);
  // Moves both clocks on together: every host timer and every timed controller event (end of an
  // inquiry, page time-out) happens in order of its due time, with Run after each.
  void AdvanceMs(u32 ms);
  u32 NowMs() const { return a.nowMs; }
  // While held, `side`'s stack reads nothing from its controller, as a host whose UART reader
  // stalls: the other side's ACL buffers stay full and its own completions wait.
  void HoldDelivery(int side, bool held) { sides_[side].deliveryHeld = held; }
  // The controller of `side` leaves commands with this opcode unanswered from now on.
  void LeaveUnanswered(int side, u16 opcode) { sides_[side].silent.insert(opcode); }
  // The radio link is lost, as when the other device goes out of range: the controller of
  // `side` gives up on it with `reason` (an LMP response time-out, say) and the other controller
  // notices when its supervision time-out runs out (connection time-out). What a controller had
  // received before is still delivered to its stack. False when there is no open link.
  bool DropLink(int side, u8 reason);

  // The link key a pairing with `pin` gives two devices; the same whichever side asked.
  static std::array<u8, 16> DerivedLinkKey(const BD_ADDR& x, const BD_ADDR& y, const std::string& pin);

 private:
  enum class LinkStage { kNone, kPaging, kOpen };
  enum class AuthStage { kNone, kRequesterKey, kPeerKey, kPins };

  struct Inbound {
    Packet octets;
    std::size_t delivered = 0;
    int sender = -1;        // ACL data: the side whose buffer it holds
    unsigned linkId = 0;    // ...and the link it was sent on
  };
  struct Side {
    Settings settings;
    FakeController answers;  // StandardAnswer for the commands the pair does not model
    Counters counters;
    std::set<u16> silent;
    std::deque<Inbound> inbound;
    std::set<u16> closing;  // handles whose Disconnection Complete this side's stack has yet to take
    std::string localName;
    u8 scanEnable = 0;
    u8 autoAccept = 0;
    u16 pageTimeoutSlots = 0x2000;
    u16 nextHandle = 0;
    bool inquiring = false;
    bool deliveryHeld = false;
    u16 completed = 0;  // packets taken from this side this round, not yet reported back
    explicit Side(FakeHost& host) : answers(host) {}
  };
  struct Link {
    LinkStage stage = LinkStage::kNone;
    unsigned id = 0;
    int initiator = kSideA;
    bool allowRoleSwitch = false;
    u16 handle[2] = {kNoHandle, kNoHandle};
    u16 inFlight[2] = {0, 0};
    bool authenticated = false;
    bool encrypted = false;
  };
  struct Auth {
    AuthStage stage = AuthStage::kNone;
    int requester = kSideA;
    std::array<u8, 16> requesterKey{};
    bool pinAnswered[2] = {false, false};
    bool pinGiven[2] = {false, false};
    std::string pin[2];
  };
  struct Timed {
    u32 dueMs;
    unsigned long sequence;
    int side;
    int tag;  // kTagInquiry events are withdrawn by Inquiry Cancel
    std::function<void()> action;
  };

  static int Peer(int side) { return 1 - side; }
  std::vector<Packet> TakeWritten(int side);
  void HandleCommand(int side, const Packet& command);
  void HandleAcl(int side, const Packet& packet);
  bool DeliverInbound(int side);
  bool ReportCompletions();
  void Emit(int side, Packet event) { sides_[side].inbound.push_back({std::move(event)}); }
  void At(u32 dueMs, int side, int tag, std::function<void()> action);
  bool FireDue(u32 upToMs);
  void HostFault(int side, std::string what);

  bool Reaches(int from, const BD_ADDR& address, u8 scanBit) const;
  void Page(int side, TByteReader& p, u16 op);
  void Connect(bool acceptorBecomesMaster);
  void EndPaging(u8 status);
  void Disconnect(int side, TByteReader& p, u16 op);
  // Tells `side` that the link has gone, with `reason`.
  void EmitDisconnection(int side, u8 reason);
  void StartAuthentication(int side, TByteReader& p, u16 op);
  void LinkKeyAnswer(int side, const BD_ADDR& about, bool given, const u8* key);
  void PinAnswer(int side, const BD_ADDR& about, bool given, const std::string& pin);
  void EndAuthentication(u8 status);
  void SetEncryption(int side, TByteReader& p, u16 op);
  void ResetSide(int side);

  Side sides_[2];
  Link link_;
  Auth auth_;
  unsigned nextLinkId_ = 1;
  std::vector<Timed> timed_;
  unsigned long nextSequence_ = 0;
};

// A fixture with both stacks started; after each test both are shut down and must have given
// back every allocation, and neither may have committed a host fault.
class ControllerPairTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs before the stacks start: the place to change the pair's settings.
  virtual void Configure() {}
  ControllerPair pair;
  bool hostFaultsExpected = false;
};
