// A port's data stream between two stacks on the in-memory controller pair: A writes frames of
// the negotiated size with HtWrite, RFCOMM sends them within the credits B granted over one
// L2CAP channel, the pair carries the ACL packets with the controllers' flow control, and B's
// device reads every frame with HtRead, which gives its credit back.
//
// The frame size A writes is the N1 the two sides agree on when the link opens: A proposes the
// L2CAP payload its channel may carry, less six octets of frame header and FCS, and B may only
// lower it. A channel's payload is the smaller of the peer's receive MTU and the stack's payload
// limit (545 octets unless changed), so with the defaults a frame carries at most 539 octets.
// Smaller frames come from a smaller receive MTU on B; larger ones need both a larger receive
// MTU for RFCOMM's PSM and a larger payload limit, on both stacks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stack/l2cap/l2cap.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "stack/stack_instance.h"
#include "stack/vcomm/vcomm.h"
#include "tests/support/controller_pair.h"
#include "tests/support/l2cap_recorder.h"

namespace {

constexpr u8 kServerChannel = 1;
constexpr u8 kPortA = 3;
constexpr u8 kPortB = 5;
// The frame header (address, control, two length octets, credits) and the FCS.
constexpr u16 kFrameOverhead = 6;
constexpr u16 kDefaultLargestFrame = kDefaultPayloadSize - kFrameOverhead;  // 539
constexpr u16 kRaisedLargestFrame = kL2LargestReceiveMtu - kFrameOverhead;  // 16378

std::size_t LiveBlocks(ControllerPair& pair) { return pair.a.LiveAllocations() + pair.b.LiveAllocations(); }

// Two stacks with a port link from A's kPortA to B's kPortB whose frames A writes are `frame`
// octets long. Frames up to the default largest need only B's receive MTU on RFCOMM's PSM;
// larger ones raise the receive MTU and the L2CAP payload limit on both sides.
class StreamPair {
 public:
  explicit StreamPair(u16 frame) : frame_(frame) {}
  ~StreamPair() { pair.ShutdownBoth(); }
  StreamPair(const StreamPair&) = delete;
  StreamPair& operator=(const StreamPair&) = delete;

  // Null when all went well, else what failed.
  const char* Open() {
    if (!pair.StartBoth()) return "the stacks did not start";
    const u16 mtu = static_cast<u16>(frame_ + kFrameOverhead);
    const bool raised = frame_ > kDefaultLargestFrame;
    auto configure = [&](bool receiver) {
      if (raised) {
        L2().DefaultPayloadSize = mtu;
        return L2SetReceiveMtu(kPsmRfcomm, mtu);
      }
      return !receiver || L2SetReceiveMtu(kPsmRfcomm, mtu);
    };
    if (!pair.a.Enter([&] { return configure(false); }) || !pair.b.Enter([&] { return configure(true); })) {
      return "the receive MTU was refused";
    }
    if (!pair.b.Enter([] { return HtRegisterResponder(kPortB, kPsmRfcomm, kServerChannel); })) {
      return "B did not listen";
    }
    const BD_ADDR to = pair.AddressOf(kSideB);
    if (!pair.a.Enter([&] { return HtCreateCon(kPortA, &to, kPsmRfcomm, kServerChannel, 0, 1, 0, 1, false, false); }) ||
        !pair.Run() || pair.a.PortEventsOf(kPortA) != "C" || pair.b.PortEventsOf(kPortB) != "C") {
      return "the port link did not open";
    }
    pair.a.portEvents.clear();
    pair.b.portEvents.clear();
    if (pair.a.Enter([] { return RfGetOptimumWriteSize(HtGetRFCOMMHandle(kPortA)); }) != frame_) {
      return "the link agreed on another frame size";
    }
    window_ = pair.b.Enter([] { return HtGetRFCOMMHandle(kPortB)->rxWindow; });
    return nullptr;
  }

  // Writes one frame of `data` on A; 0 when A may not write now (no credit, or still busy).
  u16 Write(const std::vector<u8>& data) {
    return pair.a.Enter([&] { return HtWrite(kPortA, static_cast<u16>(data.size()), data.data()); });
  }
  // Reads everything B's queue holds into `into` (overwritten frame by frame); returns the octets.
  std::size_t ReadAll(std::vector<u8>& into) {
    return pair.b.Enter([&] {
      std::size_t total = 0;
      for (u16 n = HtRead(kPortB, static_cast<u16>(into.size()), into.data()); n != 0;
           n = HtRead(kPortB, static_cast<u16>(into.size()), into.data())) {
        total += n;
      }
      return total;
    });
  }
  // The hosts' records of what happened grow with every frame: dropped once looked at.
  void ForgetEvents() {
    pair.a.portEvents.clear();
    pair.b.dataOffered.clear();
  }
  // Null while the credit counters of both directions are within their bounds and agree: with
  // nothing in flight, the credits A holds are those B has out, and neither exceeds B's window.
  const char* CheckCredits() {
    struct Counts {
      u16 txCredits, rxWindow, rxCreditsOut;
    };
    auto counts = [](u8 port) {
      const _TDLCI* link = HtGetRFCOMMHandle(port);
      return link == nullptr ? Counts{0, 0, 0} : Counts{link->txCredits, link->rxWindow, link->rxCreditsOut};
    };
    const Counts a = pair.a.Enter([&] { return counts(kPortA); });
    const Counts b = pair.b.Enter([&] { return counts(kPortB); });
    if (b.rxWindow > window_ || b.rxCreditsOut > b.rxWindow || a.txCredits > window_) {
      return "a credit counter left its bounds";
    }
    if (a.txCredits != b.rxCreditsOut) return "A's credits and those B has out differ";
    if (b.txCredits > a.rxWindow || a.rxCreditsOut > a.rxWindow) return "a credit counter of B to A left its bounds";
    return nullptr;
  }

