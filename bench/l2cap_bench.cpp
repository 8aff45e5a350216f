// An L2CAP channel's throughput between two stacks on the in-memory controller pair: payloads of
// the receiver's MTU written on one side, cut into ACL packets that fit the controllers'
// buffers, carried with the controllers' flow control and joined again on the other side.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "stack/l2cap/l2cap.h"
#include "tests/support/controller_pair.h"
#include "tests/support/l2cap_recorder.h"

namespace {

constexpr u16 kPsm = 0x1001;
constexpr u8 kPageScanRepetitionR1 = 0x01;

std::size_t LiveBlocks(ControllerPair& pair) { return pair.a.LiveAllocations() + pair.b.LiveAllocations(); }

// Each iteration: one payload of `mtu` octets written with L2CA_WriteData on A, and the pair run
// until B's user has it. Both controllers keep their default buffers (4 of 192 octets), so the
// payload travels in several ACL packets.
void BM_L2capChannelThroughput(benchmark::State& state) {
  const u16 mtu = static_cast<u16>(state.range(0));
  ControllerPair pair;
  L2capRecorder userA{pair.a.instance};
  L2capRecorder userB{pair.b.instance};
  userB.keepPayloads = false;
  if (!pair.StartBoth() || !pair.a.Enter([&] { return userA.Register(kPsm); }) ||
      !pair.b.Enter([&] { return userB.Register(kPsm) && L2SetReceiveMtu(kPsm, mtu); })) {
    state.SkipWithError("the stacks did not start");
    return;
  }
  const BD_ADDR to = pair.AddressOf(kSideB);
  pair.a.Enter([&] { L2CA_ConnectReq(kPsm, &to, 0, kPageScanRepetitionR1, 0, 0, 1, false, false, false); });
  if (!pair.Run() || userA.established.size() != 1 || userB.established.size() != 1) {
    state.SkipWithError("the channel did not open");
    pair.ShutdownBoth();
    return;
  }
  const u16 lcid = userA.LastChannel();
  const std::vector<u8> payload = Pattern(mtu, 1);

  const std::size_t liveBefore = LiveBlocks(pair);
  const char* error = nullptr;
  for (auto _ : state) {
    const std::size_t received = userB.payloadCount;
    const bool written = pair.a.Enter([&] {
      TStackBuffer* buffer = PayloadBuffer(payload);
      if (L2CA_WriteData(lcid, buffer)) return true;
      TlFreeBuf(buffer);
      return false;
    });
    if (!written || !pair.Run() || userB.payloadCount != received + 1) {
      error = "the payload did not arrive";
      break;
    }
  }
  const std::size_t liveAfter = LiveBlocks(pair);

  state.counters["live_blocks_before"] = static_cast<double>(liveBefore);
  state.counters["live_blocks_after"] = static_cast<double>(liveAfter);
  if (error == nullptr && liveAfter != liveBefore) {
    error = "the stacks hold another number of blocks than before the run";
  }
  if (error == nullptr && userB.octetsReceived != static_cast<std::size_t>(state.iterations()) * mtu) {
    error = "B received other payloads than A wrote";
  }
  if (error != nullptr) state.SkipWithError(error);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * mtu);
  pair.ShutdownBoth();
}

}  // namespace

BENCHMARK(BM_L2capChannelThroughput)->Arg(48)->Arg(672)->Arg(1013);
