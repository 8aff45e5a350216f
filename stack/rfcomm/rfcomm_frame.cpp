// The RFCOMM frame codec: FCS, writing frames into stack buffers, reading received frames.
#include "stack/rfcomm/rfcomm_frame.h"

#include "stack/core/byte_reader.h"

namespace {

// x^8 + x^2 + x + 1 with its bits reversed, because octets go through the register least
// significant bit first.
constexpr u8 kReflectedPolynomial = 0xE0;
constexpr u8 kFcsInitial = 0xFF;
// Octets covered by the FCS: UIH leaves the length field out so that a UIH frame can be checked
// before its length is known; the other types cover the first length octet as well.
constexpr std::size_t kUihCovered = 2;
constexpr std::size_t kOtherCovered = 3;

constexpr std::array<u8, 256> MakeCrcTable() {
  std::array<u8, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    u8 reg = static_cast<u8>(i);
    for (int bit = 0; bit < 8; ++bit) {
      reg = (reg & 1) != 0 ? static_cast<u8>((reg >> 1) ^ kReflectedPolynomial) : static_cast<u8>(reg >> 1);
    }
    table[i] = reg;
  }
  return table;
}

u8 RunFcsRegister(const u8* data, std::size_t count) {
  u8 reg = kFcsInitial;
  for (std::size_t i = 0; i < count; ++i) reg = crctable[reg ^ data[i]];
  return reg;
}

bool IsFrameType(u8 type) {
  return type == kFrameSABM || type == kFrameUA || type == kFrameDM || type == kFrameDISC || type == kFrameUIH;
}

std::size_t CoveredOctets(TFrameType type) { return type == kFrameUIH ? kUihCovered : kOtherCovered; }

}  // namespace

const std::array<u8, 256> crctable = MakeCrcTable();

u8 CalcFCS(const u8* data, std::size_t count) {
  if (count == 0) return 0;
  return static_cast<u8>(0xFF - RunFcsRegister(data, count));
}

bool CheckFCS(const u8* data, std::size_t count, u8 fcs) {
  return crctable[RunFcsRegister(data, count) ^ fcs] == kRfFcsGoodRemainder;
}

u8 RfHeaderLength(u16 informationLength, bool withCredits) {
  const u8 lengthOctets = informationLength <= kRfShortLengthLimit ? 1 : 2;
  return static_cast<u8>(2 + lengthOctets + (withCredits ? 1 : 0));
}

bool RfWriteFrame(TStackBuffer* buffer, u8 dlci, u8 cr, TFrameType type, u8 pf, s32 credits) {
  if (buffer == nullptr || dlci > kRfHighestAddressDlci || !IsFrameType(type)) return false;
  const bool withCredits = credits != kRfNoCredits;
  // Credits travel only on UIH frames of data links; DLCI 0 never uses credit flow.
  if (withCredits && (type != kFrameUIH || dlci == 0 || credits < 0 || credits > 0xFF)) return false;
  const u16 informationLength = buffer->length;
  if (informationLength > kRfLongestInformation) return false;
  const u8 header = RfHeaderLength(informationLength, withCredits);
  if (buffer->start < sizeof(TStackBuffer) + header) return false;

  if (withCredits) pf = 1;  // the credit octet is announced by P/F
  TlAdjBufStart(buffer, -static_cast<s32>(header));
  u8* frame = TlBufData(buffer);
  frame[0] = static_cast<u8>(dlci << 2 | (cr != 0 ? kRfAddressCR : 0) | kRfAddressEA);
  frame[1] = static_cast<u8>(type | (pf != 0 ? kRfControlPF : 0));
  if (informationLength <= kRfShortLengthLimit) {
    frame[2] = static_cast<u8>(informationLength << 1 | kRfLengthEA);
  } else {
    // EA = 0 in the first octet: the length goes on in the next one.
    frame[2] = static_cast<u8>((informationLength & 0x7F) << 1);
    frame[3] = static_cast<u8>(informationLength >> 7);
  }
  if (withCredits) frame[header - 1] = static_cast<u8>(credits);
  frame[header + informationLength] = CalcFCS(frame, CoveredOctets(type));
  buffer->length = static_cast<u16>(header + informationLength + 1);
  return true;
}

TRfParseResult RfParseFrame(const u8* data, std::size_t length, bool creditFlow, TRfFrame* frame) {
  TByteReader reader(data, length);
  const u8 address = reader.U8();
  const u8 control = reader.U8();
  const u8 firstLength = reader.U8();
  // EA = 1 ends the length field; else a second octet carries the high bits.
  const bool longLength = (firstLength & kRfLengthEA) == 0;
  const u8 secondLength = longLength ? reader.U8() : 0;
  if (!reader.ok) return TRfParseResult::kTooShort;

  if ((address & kRfAddressEA) == 0) return TRfParseResult::kBadAddress;
  const u8 dlci = static_cast<u8>(address >> 2);
  const u8 typeOctet = static_cast<u8>(control & ~kRfControlPF);
  if (!IsFrameType(typeOctet)) return TRfParseResult::kUnknownType;
  const TFrameType type = static_cast<TFrameType>(typeOctet);
  const u8 pf = (control & kRfControlPF) != 0 ? 1 : 0;

  const bool hasCredits = creditFlow && type == kFrameUIH && pf != 0;
  // The multiplexer's own channel never runs credit flow, so it never carries a credit octet.
  if (hasCredits && dlci == 0) return TRfParseResult::kCreditNotAllowed;
  const u8 credits = hasCredits ? reader.U8() : 0;
  if (!reader.ok) return TRfParseResult::kTooShort;
  if (reader.Remaining() < 1) return TRfParseResult::kTooShort;  // no room for the FCS

  const u16 announced = static_cast<u16>(firstLength >> 1 | secondLength << 7);
  const u8 header = static_cast<u8>(reader.pos - data);
  std::size_t informationLength = 0;
  if (type == kFrameUIH) {
    // The FCS is the last octet received; the information field is all that lies before it.
    informationLength = reader.Remaining() - 1;
    if (announced > informationLength) return TRfParseResult::kLengthPastPayload;
  } else {
    if (announced > reader.Remaining() - 1) return TRfParseResult::kLengthPastPayload;
    informationLength = announced;
  }
  if (informationLength > kRfLongestInformation) return TRfParseResult::kTooLong;
  const u8* information = reader.Octets(informationLength);
  const u8 fcs = reader.U8();
  if (!reader.ok) return TRfParseResult::kTooShort;
  if (!CheckFCS(data, CoveredOctets(type), fcs)) return TRfParseResult::kBadFcs;

  frame->dlci = dlci;
  frame->cr = (address & kRfAddressCR) != 0 ? 1 : 0;
  frame->type = type;
  frame->pf = pf;
  frame->hasCredits = hasCredits ? 1 : 0;
  frame->credits = credits;
  frame->information = information;
  frame->informationLength = static_cast<u16>(informationLength);
  frame->announcedLength = announced;
  frame->headerLength = header;
  frame->frameLength = static_cast<u16>(header + informationLength + 1);
  return TRfParseResult::kOk;
}
