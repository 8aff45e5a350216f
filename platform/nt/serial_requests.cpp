/*
 * Converts the serial request records between structs and raw octets. Each decoder compares the
 * buffer with the record's kSize once and then reads at fixed offsets, which the encoders use as
 * well. The decoders fill the structs by position, so the field order in the header is part of the
 * layout.
 */
#include "platform/nt/serial_requests.h"

namespace nt {

namespace {

// Puts the value together octet by octet, so neither the host's byte order nor the alignment of
// `in` matters: 80 25 00 00 gives 0x2580, or 9600. The caller must have checked that four octets
// follow `at`.
std::uint32_t ReadU32(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
         static_cast<std::uint32_t>(in[at + 2]) << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
}

void WriteU32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value) {
  // Lowest octet first, the inverse of ReadU32.
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::optional<SerialTimeouts> DecodeTimeouts(std::span<const std::uint8_t> input) {
  if (input.size() < SerialTimeouts::kSize) return std::nullopt;
  return SerialTimeouts{ReadU32(input, 0), ReadU32(input, 4), ReadU32(input, 8), ReadU32(input, 12),
                        ReadU32(input, 16)};
}

std::optional<SerialLineControl> DecodeLineControl(std::span<const std::uint8_t> input) {
  if (input.size() < SerialLineControl::kSize) return std::nullopt;
  return SerialLineControl{input[0], input[1], input[2]};
}

std::optional<SerialHandFlow> DecodeHandFlow(std::span<const std::uint8_t> input) {
  if (input.size() < SerialHandFlow::kSize) return std::nullopt;
  return SerialHandFlow{ReadU32(input, 0), ReadU32(input, 4), ReadU32(input, 8), ReadU32(input, 12)};
}

bool EncodeHandFlow(const SerialHandFlow& handFlow, std::span<std::uint8_t> output) {
  // Checked before the first write, so a short buffer is left untouched.
  if (output.size() < SerialHandFlow::kSize) return false;
  WriteU32(output, 0, handFlow.controlHandShake);
  WriteU32(output, 4, handFlow.flowReplace);
  WriteU32(output, 8, handFlow.xonLimit);
  WriteU32(output, 12, handFlow.xoffLimit);
  return true;
}

// The span's fixed extent carries the length in its type, which is why there is no run-time check
// or result here.
void EncodeTimeouts(const SerialTimeouts& timeouts, std::span<std::uint8_t, SerialTimeouts::kSize> output) {
  WriteU32(output, 0, timeouts.readIntervalTimeout);
  WriteU32(output, 4, timeouts.readTotalTimeoutMultiplier);
  WriteU32(output, 8, timeouts.readTotalTimeoutConstant);
  WriteU32(output, 12, timeouts.writeTotalTimeoutMultiplier);
  WriteU32(output, 16, timeouts.writeTotalTimeoutConstant);
}

void EncodeLineControl(const SerialLineControl& line, std::span<std::uint8_t, SerialLineControl::kSize> output) {
  output[0] = line.stopBits;
  output[1] = line.parity;
  output[2] = line.wordLength;
}

}  // namespace nt
