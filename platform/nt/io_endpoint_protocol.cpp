/*
 * Translates between EndpointFrame values and the octets sent over the endpoint's socket, and
 * works out the socket's default path. A receiver reads the four-octet prefix, has
 * EndpointBodyLength check it, reads that many octets and passes them to DecodeEndpointBody. A
 * sender uses EncodeEndpointFrame, or EncodeEndpointHead when the data goes out separately. The
 * encoders check no bounds; the decoder does. Both switch on the frame kind, and their fields must
 * keep the same order and widths. No state is kept between calls.
 */
#include "platform/nt/io_endpoint_protocol.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/nt/object_name_space.h"

namespace nt {

namespace {

// Reads the fields of a body from the other process; a read past the end sets `ok` false for
// good, so a decoder reads every field and checks once.
class BodyReader {
 public:
  // Only a view is kept, so the body must outlive the reader and the spans Rest returns.
  explicit BodyReader(std::span<const std::uint8_t> body) : body_(body) {}

  bool ok = true;

  // Cannot wrap below zero: at_ moves only after a length check, or to the very end.
  std::size_t Remaining() const { return body_.size() - at_; }
  std::uint8_t U8() { return static_cast<std::uint8_t>(Number(1)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Number(4)); }
  std::uint64_t U64() { return Number(8); }
  // The octets to the end of the body, where they lie.
  std::span<const std::uint8_t> Rest() {
    // This does not look at `ok`: after a failed read it still returns the octets left over, so
    // the result counts only once `ok` has been checked.
    const std::span<const std::uint8_t> rest = body_.subspan(at_);
    at_ = body_.size();
    return rest;
  }

 private:
  // Reads a little-endian number of up to 8 octets: 00 10 00 00 gives 0x10 << 8 = 4096. A failed
  // read returns 0 and leaves at_ where it was.
  std::uint64_t Number(std::size_t octets) {
    if (!ok || Remaining() < octets) {
      ok = false;
      return 0;
    }
    std::uint64_t value = 0;
    // Each octet is widened before the shift, which reaches 56 bits for a 64-bit number, more than
    // an int holds.
    for (std::size_t i = 0; i < octets; ++i) value |= static_cast<std::uint64_t>(body_[at_ + i]) << (8 * i);
    at_ += octets;
    return value;
  }

