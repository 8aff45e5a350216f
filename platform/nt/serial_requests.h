// The serial requests, with the codes and buffer layouts of the standard serial driver:
// device-control codes (device type 0x1B, buffered, any access) and the records they carry,
// little-endian as on the wire of the I/O endpoint. The driver sends some of them to its lower
// serial port; its own ports serve them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace nt {

// CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr std::uint32_t SerialControlCode(std::uint32_t function) { return (0x1Bu << 16) | (function << 2); }

// The serial device-control codes, in the order of their function numbers.
inline constexpr std::uint32_t IOCTL_SERIAL_SET_BAUD_RATE = SerialControlCode(1);  // 0x1B0004
inline constexpr std::uint32_t IOCTL_SERIAL_SET_QUEUE_SIZE = SerialControlCode(2);  // 0x1B0008
inline constexpr std::uint32_t IOCTL_SERIAL_SET_LINE_CONTROL = SerialControlCode(3);  // 0x1B000C
inline constexpr std::uint32_t IOCTL_SERIAL_SET_BREAK_ON = SerialControlCode(4);  // 0x1B0010
inline constexpr std::uint32_t IOCTL_SERIAL_SET_BREAK_OFF = SerialControlCode(5);  // 0x1B0014
inline constexpr std::uint32_t IOCTL_SERIAL_IMMEDIATE_CHAR = SerialControlCode(6);  // 0x1B0018
inline constexpr std::uint32_t IOCTL_SERIAL_SET_TIMEOUTS = SerialControlCode(7);  // 0x1B001C
inline constexpr std::uint32_t IOCTL_SERIAL_GET_TIMEOUTS = SerialControlCode(8);  // 0x1B0020
inline constexpr std::uint32_t IOCTL_SERIAL_SET_DTR = SerialControlCode(9);  // 0x1B0024
inline constexpr std::uint32_t IOCTL_SERIAL_CLR_DTR = SerialControlCode(10);  // 0x1B0028
inline constexpr std::uint32_t IOCTL_SERIAL_RESET_DEVICE = SerialControlCode(11);  // 0x1B002C
inline constexpr std::uint32_t IOCTL_SERIAL_SET_RTS = SerialControlCode(12);  // 0x1B0030
inline constexpr std::uint32_t IOCTL_SERIAL_CLR_RTS = SerialControlCode(13);  // 0x1B0034
inline constexpr std::uint32_t IOCTL_SERIAL_SET_XOFF = SerialControlCode(14);  // 0x1B0038
inline constexpr std::uint32_t IOCTL_SERIAL_SET_XON = SerialControlCode(15);  // 0x1B003C
inline constexpr std::uint32_t IOCTL_SERIAL_GET_WAIT_MASK = SerialControlCode(16);  // 0x1B0040
inline constexpr std::uint32_t IOCTL_SERIAL_SET_WAIT_MASK = SerialControlCode(17);  // 0x1B0044
inline constexpr std::uint32_t IOCTL_SERIAL_WAIT_ON_MASK = SerialControlCode(18);  // 0x1B0048
inline constexpr std::uint32_t IOCTL_SERIAL_PURGE = SerialControlCode(19);  // 0x1B004C
inline constexpr std::uint32_t IOCTL_SERIAL_GET_BAUD_RATE = SerialControlCode(20);  // 0x1B0050
inline constexpr std::uint32_t IOCTL_SERIAL_GET_LINE_CONTROL = SerialControlCode(21);  // 0x1B0054
inline constexpr std::uint32_t IOCTL_SERIAL_GET_CHARS = SerialControlCode(22);  // 0x1B0058
inline constexpr std::uint32_t IOCTL_SERIAL_SET_CHARS = SerialControlCode(23);  // 0x1B005C
inline constexpr std::uint32_t IOCTL_SERIAL_GET_HANDFLOW = SerialControlCode(24);  // 0x1B0060
inline constexpr std::uint32_t IOCTL_SERIAL_SET_HANDFLOW = SerialControlCode(25);  // 0x1B0064
inline constexpr std::uint32_t IOCTL_SERIAL_GET_MODEMSTATUS = SerialControlCode(26);  // 0x1B0068
inline constexpr std::uint32_t IOCTL_SERIAL_GET_COMMSTATUS = SerialControlCode(27);  // 0x1B006C
inline constexpr std::uint32_t IOCTL_SERIAL_XOFF_COUNTER = SerialControlCode(28);  // 0x1B0070
inline constexpr std::uint32_t IOCTL_SERIAL_GET_PROPERTIES = SerialControlCode(29);  // 0x1B0074
inline constexpr std::uint32_t IOCTL_SERIAL_GET_DTRRTS = SerialControlCode(30);  // 0x1B0078
inline constexpr std::uint32_t IOCTL_SERIAL_LSRMST_INSERT = SerialControlCode(31);  // 0x1B007C
inline constexpr std::uint32_t IOCTL_SERIAL_CONFIG_SIZE = SerialControlCode(32);  // 0x1B0080
inline constexpr std::uint32_t IOCTL_SERIAL_GET_COMMCONFIG = SerialControlCode(33);  // 0x1B0084
inline constexpr std::uint32_t IOCTL_SERIAL_SET_COMMCONFIG = SerialControlCode(34);  // 0x1B0088
inline constexpr std::uint32_t IOCTL_SERIAL_GET_STATS = SerialControlCode(35);  // 0x1B008C
inline constexpr std::uint32_t IOCTL_SERIAL_CLEAR_STATS = SerialControlCode(36);  // 0x1B0090

