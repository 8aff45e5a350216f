// Fuzzes the decoding of the I/O endpoint's frames: the input is a frame body as a client (or
// the server) sends it. A body that decodes must encode back to exactly the same octets, under a
// length prefix that announces it; a body that does not decode must leave nothing behind.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "platform/nt/io_endpoint_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> body(data, size);
  const std::optional<nt::EndpointFrame> frame = nt::DecodeEndpointBody(body);
  if (!frame) return 0;
  const std::vector<std::uint8_t> encoded = nt::EncodeEndpointFrame(*frame);
  const auto length =
      nt::EndpointBodyLength(std::span<const std::uint8_t, nt::kEndpointLengthSize>(encoded.data(), nt::kEndpointLengthSize));
  // Every accepted body has one encoding, and its length prefix is one the reader accepts.
  if (!length || *length != size) std::abort();
  if (!std::equal(body.begin(), body.end(), encoded.begin() + nt::kEndpointLengthSize)) std::abort();
  return 0;
}
