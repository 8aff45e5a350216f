// The emulated radio's own ceiling for data: two controllers of the emulator, driven by plain
// HCI over its socket with no stack at all, one connected to the other, and ACL data streamed
// from the first to the second as fast as the first controller's buffers allow (a packet of the
// controller's buffer size whenever a Number Of Completed Packets event frees a buffer). What
// the stack carries over the same emulator is measured against this.
//
// HCI as the emulator's socket carries it: each packet preceded by its indicator (1 command,
// 2 ACL data, 4 event). Set-up, each side: Reset, Read_BD_ADDR, Read_Buffer_Size; the second
// side enables page scan; the first sends Create_Connection to the second's address, the second
// answers the Connection Request with Accept_Connection_Request, and both wait for their
// Connection Complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class EmulatorAclLink {
 public:
  EmulatorAclLink();
  ~EmulatorAclLink();
  EmulatorAclLink(const EmulatorAclLink&) = delete;
  EmulatorAclLink& operator=(const EmulatorAclLink&) = delete;

  // Opens both controllers on the emulator's socket at `socketPath` and connects them. Empty on
  // success, otherwise what failed.
  std::string Open(const std::string& socketPath);

  // Sends `octets` of ACL payload from the first controller to the second, as fast as the first
  // one's completed packets allow, and lets the second read what arrives. `seconds` is the time
  // from the first packet written until every packet was reported completed and the last octet
  // that arrived was read. The emulator drops what a client's socket does not take at once, so
  // a receiver held off the processor for a few milliseconds loses packets: `lost` is the count
  // of octets that never arrived. Empty on success, otherwise what failed.
  std::string Stream(std::size_t octets, double& seconds, std::size_t& lost);

  // The payload of each packet: the sending controller's ACL buffer size.
  std::uint16_t PacketOctets() const { return packetOctets_; }
  // How many packets may be in flight: the sending controller's number of ACL buffers.
  std::uint16_t Buffers() const { return buffers_; }

 private:
  struct Controller;  // a connection to the emulator and what was read from it
  std::unique_ptr<Controller> sender_;
  std::unique_ptr<Controller> receiver_;
  std::uint16_t senderHandle_ = 0;
  std::uint16_t packetOctets_ = 0;
  std::uint16_t buffers_ = 0;
};
