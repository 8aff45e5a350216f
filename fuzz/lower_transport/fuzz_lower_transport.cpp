// Fuzzes the lower transport: an arbitrary byte stream from the controller, cut into reads of
// arbitrary sizes, goes through the reader; every packet it delivers is checked and looped back
// into the out queue, so that the writer sees partial writes, held ACL packets, freed buffers
// and flushes in between.
//
// Input layout:
//   [0]      k, the number of control octets
//   [1..2]   the controller's announced ACL buffer size (little-endian)
//   [3]      bits 0-1: the controller's free ACL buffers at the start;
//            bits 2-7: v, when not 0 allocations fail once v - 1 of them have succeeded
//   [4..]    k control octets, used in turn, one per read:
//              bits 0-5  octets in this read (0: as many as the reader asked for)
//              bit 6     first flush the queued ACL packets of the last handle received
//              bit 7     first complete the outstanding write with that many octets (0: all)
//                        and give the controller a free buffer when it has none
//   rest     the byte stream
#include <cstdint>
#include <cstdlib>

#include "fuzz/support/fuzz_host.h"
#include "stack/hci/acl_links.h"
#include "stack/hci/hci_constants.h"
#include "stack/hci/lower_transport.h"

namespace {

constexpr u16 kLinkHandle = 0x0001;  // the one link with a record: its packets take buffers

// Stops the run: a broken invariant is a finding.
[[noreturn]] void Finding() { std::abort(); }

class TransportFuzzHost : public FuzzHost {
 public:
  void LsNeedToRead(u16 count, u8* destination) override {
    if (ReadArmed() || count == 0) Finding();  // one read of at least one octet at a time
    const TLowerTransportState& lt = instance.lt;
    CheckInside(destination, count, lt.ReadBuffer, sizeof lt.ReadBuffer);
    CheckInside(destination, count, lt.DiscardBuffer, sizeof lt.DiscardBuffer);
    FuzzHost::LsNeedToRead(count, destination);
  }

  u16 LsWrite(u16 count, const u8* source) override {
    if (count == 0 || source == nullptr) return 0;
    if (writeOutstanding) Finding();  // one write at a time
    writeOutstanding = count;
    return count;
  }

  // Completes the outstanding write with `n` octets (0 or more than asked: all of it).
  void CompleteWrite(u16 n) {
    if (writeOutstanding == 0) return;
    u16 done = (n == 0 || n > writeOutstanding) ? writeOutstanding : n;
    writeOutstanding = 0;
    Enter([done] { LtWriteDone(done); });
  }

  u16 writeOutstanding = 0;
  u16 lastAclHandle = kLinkHandle;

 private:
  // A read that starts inside one of the reader's own arrays must end inside it too.
  static void CheckInside(const u8* destination, u16 count, const u8* array, std::size_t size) {
    if (destination >= array && destination < array + size && destination + count > array + size) Finding();
  }
};

TransportFuzzHost* gHost = nullptr;

void CheckAndLoopBack(TStackBuffer* buffer, u8 indicator) {
  const u8* data = TlBufData(buffer);
  if (buffer->length == 0 || data[0] != indicator) Finding();
  if (indicator == kIndicatorEvent) {
    if (buffer->start != kStartReceivedEvent || buffer->length != data[2] + kLtEventHeaderOctets) Finding();
  } else {
    if (buffer->length < kLtAclHeaderOctets) Finding();
    u16 dataLength = ReadLE16(data + 3);
    if (buffer->start != kStartReceivedAcl || buffer->length != dataLength + kLtAclHeaderOctets ||
        dataLength > LtMaxAclDataLength()) {
      Finding();
    }
    gHost->lastAclHandle = static_cast<u16>(ReadLE16(data + 1) & kAclHandleMask);
  }
  // An event goes out like a command: anything that does not start with the ACL indicator.
  LtAddLsOutQueue(buffer, 0);
}

void EventSink(TStackBuffer* buffer) { CheckAndLoopBack(buffer, kIndicatorEvent); }
void AclSink(TStackBuffer* buffer) { CheckAndLoopBack(buffer, kIndicatorAcl); }

void GiveBufferIfNone(TransportFuzzHost& host) {
  TAclLinkState& acl = host.instance.acl;
  if (acl.BM_BufferCount > 0) return;
  acl.BM_BufferCount = 1;
  host.Enter([] { LtACLBuffersFreed(); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeader = 4;
  if (size < kHeader) return 0;
  const std::size_t controlCount = data[0];
  if (size < kHeader + controlCount) return 0;
  const u8* control = data + kHeader;
  const u8* stream = control + controlCount;
  const std::size_t streamSize = size - kHeader - controlCount;

  TransportFuzzHost host;
  gHost = &host;
  TAclLinkState& acl = host.instance.acl;
  acl.BM_BufferSize = ReadLE16(data + 1);
  acl.BM_BufferCount = static_cast<s16>(data[3] & 0x03);
  acl.AnzahlOpenLinks = 1;
  acl.OpenLinks[0] = TLinks{};
  acl.OpenLinks[0].handle = kLinkHandle;
  acl.OpenLinks[0].address = InvalidBD_ADDR;
  acl.OpenLinks[0].state = LinkOpen;
  if ((data[3] >> 2) != 0) host.failAllocationsAfter = (data[3] >> 2) - 1;

  host.Enter([] {
    ResetLTL();
    const TLtPacketSinks sinks{EventSink, AclSink};
    LtSetPacketSinks(&sinks);
    StartLTL();
  });

  std::size_t pos = 0;
  for (std::size_t step = 0; pos < streamSize; ++step) {
    const u8 c = controlCount != 0 ? control[step % controlCount] : 0;
    const u16 readSize = c & 0x3F;
    if (c & 0x40) {
      const u16 handle = host.lastAclHandle;
      host.Enter([handle] { LtFlush(handle); });
    }
    if (c & 0x80) {
      host.CompleteWrite(readSize);
      GiveBufferIfNone(host);
    }
    if (!host.ReadArmed()) Finding();  // every call leaves one read armed
    const std::size_t left = streamSize - pos;
    std::size_t n = host.CompleteRead(stream + pos, readSize != 0 && readSize < left ? readSize : left);
    if (n == 0) Finding();
    pos += n;
  }
  if (!host.ReadArmed()) Finding();

  // Drain the writer: everything queued must go out once the controller has buffers.
  host.failAllocationsAfter = -1;
  for (int i = 0; i < 100000 && host.instance.lt.Queue0 != nullptr; ++i) {
    host.instance.acl.BM_BufferCount = 0;
    GiveBufferIfNone(host);
    host.CompleteWrite(0);
  }
  if (host.instance.lt.Queue0 != nullptr || host.writeOutstanding != 0) Finding();

  host.Enter([] { LtStop(); });
  host.Enter([] { ShutdownLTL(); });
  if (host.LiveAllocations() != 0) Finding();  // a leak
  gHost = nullptr;
  return 0;
}
