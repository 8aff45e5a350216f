// Shared by the event interpretation files only: the outcome of one event's handling, the
// handlers that live in their own files, and the numbers of the event formats they read.
#pragma once

#include "stack/core/byte_reader.h"
#include "stack/hci/hci_state.h"

// What InterpretHCIEvent does with an event after its handler ran.
struct TEventOutcome {
  bool dropped = false;  // malformed: freed, nothing else done (no release, no forwarding)
  bool release = false;  // the controller takes the next command (ClearCommandQueue0)
  bool forward = false;  // pass the buffer to the monitoring callbacks instead of freeing it
};

inline TEventOutcome EventDropped() { return {true, false, false}; }
inline TEventOutcome EventConsumed() { return {}; }
inline TEventOutcome EventForwarded() { return {false, false, true}; }

// Each handler reads all the fields it needs from `parameters` before it changes anything, and
// returns EventDropped() when they are not all there.
TEventOutcome HandleConnectionComplete(TByteReader& parameters);
TEventOutcome HandleConnectionRequest(TByteReader& parameters);
TEventOutcome HandleDisconnectionComplete(TByteReader& parameters);
TEventOutcome HandleCommandComplete(TByteReader& parameters);
TEventOutcome HandleCommandStatus(TByteReader& parameters);

// Resets the controller now and queues the initialisation sequence behind the reset.
void ResetControllerAndInitialise();

// A link that has been made and not yet taken down: its handle is valid and must not be
// overwritten or removed by events about another connection attempt to the same device.
bool LinkIsLive(const BD_ADDR* address);

// Event format numbers.
inline constexpr u16 kEventHeaderLength = 3;          // indicator, event code, parameter length
inline constexpr std::size_t kInquiryResponseLength = 14;  // address, 3 page scan values, class, clock offset
inline constexpr std::size_t kRemoteNameLength = 248;  // the name field; a full name has no NUL
inline constexpr std::size_t kLinkKeyLength = 16;
inline constexpr std::size_t kClassOfDeviceLength = 3;
inline constexpr std::size_t kFeaturesLength = 8;

// The switch feature: bit 5 of octet 0 of the LMP features.
inline constexpr int kFeatureSwitchOctet = 0;
inline constexpr u8 kFeatureSwitchBit = 0x20;
// Link policy setting bit 0: master-slave switch enabled.
inline constexpr u16 kLinkPolicyEnableRoleSwitch = 0x0001;

// Create Connection forms (EBM_Version): the older 12-octet form and the 13-octet form.
inline constexpr int kCreateConnectionOlderForm = 0;
inline constexpr int kCreateConnectionCurrentForm = 1;

// An inquiry that ends sooner than this after it was sent, with no link open, means the radio
// module has got stuck; a reset brings it back.
inline constexpr u32 kExpectedInquiryLengthMs = 1000;

// Values of the initialisation sequence.
inline constexpr u16 kPageTimeoutSlots = 0x2000;  // 8192 slots, 5.12 s
inline constexpr u8 kPinTypeVariable = 0;
inline constexpr u8 kScanEnableInquiryAndPage = 3;