  ControllerPair pair;

 private:
  u16 frame_;
  u16 window_ = 0;
};

// Each iteration: one frame written with HtWrite on A, the pair run until it is quiet, and B's
// queue drained with HtRead (the credits that frees go out in the next iteration's run).
void BM_RfcommStream(benchmark::State& state) {
  const u16 frame = static_cast<u16>(state.range(0));
  StreamPair stream{frame};
  if (const char* error = stream.Open()) {
    state.SkipWithError(error);
    return;
  }
  const std::vector<u8> payload = Pattern(frame, 1);
  std::vector<u8> received(frame);
  std::size_t octets = 0;

  const std::size_t liveBefore = LiveBlocks(stream.pair);
  const char* error = nullptr;
  for (auto _ : state) {
    // A without credit waits for the credits B's reads sent; it never waits more than a run.
    u16 written = stream.Write(payload);
    if (written == 0 && stream.pair.Run()) written = stream.Write(payload);
    if (written != frame || !stream.pair.Run()) {
      error = "A could not write a frame";
      break;
    }
    const std::size_t read = stream.ReadAll(received);
    stream.ForgetEvents();
    octets += read;
    if (read != frame) {
      error = "B did not read the frame A wrote";
      break;
    }
  }
  stream.pair.Run();
  const std::size_t liveAfter = LiveBlocks(stream.pair);

  state.counters["frame_octets"] = frame;
  state.counters["live_blocks_before"] = static_cast<double>(liveBefore);
  state.counters["live_blocks_after"] = static_cast<double>(liveAfter);
  if (error == nullptr && liveAfter != liveBefore) {
    error = "the stacks hold another number of blocks than before the run";
  }
  if (error == nullptr && received != payload) error = "B read other octets than A wrote";
  if (error != nullptr) state.SkipWithError(error);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(octets));
}

// One link carries 1 GiB in the largest frames: A writes whenever it may, the pair runs, B reads
// all it has. After every round the credit counters must be within their bounds; a stall is
// many rounds in a row in which B read nothing.
void BM_RfcommGigabyte(benchmark::State& state) {
  const u16 frame = static_cast<u16>(state.range(0));
  constexpr std::size_t kTotal = std::size_t{1} << 30;
  constexpr int kStallRounds = 1000;
  StreamPair stream{frame};
  if (const char* error = stream.Open()) {
    state.SkipWithError(error);
    return;
  }
  const std::vector<u8> payload = Pattern(frame, 7);
  std::vector<u8> received(frame);
  const char* error = nullptr;
  std::size_t sent = 0;
  std::size_t octets = 0;
  std::size_t rounds = 0;
  std::size_t refusedWrites = 0;
  const std::size_t liveBefore = LiveBlocks(stream.pair);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int idle = 0;
    while (octets < kTotal && error == nullptr) {
      ++rounds;
      if (sent < kTotal) {
        const u16 n = stream.Write(payload);
        if (n == 0) ++refusedWrites;
        sent += n;
      }
      if (!stream.pair.Run()) {
        error = "the pair did not come to rest";
        break;
      }
      error = stream.CheckCredits();
      const std::size_t read = stream.ReadAll(received);
      stream.ForgetEvents();
      octets += read;
      idle = read == 0 ? idle + 1 : 0;
      if (idle >= kStallRounds) error = "the link stalled: B read nothing for 1000 rounds";
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stream.pair.Run();
  const std::size_t liveAfter = LiveBlocks(stream.pair);
  state.counters["wall_seconds"] = seconds;
  state.counters["rounds"] = static_cast<double>(rounds);
  state.counters["refused_writes"] = static_cast<double>(refusedWrites);
  state.counters["live_blocks_before"] = static_cast<double>(liveBefore);
  state.counters["live_blocks_after"] = static_cast<double>(liveAfter);
  if (error == nullptr && octets != sent) error = "B read another amount than A wrote";
  if (error == nullptr && liveAfter != liveBefore) error = "the stacks hold another number of blocks than before";
  if (error == nullptr && received != payload) error = "B read other octets than A wrote";
  if (error != nullptr) state.SkipWithError(error);
  state.SetBytesProcessed(static_cast<int64_t>(octets));
}

}  // namespace

BENCHMARK(BM_RfcommStream)->Arg(127)->Arg(kDefaultLargestFrame)->Arg(kRaisedLargestFrame);
BENCHMARK(BM_RfcommGigabyte)
    ->Arg(kDefaultLargestFrame)
    ->Arg(kRaisedLargestFrame)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
// The same, with fixed iteration counts, for counting instructions under callgrind: the difference
// between two counts is the cost of the extra iterations alone, without start-up and link set-up.
BENCHMARK(BM_RfcommStream)->Name("BM_RfcommStreamCounted")->Arg(kDefaultLargestFrame)->Iterations(2000);
BENCHMARK(BM_RfcommStream)->Name("BM_RfcommStreamCounted")->Arg(kDefaultLargestFrame)->Iterations(12000);
BENCHMARK(BM_RfcommStream)->Name("BM_RfcommStreamCounted")->Arg(kRaisedLargestFrame)->Iterations(200);
BENCHMARK(BM_RfcommStream)->Name("BM_RfcommStreamCounted")->Arg(kRaisedLargestFrame)->Iterations(1200);
