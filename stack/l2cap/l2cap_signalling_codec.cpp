// The signalling channel's wire format.
#include "stack/l2cap/l2cap_signalling_codec.h"

#include <cstring>

namespace {

// Converts between signalling commands and their little-endian octets. For sending, SetupLPBuffer
// allocates a packet and writes both headers, and the caller then fills the data behind them. For
// receiving, repeated calls of L2NextCommand on one reader split a frame into commands, and
// L2ParseConfigOptions walks the options inside a configuration request. Both rely on the reader's
// ok flag to notice a length that runs past the end.
constexpr u16 kCommandHeaderLength = 4;  // code, identifier, length (2)
constexpr u16 kOptionHeaderLength = 2;   // type, length
constexpr u16 kMtuLength = 2;
constexpr u16 kFlushTimeoutLength = 2;
constexpr u8 kBestEffort = 1;
// Room after the data that the signalling buffers keep, as every producer allocates a little
// more than it fills.
constexpr u16 kSignallingSlack = 1;

// Does no bounds check: the caller must have made sure of 22 octets, as the last field starts at
// 18 and takes 4.
TQoS ReadFlow(const u8* p) {
  TQoS flow{};
  flow.flags = p[0];
  flow.serviceType = p[1];
  flow.tokenRate = ReadLE32(p + 2);
  flow.tokenBucketSize = ReadLE32(p + 6);
  flow.peakBandwidth = ReadLE32(p + 10);
  flow.latency = ReadLE32(p + 14);
  flow.delayVariation = ReadLE32(p + 18);
  return flow;
}

void ListUnknown(TConfigOptions* parsed, const u8* option, u16 optionLength) {
  parsed->hasUnknown = true;
  // An option is listed whole or not at all. With 60 of the 64 octets used, one of 6 is left out,
  // yet a later one of 4 still fits; hasUnknown is set either way.
  if (parsed->unknownLength + optionLength > sizeof parsed->unknown) return;  // no room to list it
  std::memcpy(parsed->unknown + parsed->unknownLength, option, optionLength);
  parsed->unknownLength = static_cast<u16>(parsed->unknownLength + optionLength);
}

}  // namespace

TQoS L2DefaultFlow() { return TQoS{0, kBestEffort, 0, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF}; }

// Compares field by field, because padding between the one-octet and four-octet fields may differ
// in equal flows.
bool FlowEqual(const TQoS& a, const TQoS& b) {
  return a.flags == b.flags && a.serviceType == b.serviceType && a.tokenRate == b.tokenRate &&
         a.tokenBucketSize == b.tokenBucketSize && a.peakBandwidth == b.peakBandwidth && a.latency == b.latency &&
         a.delayVariation == b.delayVariation;
}

TStackBuffer* SetupLPBuffer(u8 code, u8 identifier, u16 dataLength) {
  const unsigned total = kL2SignallingHeaders + static_cast<unsigned>(dataLength);
  TStackBuffer* packet =
      TlAllocBuf(total + kStartL2capSignalling + kSignallingSlack, kStartL2capSignalling, total);
  if (packet == nullptr) return nullptr;
  u8* p = TlBufData(packet);
  // The outer length counts the command header but not the L2CAP header itself: 4 data octets give
  // 8 here, 4 in the command's own length field and 12 in the whole packet.
  WriteLE16(p, static_cast<u16>(dataLength + kCommandHeaderLength));  // L2CAP payload length
  WriteLE16(p + 2, kL2SignallingChannel);
  p[4] = code;
  p[5] = identifier;
  WriteLE16(p + 6, dataLength);
  return packet;
}

u8* L2SignallingData(TStackBuffer* packet) { return TlBufData(packet) + kL2SignallingHeaders; }

bool L2NextCommand(TByteReader& frame, TCommand* command) {
  if (!frame.ok || frame.Remaining() == 0) return false;
  command->code = frame.U8();
  command->identifier = frame.U8();
  command->length = frame.U16();
  command->data = frame.Octets(command->length);
  // One check covers all the reads above, so the command's fields may be used only after a true
  // result.
  return frame.ok;
}

bool L2ParseConfigOptions(const u8* options, u16 length, TConfigOptions* parsed) {
  TByteReader reader(options, length);
  while (reader.Remaining() > 0) {
    // Kept so that an unknown option can be copied together with its type and length.
    const u8* option = reader.pos;
    const u8 type = reader.U8();
    const u8 valueLength = reader.U8();
    const u8* value = reader.Octets(valueLength);
    // Options read before the faulty one stay in `parsed`, so its content counts only when the
    // result is true.
    if (!reader.ok) return false;  // the option runs past the request
    // Without the hint bit, 0x81 compares equal to the MTU type 0x01, so a known option is taken
    // with or without the bit. If a type comes twice, the later value wins.
    const u8 kind = static_cast<u8>(type & ~kL2OptionHint);
    if (kind == kL2OptionMtu && valueLength == kMtuLength) {
      parsed->hasMtu = true;
      parsed->mtu = ReadLE16(value);
    } else if (kind == kL2OptionFlushTimeout && valueLength == kFlushTimeoutLength) {
      parsed->hasFlushTimeout = true;
      parsed->flushTimeout = ReadLE16(value);
    } else if (kind == kL2OptionFlowSpecification && valueLength == kL2FlowSpecificationLength) {
      parsed->hasFlow = true;
      parsed->flow = ReadFlow(value);
    } else if (kind != kL2OptionMtu && kind != kL2OptionFlushTimeout && kind != kL2OptionFlowSpecification &&
               (type & kL2OptionHint) == 0) {
      // The length includes the option's header: a value of 9 octets is listed as 11.
      ListUnknown(parsed, option, static_cast<u16>(kOptionHeaderLength + valueLength));
    }
  }
  return true;
}
