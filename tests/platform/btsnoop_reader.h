// Reads a capture file back in the tests, field by field, on its own: the btsnoop layout is
// written out here again rather than taken from the writer, so a fault in the writer shows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace testcapture {

inline constexpr std::uint32_t kFlagReceived = 0x01;
inline constexpr std::uint32_t kFlagCommandOrEvent = 0x02;
// Microseconds from the year 0 to the Unix epoch, the origin of btsnoop timestamps.
inline constexpr std::uint64_t kUnixEpochFromYearZero = 0x00dcddb30f2f8000ULL;

struct Record {
  std::uint32_t originalLength;
  std::uint32_t flags;
  std::uint32_t drops;
  std::uint64_t timestamp;  // microseconds since the year 0
  std::vector<std::uint8_t> packet;
};

struct Capture {
  bool headerValid = false;  // "btsnoop\0", version 1, datalink 1002 (HCI UART)
  bool wellFormed = false;   // every record whole, nothing left over
  std::vector<Record> records;
};

inline std::uint64_t BigEndian(const std::uint8_t* p, int octets) {
  std::uint64_t value = 0;
  for (int i = 0; i < octets; ++i) value = (value << 8) | p[i];
  return value;
}

inline Capture ReadCapture(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> octets((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Capture capture;
  static const std::uint8_t kHeader[16] = {'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xEA};
  if (octets.size() < sizeof kHeader || !std::equal(kHeader, kHeader + sizeof kHeader, octets.begin())) return capture;
  capture.headerValid = true;
  std::size_t at = sizeof kHeader;
  constexpr std::size_t kRecordHeader = 24;
  while (octets.size() - at >= kRecordHeader) {
    const std::uint8_t* p = octets.data() + at;
    Record record{};
    record.originalLength = static_cast<std::uint32_t>(BigEndian(p, 4));
    const std::size_t included = BigEndian(p + 4, 4);
    record.flags = static_cast<std::uint32_t>(BigEndian(p + 8, 4));
    record.drops = static_cast<std::uint32_t>(BigEndian(p + 12, 4));
    record.timestamp = BigEndian(p + 16, 8);
    at += kRecordHeader;
    if (octets.size() - at < included) return capture;
    record.packet.assign(octets.begin() + at, octets.begin() + at + included);
    at += included;
    capture.records.push_back(std::move(record));
  }
  capture.wellFormed = at == octets.size();
  return capture;
}

}  // namespace testcapture
