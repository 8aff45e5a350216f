// A port's data stream between two stacks on the emulated radio: the same path as
// BM_RfcommStream (HtWrite on A, RFCOMM within credits, L2CAP, HCI ACL over the lower serial
// port, HtRead on B), but through btvirt, each stack with its own dispatcher-driven host. The
// figure is payload octets per wall second; it shows what the stacks and the emulator manage
// together, not the stack's own cost (BM_RfcommStream measures that).
//
// The emulator needs a private /tmp (root, or CAP_SYS_ADMIN) and the btvirt program; without
// them the benchmark is skipped with the reason. It must be the first thing in the process that
// needs the private /tmp, taken while the process has one thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/nt/dispatcher.h"
#include "stack/rfcomm/rfcomm_records.h"
#include "stack/vcomm/vcomm.h"
#include "tests/btvirt/port_host_stack.h"
#include "tests/btvirt/port_stream.h"
#include "tests/support/btvirt_emulator.h"
#include "tests/support/l2cap_recorder.h"

namespace {

constexpr u8 kChannel = 1;
constexpr u8 kPortA = 3;
constexpr u8 kPortB = 5;
constexpr std::size_t kChunk = std::size_t{256} << 10;  // written and read in each iteration
constexpr std::chrono::milliseconds kBound{5000};

// Starts two stacks on `dispatcher` and opens A's port to B's listening one. Empty on success.
std::string OpenPorts(PortHostStack& a, PortHostStack& b) {
  if (std::string e = a.Connect(); !e.empty()) return "A: " + e;
  if (std::string e = b.Connect(); !e.empty()) return "B: " + e;
  if (!a.WaitReady() || !b.WaitReady()) return "a stack did not initialise its controller";
  const BD_ADDR to = b.Address();
  if (!b.Enter([] { return HtRegisterResponder(kPortB, kPsmRfcomm, kChannel); })) return "B did not listen";
  if (!a.Enter([&] { return HtCreateCon(kPortA, &to, kPsmRfcomm, kChannel, 0, 1, 0, 1, false, false); })) {
    return "A could not start the link";
  }
  auto opened = [](PortHostStack& s, u8 port) {
    return s.notifier.WaitUntil(
        [&] {
          for (const auto& e : s.portEvents) {
            if (e.port == port) return true;
          }
          return false;
        },
        kBound);
  };
  if (!opened(a, kPortA) || !opened(b, kPortB)) return "the link did not open";
  if (a.EventsOf(kPortA)[0].event != PortHostStack::LinkEvent::kCompleted) return "the link failed";
  return "";
}

void BM_RfcommStreamEmulator(benchmark::State& state) {
  if (std::string why = BtvirtEmulator::PreparePrivateTmp(); !why.empty()) {
    state.SkipWithError(("no private /tmp: " + why).c_str());
    return;
  }
  BtvirtEmulator emulator;
  if (std::string why = emulator.Start(); !why.empty()) {
    state.SkipWithError(("the emulator did not start: " + why).c_str());
    return;
  }
  nt::Dispatcher dispatcher;
  dispatcher.Start();
  std::string error;
  std::size_t octets = 0;
  double seconds = 0;
  u16 frame = 0;
  {
    PortHostStack a(dispatcher, "Quenby A");
    PortHostStack b(dispatcher, "Quenby B");
    error = OpenPorts(a, b);
    if (error.empty()) frame = a.Enter([] { return RfGetOptimumWriteSize(HtGetRFCOMMHandle(kPortA)); });
    const std::vector<u8> payload = Pattern(kChunk, 0x21);
    for (auto _ : state) {
      if (!error.empty()) break;
      PortStream fromA{&a, kPortA};
      PortStream atB{&b, kPortB};
      fromA.out = payload;
      atB.expectedIn = kChunk;
      const auto start = std::chrono::steady_clock::now();
      const bool finished = Transfer({&fromA, &atB});
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!finished) {
        error = "the transfer stalled: " + Describe(fromA) + "; " + Describe(atB);
      } else if (atB.in != payload) {
        error = "B read other octets than A wrote, first difference at " + std::to_string(FirstDifference(atB.in, payload));
      }
      octets += atB.in.size();
    }
  }
  dispatcher.Stop();
  if (!error.empty()) state.SkipWithError(error.c_str());
  state.counters["frame_octets"] = frame;
  state.counters["payload_MB_per_s"] = seconds > 0 ? static_cast<double>(octets) / seconds / 1e6 : 0;
  state.SetBytesProcessed(static_cast<int64_t>(octets));
}

}  // namespace

// Wall time: the work happens on the dispatcher's thread and in the emulator, not in this one.
BENCHMARK(BM_RfcommStreamEmulator)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);