  std::span<const std::uint8_t> body_;
  std::size_t at_ = 0;
};

// Appends the lowest octets first and drops whatever lies above `octets`: 0x1234 in four octets
// becomes 34 12 00 00.
void PutNumber(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t octets) {
  for (std::size_t i = 0; i < octets; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool WithinData(std::size_t octets) { return octets <= kEndpointMaxData; }

}  // namespace

std::string DefaultEndpointSocketPath() {
  const char* set = std::getenv("QUENBY_IO_SOCKET");
  if (set != nullptr && *set != '\0') return set;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return std::string(runtime) + "/quenby/io";
  return "/tmp/quenby-" + std::to_string(::getuid()) + "/io";
}

bool EndpointFrameCarriesData(EndpointFrameKind kind) {
  switch (kind) {
    case EndpointFrameKind::Open:
    case EndpointFrameKind::Write:
    case EndpointFrameKind::DeviceControl:
    case EndpointFrameKind::SetInformation:
    case EndpointFrameKind::Completion:
      return true;
    default:
      return false;
  }
}

std::vector<std::uint8_t> EncodeEndpointHead(const EndpointFrame& frame, std::size_t dataLength) {
  std::vector<std::uint8_t> out;
  // Room for the largest head, 4 + 21 octets, so that the appends below do not reallocate.
  out.reserve(kEndpointLengthSize + kEndpointMaxFixedBody);
  PutNumber(out, 0, kEndpointLengthSize);  // filled in at the end
  PutNumber(out, static_cast<std::uint8_t>(frame.kind), 1);
  PutNumber(out, frame.id, 8);
  switch (frame.kind) {
    case EndpointFrameKind::Read:
      PutNumber(out, frame.length, 4);
      break;
    case EndpointFrameKind::DeviceControl:
      PutNumber(out, frame.controlCode, 4);
      PutNumber(out, frame.outputLength, 4);
      break;
    case EndpointFrameKind::QueryInformation:
      PutNumber(out, frame.infoClass, 4);
      PutNumber(out, frame.length, 4);
      break;
    case EndpointFrameKind::SetInformation:
      PutNumber(out, frame.infoClass, 4);
      break;
    case EndpointFrameKind::Completion:
      PutNumber(out, static_cast<std::uint32_t>(frame.status), 4);
      PutNumber(out, frame.information, 8);
      break;
    default:
      break;
  }
  // Announcing octets that are never sent would make the peer swallow the start of the next frame
  // as this one's data.
  if (!EndpointFrameCarriesData(frame.kind)) dataLength = 0;
  // The prefix does not count itself: a write of 100 octets has a 13-octet head and announces 13 -
  // 4 + 100 = 109.
  const std::size_t bodyLength = out.size() - kEndpointLengthSize + dataLength;
  for (std::size_t i = 0; i < kEndpointLengthSize; ++i) out[i] = static_cast<std::uint8_t>(bodyLength >> (8 * i));
  return out;
}

std::vector<std::uint8_t> EncodeEndpointFrame(const EndpointFrame& frame) {
  std::vector<std::uint8_t> out = EncodeEndpointHead(frame, frame.data.size());
  if (EndpointFrameCarriesData(frame.kind)) out.insert(out.end(), frame.data.begin(), frame.data.end());
  return out;
}

std::optional<std::size_t> EndpointBodyLength(std::span<const std::uint8_t, kEndpointLengthSize> prefix) {
  std::size_t length = 0;
  for (std::size_t i = 0; i < kEndpointLengthSize; ++i) length |= static_cast<std::size_t>(prefix[i]) << (8 * i);
  // Every body holds at least a kind and an id; the bound keeps a peer from making us allocate
  // whatever it announces.
  if (length == 0 || length > kEndpointMaxBody) return std::nullopt;
  return length;
}

std::optional<EndpointFrame> DecodeEndpointBody(std::span<const std::uint8_t> body) {
  std::span<const std::uint8_t> data;
  std::optional<EndpointFrame> frame = DecodeEndpointBody(body, data);
  // Copies the octets, so this frame may outlive the body, unlike the view the other overload
  // gives.
  if (frame) frame->data.assign(data.begin(), data.end());
  return frame;
}

std::optional<EndpointFrame> DecodeEndpointBody(std::span<const std::uint8_t> body, std::span<const std::uint8_t>& data) {
  data = {};
  BodyReader reader(body);
  EndpointFrame frame;
  // Any octet may arrive here; one that names no kind ends in the default case below.
  frame.kind = static_cast<EndpointFrameKind>(reader.U8());
  frame.id = reader.U64();
  bool withinBounds = true;
  switch (frame.kind) {
    case EndpointFrameKind::Open:
      data = reader.Rest();
      withinBounds = !data.empty() && data.size() <= kMaxObjectNameLength;
      break;
    case EndpointFrameKind::Read:
      frame.length = reader.U32();
      // A 13-octet read frame can ask for nearly 4 GiB, and the server sizes a buffer by this
      // number, so it is bounded here.
      withinBounds = WithinData(frame.length);
      break;
    case EndpointFrameKind::Write:
      data = reader.Rest();
      withinBounds = WithinData(data.size());
      break;
    case EndpointFrameKind::DeviceControl:
      frame.controlCode = reader.U32();
      frame.outputLength = reader.U32();
      data = reader.Rest();
      withinBounds = WithinData(frame.outputLength) && WithinData(data.size());
      break;
    case EndpointFrameKind::QueryInformation:
      frame.infoClass = reader.U32();
      frame.length = reader.U32();
      withinBounds = WithinData(frame.length);
      break;
    case EndpointFrameKind::SetInformation:
      frame.infoClass = reader.U32();
      data = reader.Rest();
      withinBounds = WithinData(data.size());
      break;
    case EndpointFrameKind::Flush:
    case EndpointFrameKind::Cancel:
    case EndpointFrameKind::CleanUp:
    case EndpointFrameKind::Close:
      break;
    case EndpointFrameKind::Completion:
      frame.status = static_cast<NTSTATUS>(reader.U32());
      frame.information = reader.U64();
      data = reader.Rest();
      withinBounds = WithinData(data.size());
      break;
    default:
      return std::nullopt;
  }
  // A fixed layout with octets to spare is as malformed as one cut short.
  if (!reader.ok || reader.Remaining() != 0 || !withinBounds) {
    // Rest may have set the view before the check failed; the caller must not be left with octets
    // of a refused body.
    data = {};
    return std::nullopt;
  }
  return frame;
}

}  // namespace nt
