// Data streams through ports between two stacks on the emulated radio, for the tests and the
// emulator benchmark: each stream writes its octets with HtWrite frame by frame as the port
// takes them and reads what arrives with HtRead, inside its stack.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "tests/btvirt/port_host_stack.h"

// One direction of a port: what its side writes, and what arrives there from the other side.
struct PortStream {
  PortStream(PortHostStack* side, u8 number) : stack(side), port(number) {}

  PortHostStack* stack;
  u8 port;
  std::vector<u8> out;
  std::size_t sent = 0;
  bool writeBusy = false;  // a frame was written, or a write refused, and HsWriteDone has not come
  int writesDoneSeen = 0;
  std::size_t expectedIn = 0;
  std::vector<u8> in;
  int refusal = 0;  // a last error other than being held back by the remote

  bool Finished() const { return sent == out.size() && in.size() >= expectedIn; }

  // One round inside the stack: writes a frame when the previous one has gone, then takes
  // everything that has arrived. True when anything moved.
  bool Step();
};

// A transfer gives up when nothing moves for this long, and in any case after kTransferBound.
inline constexpr std::chrono::milliseconds kStallBound{5000};
inline constexpr std::chrono::milliseconds kTransferBound{60000};

// Runs the streams until every one has written all and received what its peer wrote. False
// when they stall or the bound passes.
bool Transfer(std::vector<PortStream*> streams);

// A pair of streams over one link: each side writes `length` octets and gets the other's.
void Pair(PortStream& x, PortStream& y, std::size_t length, u8 seed);

std::string Describe(const PortStream& s);

// Where two byte streams first differ (their common length when one is a prefix of the other).
std::size_t FirstDifference(const std::vector<u8>& x, const std::vector<u8>& y);
