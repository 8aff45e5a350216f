// Opening a pty as a plain serial program does: no controlling terminal, raw mode (no echo, no
// line editing, no character translation or flow control). For the tests and benchmarks that
// use quenby's ports through their ptys.
#pragma once

#include <fcntl.h>
#include <termios.h>

#include <string>

// The open descriptor, or -1 (errno tells why).
inline int OpenRawPty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  termios settings{};
  if (fd >= 0 && ::tcgetattr(fd, &settings) == 0) {
    ::cfmakeraw(&settings);
    ::tcsetattr(fd, TCSANOW, &settings);
  }
  return fd;
}
