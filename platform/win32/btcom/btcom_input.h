// btcom's standard input, read ahead of the port on a thread of its own.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/file_io.h"

namespace btcom {

inline constexpr std::size_t kChunk = 4096;
// Standard input is read this many chunks ahead of the port, so that its end is seen while a
// write waits; more is left in the pipe.
inline constexpr std::size_t kChunksAhead = 16;

// Standard input, read ahead of the port on a thread of its own, so that its end is seen
// whatever the port does meanwhile. A chunk read and the end of the input each set `wake`.
class InputReader {
 public:
  explicit InputReader(win32::HANDLE wake)
      : wake_(wake), signal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), signalError_(signal_ < 0 ? errno : 0) {}
  ~InputReader() {
    Stop();
    if (signal_ >= 0) ::close(signal_);
  }
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // False when standard input cannot be watched; `error` says why.
  bool Start(std::string& error) {
    if (signal_ < 0) {
      error = std::strerror(signalError_);
      return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  // Ends the thread (it waits in poll, never in read) and waits for it.
  void Stop() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    Signal();
    if (thread_.joinable()) thread_.join();
  }
  // The next chunk read; false when none waits.
  bool Take(std::vector<char>& chunk) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (chunks_.empty()) return false;
      chunk = std::move(chunks_.front());
      chunks_.pop_front();
    }
    Signal();  // there is room again
    return true;
  }
  // No more input will come: it was read to its end, or a pipe's writer has gone (what it left
  // may still be waiting to be read).
  bool Ended() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ended_;
  }
  // Read to its very end: nothing is left unread.
  bool ReadToEnd() {
    std::lock_guard<std::mutex> guard(mutex_);
    return readToEnd_;
  }
  std::size_t OctetsWaiting() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t octets = 0;
    for (const auto& chunk : chunks_) octets += chunk.size();
    return octets;
  }

 private:
  void Signal() {
    const std::uint64_t one = 1;
    if (signal_ >= 0 && ::write(signal_, &one, sizeof one) < 0) {
      // Only a counter near its limit refuses, and then the thread is woken already.
    }
  }
  void Run() {
    bool writerGone = false;
    for (;;) {
      bool room = false;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (stopping_) return;
        room = chunks_.size() < kChunksAhead;
      }
      // With no room, standard input is watched only for its writer going away (once).
      std::array<pollfd, 2> ready{pollfd{room || !writerGone ? STDIN_FILENO : -1, static_cast<short>(room ? POLLIN : 0), 0},
                                  pollfd{signal_, POLLIN, 0}};
      if (::poll(ready.data(), ready.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return End(true);
      }
      if (ready[1].revents != 0) {
        std::uint64_t count = 0;
        if (::read(signal_, &count, sizeof count) < 0) {
          // Nothing to take: woken by a signal already taken.
        }
        continue;
      }
      const short seen = ready[0].revents;
      if ((seen & POLLNVAL) != 0) return End(true);
      if (room && (seen & (POLLIN | POLLHUP | POLLERR)) != 0) {
        std::vector<char> chunk(kChunk);
        const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return End(true);
        chunk.resize(static_cast<std::size_t>(n));
        {
          std::lock_guard<std::mutex> guard(mutex_);
          chunks_.push_back(std::move(chunk));
        }
        win32::SetEvent(wake_);
      } else if (!room && (seen & (POLLHUP | POLLERR)) != 0) {
        writerGone = true;
        End(false);
      }
    }
  }
  void End(bool readToEnd) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ended_ = true;
      readToEnd_ = readToEnd_ || readToEnd;
    }
    win32::SetEvent(wake_);
  }

  const win32::HANDLE wake_;
  const int signal_;  // wakes the thread: to stop, or because there is room again
  const int signalError_;
  std::mutex mutex_;
  std::deque<std::vector<char>> chunks_;
  bool ended_ = false;
  bool readToEnd_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace btcom
