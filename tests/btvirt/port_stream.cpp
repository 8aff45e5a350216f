/*
 * Pumps test data through serial ports in both directions and helps report the outcome. Pair fills
 * the outgoing data and expected lengths, then Transfer calls Step on each stream until all
 * finish, one is refused, or time runs out. Each Step runs inside its stack and never waits, so
 * one thread can drive both ends.
 */
#include "tests/btvirt/port_stream.h"

#include <algorithm>
#include <thread>

#include "stack/core/stack_frame.h"
#include "stack/vcomm/vcomm.h"
#include "tests/support/l2cap_recorder.h"

namespace {
constexpr u16 kReadPiece = 4096;
}  // namespace

bool PortStream::Step() {
  return stack->Enter([&] {
    bool moved = false;
    const int done = stack->WritesDone(port);
    // A higher completion count than at the last write means the port may be offered more.
    if (writeBusy && done > writesDoneSeen) writeBusy = false;
    if (!writeBusy && sent < out.size()) {
      const std::size_t rest = out.size() - sent;
      // The length argument is 16 bits: with 70000 octets left, 65535 are offered and the rest
      // follows in later steps.
      const u16 n = HtWrite(port, static_cast<u16>(std::min<std::size_t>(rest, 0xFFFF)), out.data() + sent);
      // Uses the count taken before HtWrite, so a completion reported during the call still counts
      // as new.
      writesDoneSeen = done;
      writeBusy = true;
      if (n > 0) {
        sent += n;
        moved = true;
      } else if (MiGetLastError() != kHtErrorSuspended) {
        refusal = MiGetLastError();
      }
    }
    u8 piece[kReadPiece];
    for (u16 got = HtRead(port, kReadPiece, piece); got > 0; got = HtRead(port, kReadPiece, piece)) {
      in.insert(in.end(), piece, piece + got);
      moved = true;
    }
    return moved;
  });
}

bool Transfer(std::vector<PortStream*> streams) {
  const auto start = std::chrono::steady_clock::now();
  auto lastMove = start;
  for (;;) {
    bool moved = false;
    // Step stands first because the short-circuit would otherwise skip the remaining streams once
    // one had moved.
    for (PortStream* s : streams) moved = s->Step() || moved;
    const bool refused = std::any_of(streams.begin(), streams.end(), [](const PortStream* s) { return s->refusal != 0; });
    if (refused) return false;
    if (std::all_of(streams.begin(), streams.end(), [](const PortStream* s) { return s->Finished(); })) return true;
    const auto now = std::chrono::steady_clock::now();
    if (moved) lastMove = now;
    if (now - lastMove > kStallBound || now - start > kTransferBound) return false;
    if (!moved) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void Pair(PortStream& x, PortStream& y, std::size_t length, u8 seed) {
  x.out = Pattern(length, seed);
  y.out = Pattern(length, static_cast<u8>(seed + 0x40));
  x.expectedIn = y.out.size();
  y.expectedIn = x.out.size();
}

std::string Describe(const PortStream& s) {
  return "port " + std::to_string(s.port) + ": sent " + std::to_string(s.sent) + " of " + std::to_string(s.out.size()) +
         ", received " + std::to_string(s.in.size()) + " of " + std::to_string(s.expectedIn) + ", last error " +
         std::to_string(s.refusal);
}

std::size_t FirstDifference(const std::vector<u8>& x, const std::vector<u8>& y) {
  const std::size_t n = std::min(x.size(), y.size());
  // When one vector is a prefix of the other, the result is the shorter length: {1,2,3} against
  // {1,2} gives 2.
  return static_cast<std::size_t>(std::mismatch(x.begin(), x.begin() + static_cast<long>(n), y.begin()).first -
                                  x.begin());
}
