// Feeds events to the event interpretation of a started stack, in buffers laid out as the lower
// transport lays them out, and checks that nothing leaks when the stack is shut down.
//
// Input:
//   octet 0          options: bit 0 fire every armed timer after the events; bit 1 make
//                    allocations fail after the number of successful ones given in octet 1
//   [octet 1]        that number, present only with bit 1
//   then records     event code, declared parameter length, content length n, n octets of
//                    content (fewer when the input ends first); the declared length is written
//                    into the event as it stands, whatever the content really is
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/support/fuzz_host.h"
#include "stack/core/stack_buffer.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/hci_events.h"

namespace {

constexpr std::uint8_t kFireTimers = 0x01;
constexpr std::uint8_t kFailAllocations = 0x02;
constexpr unsigned kEventHeaderLength = 3;

void DeliverEvent(FuzzHost& host, std::uint8_t code, std::uint8_t declared, const std::uint8_t* content,
                  std::size_t length) {
  host.Enter([&] {
    const unsigned total = static_cast<unsigned>(length) + kEventHeaderLength;
    // Exactly what the event holds, as the transport allocates it: a read past it is seen.
    TStackBuffer* buffer = TlAllocBuf(kStartReceivedEvent + total, kStartReceivedEvent, total);
    if (buffer == nullptr) return;
    std::uint8_t* data = TlBufData(buffer);
    data[0] = kIndicatorEvent;
    data[1] = code;
    data[2] = declared;
    if (length != 0) std::memcpy(data + kEventHeaderLength, content, length);
    InterpretHCIEvent(buffer);
  });
  host.CompleteWrites();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t pos = 0;
  const std::uint8_t options = data[pos++];
  int failAfter = -1;
  if ((options & kFailAllocations) != 0) {
    if (pos >= size) return 0;
    failAfter = data[pos++];
  }

  FuzzHost host;
  host.Start();
  host.CompleteWrites();
  host.failAllocationsAfter = failAfter;

  while (pos + 3 <= size) {
    const std::uint8_t code = data[pos];
    const std::uint8_t declared = data[pos + 1];
    std::size_t length = data[pos + 2];
    pos += 3;
    if (length > size - pos) length = size - pos;
    DeliverEvent(host, code, declared, data + pos, length);
    pos += length;
  }

  if ((options & kFireTimers) != 0) {
    // Expiries may reset the controller and arm new timers; two rounds reach those too.
    for (int round = 0; round < 2; ++round) {
      host.FireAllTimers();
      host.CompleteWrites();
    }
  }

  host.failAllocationsAfter = -1;
  host.Shutdown();
  if (host.LiveAllocations() != 0) std::abort();  // the stack leaked
  return 0;
}
