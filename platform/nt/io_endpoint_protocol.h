// The frames of the I/O endpoint: how a program in another process reaches a port device of
// quenby over a Unix stream socket. One connection is one handle.
//
// Every frame is a 32-bit length (of what follows it) and then a body; all numbers are
// little-endian. The body starts with the frame kind (one octet) and the 64-bit id the client
// chose for the request; the rest depends on the kind:
//
//   client to server                                     rest of the body
//   open              the handle's name ("\\.\COM5")      name octets (1..kMaxObjectNameLength)
//   read              read up to `length` octets          u32 length
//   write             write the data                      data octets
//   device control    control code, input, output room    u32 code, u32 output length, input
//   query information class, room for the answer          u32 class, u32 length
//   set information   class and data                      u32 class, data octets
//   flush, clean-up, close                                (nothing)
//   cancel            cancels the request with this id    (nothing)
//
//   server to client
//   completion        the outcome of the request `id`     i32 status, u64 information, output
//
// Open comes first and once; every other request follows its successful completion. Each
// request but cancel is answered by exactly one completion, in whatever order they finish, so
// a handle may have several requests in flight at once. Clients number their requests from 1:
// a completion with kEndpointRefusalId answers no request but refuses the connection (its
// status says why), and the server closes the connection after it. A frame that breaks these rules, or is
// malformed or too long, ends the connection: the peer is not to be trusted to resynchronise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/nt/nt_status.h"

namespace nt {

enum class EndpointFrameKind : std::uint8_t {
  Open = 1,
  Read = 2,
  Write = 3,
  DeviceControl = 4,
  QueryInformation = 5,
  SetInformation = 6,
  Flush = 7,
  Cancel = 8,
  CleanUp = 9,
  Close = 10,
  Completion = 0x80,
};

// The most data one request carries either way (a write's data, a read's length, a device
// control's input or output room); larger transfers are split by the client.
inline constexpr std::size_t kEndpointMaxData = 1u << 20;
// The length prefix in front of every body.
inline constexpr std::size_t kEndpointLengthSize = 4;
// The longest fixed part of a body (a completion: kind, id, status, information).
inline constexpr std::size_t kEndpointMaxFixedBody = 1 + 8 + 4 + 8;
// Longer bodies are refused before a single octet of them is read.
inline constexpr std::size_t kEndpointMaxBody = kEndpointMaxFixedBody + kEndpointMaxData;

// The id of the completion by which the server refuses a connection.
inline constexpr std::uint64_t kEndpointRefusalId = 0;

struct EndpointFrame {
  EndpointFrameKind kind = EndpointFrameKind::Open;
  std::uint64_t id = 0;
  std::uint32_t length = 0;        // read, query information: the octets asked for
  std::uint32_t controlCode = 0;   // device control
  std::uint32_t outputLength = 0;  // device control: room for output
  std::uint32_t infoClass = 0;     // query and set information
  // completion
  NTSTATUS status = STATUS_SUCCESS;
  std::uint64_t information = 0;
  // open: the name; write, set information: the data; device control: the input;
  // completion: the output.
  std::vector<std::uint8_t> data{};

  bool operator==(const EndpointFrame&) const = default;
};

// The default place of the endpoint's socket: the environment variable QUENBY_IO_SOCKET when
// set and not empty, else "quenby/io" in $XDG_RUNTIME_DIR, else "/tmp/quenby-<uid>/io".
std::string DefaultEndpointSocketPath();

// Whether frames of this kind end with data of their own (open, write, device control, set
// information, completion); the others carry none, whatever frame.data holds.
bool EndpointFrameCarriesData(EndpointFrameKind kind);

// The whole frame, length prefix included. The frame must be one DecodeEndpointBody accepts
// (data within its bounds).
std::vector<std::uint8_t> EncodeEndpointFrame(const EndpointFrame& frame);
// The frame's length prefix and fixed fields, for data of `dataLength` octets that the sender
// sends right after them from where it lies (frame.data is not looked at). A kind without data
// announces none. Large writes and read completions go out this way without being copied.
std::vector<std::uint8_t> EncodeEndpointHead(const EndpointFrame& frame, std::size_t dataLength);

// The body length a prefix announces; empty when it is zero or longer than kEndpointMaxBody.
std::optional<std::size_t> EndpointBodyLength(std::span<const std::uint8_t, kEndpointLengthSize> prefix);

// The frame a body holds; empty when the body is malformed: an unknown kind, fields missing,
// octets left over after a fixed layout, a name or data beyond its bound.
std::optional<EndpointFrame> DecodeEndpointBody(std::span<const std::uint8_t> body);
// The same, with the data left in the body: frame.data stays empty and `data` views the octets
// (empty when the body is malformed), valid as long as the body is.
std::optional<EndpointFrame> DecodeEndpointBody(std::span<const std::uint8_t> body, std::span<const std::uint8_t>& data);

}  // namespace nt
