// SDP server transactions between two stacks on the in-memory controller pair: B's database holds
// 50 serial-port-like records; A asks for all their attributes with one ServiceSearchAttribute
// request, which B's server reads, answers from its database and writes back through L2CAP.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "stack/l2cap/l2cap.h"
#include "stack/l2cap/l2cap_registrations.h"
#include "stack/sdp/sdp.h"
#include "stack/stack_instance.h"
#include "tests/support/controller_pair.h"
#include "tests/support/l2cap_recorder.h"

namespace {

constexpr u8 kPageScanRepetitionR1 = 0x01;
constexpr int kRecords = 50;
// Room for the whole answer (50 lists of 52 octets and the headers) in one payload.
constexpr u16 kChannelPayload = 4096;

bool AddElement(u32 handle, u16 id, const std::vector<u8>& element) {
  return SdAddAttribute(handle, id, element.data(), static_cast<u32>(element.size()));
}

// A serial port record: class list, RFCOMM channel in the protocol list, a service name.
bool AddSerialPortRecord(u8 channel) {
  const u32 handle = SdAddSR();
  return handle != kSdpNoHandle && AddElement(handle, 0x0001, {0x35, 0x03, 0x19, 0x11, 0x01}) &&
         AddElement(handle, 0x0004,
                    {0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, channel}) &&
         AddElement(handle, 0x0100, {0x25, 0x03, 'C', 'O', 'M'}) && SdSetValid(handle);
}

// ServiceSearchAttributeRequest: pattern (serial port), maximum byte count 0xFFFF, IDs
// 0x0000-0xFFFF, no continuation.
const std::vector<u8> kRequest = {kSdpServiceSearchAttributeRequest,
                                  0x00, 0x01, 0x00, 0x0F,
                                  0x35, 0x03, 0x19, 0x11, 0x01,
                                  0xFF, 0xFF,
                                  0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF,
                                  0x00};

std::size_t LiveBlocks(ControllerPair& pair) { return pair.a.LiveAllocations() + pair.b.LiveAllocations(); }

// Each iteration: one request written on A's channel to B's PSM 1, and the pair run until A's
// user has the answer. A plays the remote client with a plain L2CAP user on PSM 1.
void BM_SdpServiceSearchAttribute(benchmark::State& state) {
  ControllerPair pair;
  L2capRecorder client{pair.a.instance};
  client.keepPayloads = false;
  if (!pair.StartBoth()) {
    state.SkipWithError("the stacks did not start");
    return;
  }
  const bool ready = pair.a.Enter([&] {
    L2UnregisterResponder(kSdpPsm);
    return client.Register(kSdpPsm) && L2SetReceiveMtu(kSdpPsm, kChannelPayload);
  }) && pair.b.Enter([] {
    L2().DefaultPayloadSize = kChannelPayload;
    for (int i = 1; i <= kRecords; ++i) {
      if (!AddSerialPortRecord(static_cast<u8>(i))) return false;
    }
    return true;
  });
  const BD_ADDR to = pair.AddressOf(kSideB);
  if (ready) pair.a.Enter([&] { L2CA_ConnectReq(kSdpPsm, &to, 0, kPageScanRepetitionR1, 0, 0, 1, false, false, false); });
  if (!ready || !pair.Run() || client.established.size() != 1) {
    state.SkipWithError("the channel did not open");
    pair.ShutdownBoth();
    return;
  }
  const u16 lcid = client.LastChannel();

  const std::size_t liveBefore = LiveBlocks(pair);
  const char* error = nullptr;
  for (auto _ : state) {
    const std::size_t received = client.payloadCount;
    const std::size_t octets = client.octetsReceived;
    const bool written = pair.a.Enter([&] {
      TStackBuffer* buffer = PayloadBuffer(kRequest);
      if (L2CA_WriteData(lcid, buffer)) return true;
      TlFreeBuf(buffer);
      return false;
    });
    if (!written || !pair.Run() || client.payloadCount != received + 1) {
      error = "no answer arrived";
      break;
    }
    // 5 + 2 + 3 + 50 lists of 52 octets + 1: every record came back whole.
    if (client.octetsReceived - octets != 2611) {
      error = "the answer did not hold every record";
      break;
    }
  }
  const std::size_t liveAfter = LiveBlocks(pair);
  if (error == nullptr && liveAfter != liveBefore) error = "the stacks hold another number of blocks than before";
  if (error != nullptr) state.SkipWithError(error);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  pair.ShutdownBoth();
}

}  // namespace

BENCHMARK(BM_SdpServiceSearchAttribute);
