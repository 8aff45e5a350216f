// The lower transport's throughput: ACL packets framed onto the serial port (writer) and cut
// out of the received byte stream (reader), for the data sizes of a DH1 and a DH5 baseband
// packet and of the largest packet the reader accepts by default.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_host.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/lower_transport.h"

namespace {

constexpr u16 kHandle = 0x0001;
constexpr int kPacketsPerStream = 64;

void PrepareTransport(BenchHost& host, const TLtPacketSinks* sinks) {
  // The controller always has a buffer: no link record, so a written packet takes none.
  host.instance.acl.BM_BufferCount = 1;
  host.instance.acl.BM_BufferSize = 1021;
  host.Enter([sinks] {
    ResetLTL();
    LtSetPacketSinks(sinks);
    StartLTL();
  });
}

// Writer: an ACL packet is built the way the layers above build one (data behind L2CAP's header
// room, the ACL header prepended in place), queued, written and completed.
void BM_TransportFrameAcl(benchmark::State& state) {
  const u16 dataSize = static_cast<u16>(state.range(0));
  BenchHost host;
  PrepareTransport(host, nullptr);
  u8 header[kLtAclHeaderOctets] = {kIndicatorAcl};
  WriteLE16(header + 1, static_cast<u16>(kHandle | (kAclFlagsFirst << 8)));
  WriteLE16(header + 3, dataSize);

  for (auto _ : state) {
    host.Enter([&] {
      TStackBuffer* buffer = TlAllocBuf(kStartL2capFragment + dataSize + 1u, kStartL2capFragment, dataSize);
      TlAdjBufStart(buffer, -static_cast<s32>(kLtAclHeaderOctets));
      std::memcpy(TlBufData(buffer), header, sizeof header);
      LtAddLsOutQueue(buffer, 0);
    });
    if (!host.CompleteWrite()) {
      state.SkipWithError("the packet was not written");
      break;
    }
  }
  host.Enter([] { ShutdownLTL(); });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (dataSize + kLtAclHeaderOctets));
}

int gDelivered = 0;
void CountAndFree(TStackBuffer* buffer) {
  ++gDelivered;
  TlFreeBuf(buffer);
}

// Reader: a stream of ACL packets, each read completed with as much as the reader asks for.
void BM_TransportUnframeAcl(benchmark::State& state) {
  const u16 dataSize = static_cast<u16>(state.range(0));
  std::vector<u8> stream;
  for (int i = 0; i < kPacketsPerStream; ++i) {
    u8 header[kLtAclHeaderOctets] = {kIndicatorAcl};
    WriteLE16(header + 1, static_cast<u16>(kHandle | (kAclFlagsFirst << 8)));
    WriteLE16(header + 3, dataSize);
    stream.insert(stream.end(), header, header + sizeof header);
    stream.insert(stream.end(), dataSize, static_cast<u8>(i));
  }
  BenchHost host;
  const TLtPacketSinks sinks{CountAndFree, CountAndFree};
  PrepareTransport(host, &sinks);

  for (auto _ : state) {
    gDelivered = 0;
    host.Deliver(stream.data(), stream.size());
    if (gDelivered != kPacketsPerStream) {
      state.SkipWithError("the reader lost packets");
      break;
    }
  }
  host.Enter([] { ShutdownLTL(); });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPacketsPerStream);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

}  // namespace

BENCHMARK(BM_TransportFrameAcl)->Arg(27)->Arg(339)->Arg(1021);
BENCHMARK(BM_TransportUnframeAcl)->Arg(27)->Arg(339)->Arg(1021);
