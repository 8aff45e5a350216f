// The line of a radio for the driver's tests: a Unix socket of the test's own that takes every
// connection the driver makes and serves them all on one thread, cutting what each sends into
// HCI packets for the radio built on it. The radio says what a line's chunks and packets mean
// through the hooks below; they run on the serving thread only.
//
// A radio calls Start() last in its constructor and Stop() first in its destructor, so the
// serving thread never reaches a hook of a radio not yet built or already torn down.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "stack/core/bt_types.h"
#include "tests/support/fake_controller.h"

namespace driver_test {

class RadioLineServer {
 public:
  RadioLineServer(const RadioLineServer&) = delete;
  RadioLineServer& operator=(const RadioLineServer&) = delete;

  // The lower port endpoint that reaches it ("unix:/...").
  std::string Endpoint() const { return "unix:" + path_.string(); }
  bool Listening() const { return listener_ >= 0; }

 protected:
  // What becomes of a chunk a line received.
  enum class ChunkUse {
    Cut,       // it joins the line's octets, whose whole packets go to OnPacket
    Consumed,  // the radio dealt with it itself; it is dropped
    HangUp,    // the line is closed at once
  };

  // Listens on `socketPath`; Listening() says whether that worked.
  explicit RadioLineServer(std::filesystem::path socketPath);
  // Closes the socket and removes its path; the radio has called Stop() by then.
  virtual ~RadioLineServer();

  // Starts the serving thread (nothing when not listening).
  void Start();
  // Stops the serving thread and closes the lines still open, without a hook; again is harmless.
  void Stop();

  virtual void LineOpened() {}
  // The driver closed the line, or OnChunk hung it up.
  virtual void LineClosed() {}
  virtual ChunkUse OnChunk(int /*fd*/, const u8* /*data*/, std::size_t /*size*/) { return ChunkUse::Cut; }
  // One whole packet the driver wrote on the line `fd`.
  virtual void OnPacket(int fd, const Packet& packet) = 0;

  // Writes all of `size` octets to the line, or as much as it takes before it fails.
  static void SendAll(int fd, const u8* data, std::size_t size);
  static void SendAll(int fd, const Packet& packet) { SendAll(fd, packet.data(), packet.size()); }

 private:
  struct Line {
    int fd;
    std::vector<u8> received;
    std::size_t cut = 0;  // octets of `received` already cut into packets
  };

  void Serve();
  // Reads what the line sent and hands it on; false when the line has ended.
  bool Take(Line& line);

  std::filesystem::path path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace driver_test
