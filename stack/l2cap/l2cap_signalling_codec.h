// The L2CAP signalling channel's wire format: the packets the stack sends on channel 0x0001,
// the commands read out of a received signalling frame, and the options of a Configuration
// Request. Everything a peer sends is read through bounds: a command never beyond the frame,
// an option never beyond its command.
#pragma once

#include "stack/core/byte_reader.h"
#include "stack/core/stack_buffer.h"

// Signalling command codes.
inline constexpr u8 kL2CommandReject = 0x01;
inline constexpr u8 kL2ConnectionRequest = 0x02;
inline constexpr u8 kL2ConnectionResponse = 0x03;
inline constexpr u8 kL2ConfigurationRequest = 0x04;
inline constexpr u8 kL2ConfigurationResponse = 0x05;
inline constexpr u8 kL2DisconnectionRequest = 0x06;
inline constexpr u8 kL2DisconnectionResponse = 0x07;
inline constexpr u8 kL2EchoRequest = 0x08;
inline constexpr u8 kL2EchoResponse = 0x09;
inline constexpr u8 kL2InformationRequest = 0x0A;
inline constexpr u8 kL2InformationResponse = 0x0B;

// Channel ids.
inline constexpr u16 kL2SignallingChannel = 0x0001;
inline constexpr u16 kL2FirstDynamicChannel = 0x0040;

// Configuration option types (bit 7 set: a hint, which may be ignored).
inline constexpr u8 kL2OptionMtu = 0x01;
inline constexpr u8 kL2OptionFlushTimeout = 0x02;
inline constexpr u8 kL2OptionFlowSpecification = 0x03;
inline constexpr u8 kL2OptionHint = 0x80;
inline constexpr u8 kL2FlowSpecificationLength = 22;

// A signalling packet: L2CAP header (4), command header (4), then the command's data.
inline constexpr u16 kL2SignallingHeaders = 8;
// The longest signalling frame the stack joins and reads: what fits the longest ACL packet
// every controller may hand us (1021 octets, the L2CAP header included), whether it comes in
// that one packet or in pieces. A longer frame is dropped.
inline constexpr u16 kL2SignallingReceiveLimit = 1017;

// Flow specification: flags, service type, token rate, token bucket size, peak bandwidth,
// latency, delay variation.
struct TQoS {
  u8 flags;
  u8 serviceType;
  u32 tokenRate;
  u32 tokenBucketSize;
  u32 peakBandwidth;
  u32 latency;
  u32 delayVariation;
};
// What a new channel assumes until the peer says otherwise: best effort, no guarantees.
TQoS L2DefaultFlow();
bool FlowEqual(const TQoS& a, const TQoS& b);

// Builds a signalling packet with `dataLength` data octets left for the caller to fill (they
// follow the command header; see L2SignallingData). Null when no buffer can be had.
TStackBuffer* SetupLPBuffer(u8 code, u8 identifier, u16 dataLength);
u8* L2SignallingData(TStackBuffer* packet);

// One command of a received signalling frame. `data` points into the frame, `length` octets,
// all of them present.
struct TCommand {
  u8 code;
  u8 identifier;
  u16 length;
  const u8* data;
};
// Reads the next command of the frame. False when the frame holds no further whole command: it
// has ended, or the rest is too short for a command header, or the command claims more data
// than the frame carries (then nothing more of the frame can be trusted).
bool L2NextCommand(TByteReader& frame, TCommand* command);

// The options of a Configuration Request, as far as the stack understands them.
struct TConfigOptions {
  bool hasMtu = false;
  u16 mtu = 0;
  bool hasFlushTimeout = false;
  u16 flushTimeout = 0;
  bool hasFlow = false;
  TQoS flow{};
  // An option of unknown type that is not a hint came: the answer is "unknown options".
  bool hasUnknown = false;
  // Those options whole (type, length, value), one after the other as they came, as far as
  // they fit here: the answer lists them.
  u8 unknown[64] = {};
  u16 unknownLength = 0;
};
// Parses `length` octets of options. False when an option runs past them (the request is
// malformed). A known option of the wrong length is not used; hints of any type are skipped.
bool L2ParseConfigOptions(const u8* options, u16 length, TConfigOptions* parsed);