// SERIAL_TIMEOUTS: five 32-bit values, in milliseconds. All zero: a read completes only when
// every octet asked for has arrived.
struct SerialTimeouts {
  std::uint32_t readIntervalTimeout = 0;
  std::uint32_t readTotalTimeoutMultiplier = 0;
  std::uint32_t readTotalTimeoutConstant = 0;
  std::uint32_t writeTotalTimeoutMultiplier = 0;
  std::uint32_t writeTotalTimeoutConstant = 0;
  static constexpr std::size_t kSize = 20;
  bool WaitsForEveryOctet() const {
    return readIntervalTimeout == 0 && readTotalTimeoutMultiplier == 0 && readTotalTimeoutConstant == 0 &&
           writeTotalTimeoutMultiplier == 0 && writeTotalTimeoutConstant == 0;
  }
};

// SERIAL_LINE_CONTROL: three octets in this order.
inline constexpr std::uint8_t STOP_BIT_1 = 0;
inline constexpr std::uint8_t STOP_BITS_1_5 = 1;
inline constexpr std::uint8_t STOP_BITS_2 = 2;
inline constexpr std::uint8_t NO_PARITY = 0;
inline constexpr std::uint8_t ODD_PARITY = 1;
inline constexpr std::uint8_t EVEN_PARITY = 2;
inline constexpr std::uint8_t MARK_PARITY = 3;
inline constexpr std::uint8_t SPACE_PARITY = 4;

struct SerialLineControl {
  std::uint8_t stopBits = STOP_BIT_1;
  std::uint8_t parity = NO_PARITY;
  std::uint8_t wordLength = 8;
  static constexpr std::size_t kSize = 3;
};

// SERIAL_HANDFLOW: four 32-bit values. The bits of the first two:
inline constexpr std::uint32_t SERIAL_DTR_MASK = 0x03;
inline constexpr std::uint32_t SERIAL_DTR_CONTROL = 0x01;
inline constexpr std::uint32_t SERIAL_DTR_HANDSHAKE = 0x02;
inline constexpr std::uint32_t SERIAL_CTS_HANDSHAKE = 0x08;
inline constexpr std::uint32_t SERIAL_DSR_HANDSHAKE = 0x10;
inline constexpr std::uint32_t SERIAL_DCD_HANDSHAKE = 0x20;
inline constexpr std::uint32_t SERIAL_DSR_SENSITIVITY = 0x40;
inline constexpr std::uint32_t SERIAL_ERROR_ABORT = 0x80000000u;
inline constexpr std::uint32_t SERIAL_CONTROL_INVALID = 0x7FFFFF84u;
inline constexpr std::uint32_t SERIAL_AUTO_TRANSMIT = 0x01;
inline constexpr std::uint32_t SERIAL_AUTO_RECEIVE = 0x02;
inline constexpr std::uint32_t SERIAL_ERROR_CHAR = 0x04;
inline constexpr std::uint32_t SERIAL_NULL_STRIPPING = 0x08;
inline constexpr std::uint32_t SERIAL_BREAK_CHAR = 0x10;
inline constexpr std::uint32_t SERIAL_RTS_MASK = 0xC0;
inline constexpr std::uint32_t SERIAL_RTS_CONTROL = 0x40;
inline constexpr std::uint32_t SERIAL_RTS_HANDSHAKE = 0x80;
inline constexpr std::uint32_t SERIAL_XOFF_CONTINUE = 0x80000000u;
inline constexpr std::uint32_t SERIAL_FLOW_INVALID = 0x7FFFFF20u;

struct SerialHandFlow {
  std::uint32_t controlHandShake = SERIAL_DTR_CONTROL;
  std::uint32_t flowReplace = SERIAL_RTS_CONTROL;
  std::uint32_t xonLimit = 0;
  std::uint32_t xoffLimit = 0;
  static constexpr std::size_t kSize = 16;
};

// Readers of the records from a request's input buffer: empty when the buffer is shorter than
// the record (longer buffers are allowed, their rest is ignored).
std::optional<SerialTimeouts> DecodeTimeouts(std::span<const std::uint8_t> input);
std::optional<SerialLineControl> DecodeLineControl(std::span<const std::uint8_t> input);
std::optional<SerialHandFlow> DecodeHandFlow(std::span<const std::uint8_t> input);
// Writes the record into `output`; false when it is too short.
bool EncodeHandFlow(const SerialHandFlow& handFlow, std::span<std::uint8_t> output);
// The same records as the driver builds them for its requests.
void EncodeTimeouts(const SerialTimeouts& timeouts, std::span<std::uint8_t, SerialTimeouts::kSize> output);
void EncodeLineControl(const SerialLineControl& line, std::span<std::uint8_t, SerialLineControl::kSize> output);

}  // namespace nt
