/*
 * Writes HCI packets to a capture file through buffered stdio. Open writes the file header, Append
 * adds a record header and the packet, and both go through Put, which stores the first failure in
 * error_ for Close to return. No lock guards file_ and error_, so calls on one object must not
 * overlap.
 */
#include "platform/host/btsnoop_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "stack/hci/hci_constants.h"

namespace host {

namespace {

constexpr char kMagic[8] = {'b', 't', 's', 'n', 'o', 'o', 'p', '\0'};
constexpr u32 kVersion = 1;
constexpr u32 kDatalinkHciUart = 1002;
constexpr u32 kFlagReceived = 0x01;
constexpr u32 kFlagCommandOrEvent = 0x02;
// Microseconds from midnight, 1 January of the year 0, to the Unix epoch.
constexpr std::uint64_t kUnixEpochInMicroseconds = 0x00dcddb30f2f8000ULL;

void PutBE32(u8* p, u32 value) {
  // The highest octet goes first: 1002 becomes 00 00 03 EA.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(value >> (24 - 8 * i));
}

void PutBE64(u8* p, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<u8>(value >> (56 - 8 * i));
}

std::error_code LastError() { return {errno, std::generic_category()}; }

}  // namespace

std::error_code BtsnoopFile::Open(const std::string& path) {
  // Closes a file still open from an earlier Open; its error is then dropped, so error_ speaks for
  // the new file alone.
  Close();
  error_.clear();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return LastError();
  // The mode given to open applies only to a file it creates; one already there is narrowed too.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || (file_ = ::fdopen(fd, "wb")) == nullptr) {
    // Saved before close, which may overwrite errno. The descriptor is still ours here, as no
    // stream has taken it over.
    const std::error_code error = LastError();
    ::close(fd);
    return error;
  }
  u8 header[sizeof kMagic + 8];
  std::copy(kMagic, kMagic + sizeof kMagic, header);
  PutBE32(header + 8, kVersion);
  PutBE32(header + 12, kDatalinkHciUart);
  Put(header, sizeof header);
  // Forces the header out of the buffer, so a full disk fails Open instead of showing up later.
  if (std::fflush(file_) != 0 && !error_) error_ = LastError();
  if (error_) {
    const std::error_code error = error_;
    Close();
    return error;
  }
  return {};
}

void BtsnoopFile::Append(const u8* packet, std::size_t length, PacketDirection direction,
                         std::chrono::system_clock::time_point when) {
  // An empty packet has no indicator octet to read below.
  if (file_ == nullptr || length == 0) return;
  u32 flags = direction == PacketDirection::Received ? kFlagReceived : 0;
  if (packet[0] == kIndicatorCommand || packet[0] == kIndicatorEvent) flags |= kFlagCommandOrEvent;
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
  u8 record[24];
  PutBE32(record, static_cast<u32>(length));       // original length
  PutBE32(record + 4, static_cast<u32>(length));   // included length: always the whole packet
  PutBE32(record + 8, flags);
  PutBE32(record + 12, 0);                         // cumulative drops
  // A time before 1970 has a negative count, which wraps in the unsigned sum to the right value:
  // -1 gives the epoch constant minus 1.
  PutBE64(record + 16, kUnixEpochInMicroseconds + static_cast<std::uint64_t>(sinceEpoch.count()));
  Put(record, sizeof record);
  Put(packet, length);
}

std::error_code BtsnoopFile::Close() {
  // Closing again repeats the stored result, so the destructor may follow an explicit Close.
  if (file_ == nullptr) return error_;
  // fclose writes out what is still buffered and can be the first call to fail; the stream is gone
  // even then, so file_ is cleared either way.
  if (std::fclose(file_) != 0 && !error_) error_ = LastError();
  file_ = nullptr;
  return error_;
}

void BtsnoopFile::Put(const void* octets, std::size_t count) {
  if (std::fwrite(octets, 1, count, file_) != count && !error_) error_ = LastError();
}

}  // namespace host
