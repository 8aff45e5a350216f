// The RFCOMM frame codec: the frame check sequence, frames written into a stack buffer in front
// of and behind its information field, and received frames read and checked octet by octet.
//
// A frame on the wire:
//   address   EA (bit 0) = 1, C/R (bit 1), DLCI (bits 2-7)
//   control   frame type, bit 4 = P/F
//   length    one octet (L << 1 | 1) for L <= 127, else two: (L & 0x7F) << 1 (EA = 0), L >> 7
//   credits   one octet, only on UIH with P/F = 1 on a link with credit flow
//   information, L octets
//   FCS       over address and control for UIH, over address, control and the first length
//             octet for every other type
#pragma once

#include <array>
#include <cstddef>

#include "stack/core/bt_types.h"
#include "stack/core/stack_buffer.h"

// The control octet with P/F clear. Received control octets are compared after masking out P/F.
enum TFrameType : u8 {
  kFrameSABM = 0x2F,
  kFrameUA = 0x63,
  kFrameDM = 0x0F,
  kFrameDISC = 0x43,
  kFrameUIH = 0xEF,
};

inline constexpr u8 kRfAddressEA = 0x01;
inline constexpr u8 kRfAddressCR = 0x02;
inline constexpr u8 kRfControlPF = 0x10;
inline constexpr u8 kRfLengthEA = 0x01;
// The address field carries DLCIs 0-63; links use 0-60 only. The codec reads and writes any of
// them, so that a SABM for a DLCI no link can use is read and answered with DM.
inline constexpr u8 kRfHighestAddressDlci = 63;
inline constexpr u8 kRfHighestDlci = 60;
inline constexpr u16 kRfShortLengthLimit = 127;  // longest information field with a one-octet length
inline constexpr u16 kRfLongestInformation = 0x7FFF;  // what the two-octet length field can carry
inline constexpr u8 kRfLongestHeader = 5;       // address, control, two length octets, credits
// The FCS register after a received frame's covered octets and its FCS have been run through it.
inline constexpr u8 kRfFcsGoodRemainder = 0xCF;

// A buffer for a frame without information field: total size and header room.
inline constexpr unsigned kRfEmptyFrameSize = 54;
inline constexpr u16 kStartRfcommFrame = 20;

// Frame built without a credit octet.
inline constexpr s32 kRfNoCredits = -1;

// The reflected CRC-8 table of x^8 + x^2 + x + 1.
extern const std::array<u8, 256> crctable;

// The FCS of `count` octets (0 for an empty range): register from 0xFF, ones' complement sent.
u8 CalcFCS(const u8* data, std::size_t count);
// True when `fcs` is the right FCS for the `count` covered octets.
bool CheckFCS(const u8* data, std::size_t count, u8 fcs);

// Octets written in front of the information field: address, control, length, credit octet.
u8 RfHeaderLength(u16 informationLength, bool withCredits);

// Turns the buffer's data (the information field, possibly empty) into a frame: writes the header
// into the header room in front of it, moving `start` back, and the FCS after it. The caller
// leaves one octet of room behind the data. `credits` is 0-255, or kRfNoCredits; a credit octet
// forces P/F = 1. Refused (false, buffer unchanged): a DLCI above 63, an unknown type, credits on
// anything but UIH on a data link, credits above 255, an information field too long for the
// length field, or too little header room.
bool RfWriteFrame(TStackBuffer* buffer, u8 dlci, u8 cr, TFrameType type, u8 pf, s32 credits);

enum class TRfParseResult : u8 {
  kOk,
  kTooShort,          // fewer octets than address, control, length, (credits) and FCS
  kBadAddress,        // EA of the address octet is 0: a longer address is not used by RFCOMM
  kUnknownType,       // control octet is none of the frame types
  kLengthPastPayload, // the length field announces more octets than were received
  kTooLong,           // a UIH frame with more information than a length field can announce
  kBadFcs,
  kCreditNotAllowed,  // a credit octet where credit flow cannot be in use (DLCI 0)
};

// A received frame, read in place: `information` points into the received octets.
struct TRfFrame {
  u8 dlci;
  u8 cr;
  TFrameType type;
  u8 pf;
  u8 hasCredits;
  u8 credits;
  const u8* information;
  u16 informationLength;
  u16 announcedLength;  // what the length field says
  u8 headerLength;      // address, control, length octets and the credit octet
  u16 frameLength;      // octets the frame takes, FCS included
};

// Reads the frame at the start of `data`. `creditFlow` says that the link uses credit-based flow
// control, so a UIH frame with P/F = 1 carries a credit octet. On kOk `frame` is filled.
//
// The length field is only partly protected: for UIH the FCS does not cover it, so the
// information field of a UIH frame is everything between the header and the last octet (the
// FCS); a length field that announces more than that is refused. For the other types the FCS
// follows the announced information field and octets after it are not part of the frame.
TRfParseResult RfParseFrame(const u8* data, std::size_t length, bool creditFlow, TRfFrame* frame);
