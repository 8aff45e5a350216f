// The far end of a lower serial port in tests: a pty master, the accepted side of a Unix
// socket, or of a TCP connection. The test reads and writes raw octets on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testpeer {

enum class Kind { Pty, UnixSocket, Tcp };

class SerialPeer {
 public:
  virtual ~SerialPeer() = default;
  // The name to open the port with.
  virtual std::string Endpoint() const = 0;
  // Called once the port has opened (a listening peer accepts here). False on failure.
  virtual bool Connected() = 0;
  // Writes all octets; false on failure.
  bool Write(const std::vector<std::uint8_t>& octets);
  // Reads exactly `count` octets, waiting up to `bound` in all. Fewer on time-out or error.
  std::vector<std::uint8_t> Read(std::size_t count,
                                 std::chrono::milliseconds bound = std::chrono::milliseconds(5000));
  // Reads until `sequence` has arrived, waiting up to `bound` in all; true when it did.
  bool ReadUntil(const std::vector<std::uint8_t>& sequence,
                 std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

 protected:
  int fd_ = -1;  // the peer's end once connected
  bool socket_ = false;
};

std::unique_ptr<SerialPeer> MakePeer(Kind kind);
const char* KindName(Kind kind);

}  // namespace testpeer
