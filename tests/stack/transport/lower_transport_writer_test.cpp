/*
 * Packets are queued for the transport's writer, and the tests follow what reaches the fake port
 * while they complete its writes in full, in part or, with `PumpWrites`, until the writer rests.
 * Commands and ACL data share one queue with one write outstanding at a time; ACL data waits while
 * the controller has no free buffer, and commands go past it. The free count is set by hand, which
 * by itself wakes nothing: `LtACLBuffersFreed` or another call into the stack must follow.
 * `NewlyWritten` moves a mark forward, so where it is called is part of each test.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "stack/hci/hci_constants.h"
#include "tests/stack/transport/transport_fixture.h"

namespace {

constexpr u16 kHandleA = 0x0001;
constexpr u16 kHandleB = 0x0002;

class Writer : public TransportTest {
 protected:
  // Queues `octets` as a packet, in a buffer with the header room a producer would leave.
  void Queue(const Packet& octets, u16 cookie = 0) {
    host.Enter([&] {
      TStackBuffer* buffer = TlAllocBuf(static_cast<unsigned>(octets.size()) + 16, 15,
                                        static_cast<unsigned>(octets.size()));
      // A failure here leaves just the lambda, not the test that called `Queue`.
      ASSERT_NE(buffer, nullptr);
      std::memcpy(TlBufData(buffer), octets.data(), octets.size());
      // The transport takes the buffer over even when it refuses the packet, so nothing is freed
      // here. The tests of the full queue and of the failed allocation check this by counting live
      // allocations.
      LtAddLsOutQueue(buffer, cookie);
    });
  }
  void BuffersFreed() { host.Enter([] { LtACLBuffersFreed(); }); }
  void Flush(u16 handle) { host.Enter([&] { LtFlush(handle); }); }
  // What the stack handed to the port since the last call.
  Packet NewlyWritten() {
    // Octets count when they are handed to the port, not when the write completes. After a partial
    // write the rest is handed over again and so appears here a second time.
    Packet fresh(host.written.begin() + static_cast<std::ptrdiff_t>(seen_), host.written.end());
    seen_ = host.written.size();
    return fresh;
  }

  const Packet command = FakeController::Command(kOpReadBdAddr, {});
  const Packet command2 = FakeController::Command(kOpWriteScanEnable, {0x03});
  // The bits above the handle are packet boundary flags: 0x2000 starts a message and 0x1000
  // continues one. `aclA` and `aclA2` thus belong to the same link although their header words
  // differ, and a flush by handle must find both.
  const Packet aclA = FakeController::Acl(kHandleA | 0x2000, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16});
  const Packet aclA2 = FakeController::Acl(kHandleA | 0x1000, {0x21, 0x22});
  const Packet aclB = FakeController::Acl(kHandleB | 0x2000, {0x31, 0x32, 0x33});

 private:
  std::size_t seen_ = 0;
};

TEST_F(Writer, WritesOnePacketAtATimeInQueueOrder) {
  Queue(command);
  Queue(aclA);
  Queue(command2);
  EXPECT_EQ(NewlyWritten(), command);
  host.CompleteWrite();
  EXPECT_EQ(NewlyWritten(), aclA);
  host.CompleteWrite();
  EXPECT_EQ(NewlyWritten(), command2);
  host.CompleteWrite();
  EXPECT_FALSE(host.WriteOutstanding());
  // A tail left pointing at the freed last member would make the next packet link itself to dead
  // memory.
  EXPECT_EQ(Lt().Queue0, nullptr);
  EXPECT_EQ(Lt().QueueLast, nullptr);
}

TEST_F(Writer, PartialWriteContinuesTheSamePacketBeforeTheNext) {
  Queue(aclA);
  Queue(command);
  EXPECT_EQ(NewlyWritten(), aclA);
  // Of the 11 octets 4 are out, so 7 are offered again; one more leaves 6. The command must not
  // slip in between.
  host.CompleteWrite(4);
  EXPECT_EQ(NewlyWritten(), Packet(aclA.begin() + 4, aclA.end()));
  host.CompleteWrite(1);
  EXPECT_EQ(NewlyWritten(), Packet(aclA.begin() + 5, aclA.end()));
  host.CompleteWrite();
  EXPECT_EQ(NewlyWritten(), command);
}

TEST_F(Writer, CompletedAclPacketTakesOneControllerBufferOfItsLink) {
  // Without a link record for the handle, a completed ACL packet would not lower the free count.
  TLinks& link = AddOpenLink(kHandleA);
  SetFreeBuffers(2);
  Queue(aclA);
  Queue(command);
  host.CompleteWrite(3);
  EXPECT_EQ(Acl().BM_BufferCount, 2) << "taken only once the whole packet is out";
  // Completes the other 8 octets of `aclA` and then the command. The count falls by one, not two,
  // since commands take no ACL buffer.
  host.PumpWrites();
  EXPECT_EQ(Acl().BM_BufferCount, 1);
  EXPECT_EQ(link.buffersInUse, 1);
}

TEST_F(Writer, CommandsGoPastAnAclPacketWaitingForABuffer) {
  AddOpenLink(kHandleA);
  SetFreeBuffers(0);
  Queue(aclA);
  EXPECT_TRUE(NewlyWritten().empty());
  EXPECT_TRUE(Lt().ACLFullHold);
  // A controller without buffers must still get the commands (a reset, a PIN answer).
  Queue(command);
  // The queue now alternates between data and commands. Each kind must keep its own order while
  // the commands overtake.
  Queue(aclA2);
  Queue(command2);
  EXPECT_EQ(NewlyWritten(), command);
  host.CompleteWrite();
  EXPECT_EQ(NewlyWritten(), command2);
  host.CompleteWrite();
  EXPECT_TRUE(NewlyWritten().empty()) << "the ACL data waits, in its order";
  EXPECT_TRUE(Lt().ACLFullHold);

  SetFreeBuffers(2);
  BuffersFreed();
  host.PumpWrites();
  EXPECT_EQ(NewlyWritten(), Concat({aclA, aclA2}));
  EXPECT_EQ(Acl().BM_BufferCount, 0);
}

TEST_F(Writer, BufferCountReadLateStartsTheWaitingData) {
  SetFreeBuffers(0);
  Queue(aclA);
  EXPECT_TRUE(NewlyWritten().empty());
  // No `BuffersFreed` follows, so taking over the controller's buffer count must itself start the
  // held packet.
  host.Enter([] { L2SetBMBuffer(4, 192); });
  EXPECT_EQ(NewlyWritten(), aclA);
}

TEST_F(Writer, CommandAtTheHeadIsWrittenWithoutFreeBuffers) {
  SetFreeBuffers(0);
  Queue(command);
  // The ACL packet reaches the head when the first command is out, so here the completed write,
  // not the queueing, has to look past it for `command2`.
  Queue(aclA);
  Queue(command2);
  EXPECT_EQ(NewlyWritten(), command);
  host.CompleteWrite();
  EXPECT_EQ(NewlyWritten(), command2);
  host.CompleteWrite();
  EXPECT_TRUE(NewlyWritten().empty()) << "the ACL packet waits";
  EXPECT_TRUE(Lt().ACLFullHold);
}

TEST_F(Writer, OutQueueIsBoundedPerKindAndReportsWhatItRefuses) {
  host.portOpen = false;  // nothing is ever written: the queue only grows
  for (int i = 0; i < kOutQueueMaxAcl + 10; ++i) Queue(aclA);
  for (int i = 0; i < kOutQueueMaxCommands; ++i) Queue(command);
  EXPECT_EQ(Lt().QueuedAcl, kOutQueueMaxAcl);
  EXPECT_EQ(Lt().QueuedCommands, kOutQueueMaxCommands) << "ACL data never takes the commands' room";
  // The 10 ACL packets above the limit give one error each; the extra command below brings the
  // count to 11.
  EXPECT_EQ(host.stackErrors, std::vector<int>(10, kStackErrorOutQueueFull));
  Queue(command);
  EXPECT_EQ(Lt().QueuedCommands, kOutQueueMaxCommands);
  EXPECT_EQ(host.stackErrors.size(), 11u);
  // Refused packets were freed: only the queued ones (buffer and member each) are alive.
  EXPECT_EQ(host.LiveAllocations(), 2u * (kOutQueueMaxAcl + kOutQueueMaxCommands));
  host.Enter([] { ShutdownLTL(); });
  EXPECT_EQ(Lt().QueuedAcl + Lt().QueuedCommands, 0);
}

TEST_F(Writer, FlushAllAclKeepsCommandsAndThePacketBeingWritten) {
  // No link record is open, so completing `aclA` leaves the count at 1. `aclB` is thus missing
  // from the output because of the flush, not for want of a buffer.
  SetFreeBuffers(1);
  Queue(aclA);  // being written
  Queue(aclB);
  Queue(command);
  Queue(aclA2);
  host.Enter([] { LtFlushAllAcl(); });
  host.PumpWrites();
  EXPECT_EQ(NewlyWritten(), Concat({aclA, command}));
  EXPECT_EQ(Lt().QueuedAcl, 0);
}

TEST_F(Writer, FreedBuffersDuringAnOutstandingWriteStartNoSecondWrite) {
  const struct {
    const char* name;
    s16 freeBuffers;
  } cases[] = {{"command at the head", 0}, {"ACL packet at the head", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetFreeBuffers(c.freeBuffers);
    // With no free buffer just a command can be on its way; with one, the ACL packet is.
    Queue(c.freeBuffers == 0 ? command : aclA);
    Queue(aclB);
    Packet first = NewlyWritten();
    ASSERT_FALSE(first.empty());
    SetFreeBuffers(3);
    // The news of free buffers comes while the first write is outstanding. It must not start
    // `aclB`, which has to wait for that write to complete.
    BuffersFreed();
    EXPECT_TRUE(NewlyWritten().empty());
    EXPECT_EQ(host.protocolViolations, 0);
    host.PumpWrites();
    EXPECT_EQ(NewlyWritten(), aclB);
  }
}

TEST_F(Writer, RestOfAPacketBegunIsWrittenEvenWhenTheBuffersRunOut) {
  SetFreeBuffers(1);
  Queue(aclA);
  Queue(aclB);
  // Called to move the mark past `aclA`, so that the next call shows what the partial write
  // leaves.
  NewlyWritten();
  SetFreeBuffers(0);  // e.g. the controller announced its buffers anew
  host.CompleteWrite(2);
  // The controller already has the start of this packet; anything else sent now would be taken for
  // its data.
  EXPECT_EQ(NewlyWritten(), Packet(aclA.begin() + 2, aclA.end()));
  host.CompleteWrite();
  EXPECT_TRUE(NewlyWritten().empty()) << "the next ACL packet is not begun";
  EXPECT_TRUE(Lt().ACLFullHold);
}

TEST_F(Writer, FlushDuringAHeldPacketRemovesItAndFreesTheQueueBehindIt) {
  SetFreeBuffers(0);
  Queue(aclA);
  Queue(aclA2);
  Queue(aclB);
  ASSERT_TRUE(Lt().ACLFullHold);
  Queue(command);
  EXPECT_EQ(NewlyWritten(), command) << "the command goes past the waiting data";
  Flush(kHandleA);
  // The held packet and the later one of the same link are gone; the other link's packet
  // waits for a buffer.
  host.CompleteWrite();
  EXPECT_TRUE(NewlyWritten().empty());
  // The freed buffer must go to `aclB`. A hold still tied to the removed packet would leave the
  // queue stuck.
  SetFreeBuffers(1);
  BuffersFreed();
  EXPECT_EQ(NewlyWritten(), aclB);
  host.PumpWrites();
  EXPECT_EQ(Lt().Queue0, nullptr);
}

TEST_F(Writer, FlushLeavesThePacketBeingWrittenAndKeepsTheTailRight) {
  Queue(aclA);
  Queue(command);
  Queue(aclA2);  // the tail
  Flush(kHandleA);
  // `aclA` is being written and stays, `aclA2` is removed, so the command is now the last member.
  // `command2` is then linked behind it.
  EXPECT_EQ(Lt().QueueLast, Lt().Queue0->next);
  Queue(command2);
  host.PumpWrites();
  EXPECT_EQ(NewlyWritten(), Concat({aclA, command, command2}));
}

TEST_F(Writer, FlushOfAnotherHandleChangesNothing) {
  SetFreeBuffers(0);
  Queue(aclA);
  Queue(aclA2);
  Flush(kHandleB);
  EXPECT_TRUE(NewlyWritten().empty());
  EXPECT_TRUE(Lt().ACLFullHold);
  SetFreeBuffers(2);
  BuffersFreed();
  host.PumpWrites();
  EXPECT_EQ(NewlyWritten(), Concat({aclA, aclA2}));
}

TEST_F(Writer, PacketThatCannotBeQueuedIsDroppedAndReported) {
  host.FailAllocation(2);  // the buffer succeeds, the queue member does not
  Queue(command);
  EXPECT_EQ(host.stackErrors, std::vector<int>{kStackErrorNoMemory});
  EXPECT_TRUE(NewlyWritten().empty());
  // The buffer allocated before the failing queue member has been freed as well.
  EXPECT_EQ(host.LiveAllocations(), 0u);
  Queue(command2);
  EXPECT_EQ(NewlyWritten(), command2);
}

TEST_F(Writer, WithNoPortTheQueueStaysUntilShutdown) {
  host.portOpen = false;
  Queue(command);
  Queue(aclA);
  EXPECT_TRUE(host.written.empty());
  EXPECT_NE(Lt().Queue0, nullptr);
  host.Enter([] { ShutdownLTL(); });
  EXPECT_EQ(Lt().Queue0, nullptr);
  EXPECT_EQ(host.LiveAllocations(), 0u);
}

TEST_F(Writer, ShutdownFreesQueuedHeldAndPartlyWrittenPackets) {
  // The link record makes the completed `aclA` use up the one free buffer, which is what puts
  // `aclA2` on hold.
  AddOpenLink(kHandleA);
  SetFreeBuffers(1);
  Queue(aclA);
  Queue(aclA2);
  Queue(aclB);
  host.CompleteWrite();  // aclA takes the last buffer: aclA2 is held, aclB behind it
  ASSERT_TRUE(Lt().ACLFullHold);
  host.Enter([] { ShutdownLTL(); });
  EXPECT_EQ(host.LiveAllocations(), 0u);
  EXPECT_EQ(Lt().Queue0, nullptr);
  EXPECT_EQ(Lt().QueueLast, nullptr);
  EXPECT_FALSE(Lt().ACLFullHold);

  SetFreeBuffers(1);
  Queue(aclB);
  Queue(command);
  host.CompleteWrite(2);  // aclB is half out
  host.Enter([] { ShutdownLTL(); });
  EXPECT_EQ(host.LiveAllocations(), 0u);
  EXPECT_EQ(Lt().Queue0, nullptr);
}

TEST_F(Writer, TheReadersFreshStartDoesNotStrandAHeldPacket) {
  SetFreeBuffers(0);
  Queue(aclA);
  ASSERT_TRUE(Lt().ACLFullHold);
  // The first read after the transport was started forgets the writer's hold; the packet must
  // still go out once the controller frees a buffer.
  host.Deliver(FakeController::CommandComplete(kOpReset, {0x00}));
  EXPECT_TRUE(NewlyWritten().empty()) << "still no free buffer";
  SetFreeBuffers(1);
  BuffersFreed();
  EXPECT_EQ(NewlyWritten(), aclA);
}

}  // namespace
