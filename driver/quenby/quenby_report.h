// quenby's report on standard error: one line per thing the driver did or refused, each
// "quenby: ..."; in verbose mode each line carries the local time of day to the millisecond,
// so that the stack's events can be read against each other and against a packet capture.
#pragma once

#include <chrono>
#include <string>

namespace quenby {

class Report {
 public:
  explicit Report(bool timeStamps) : timeStamps_(timeStamps) {}
  // Writes one line; safe from any thread (one write per line).
  void Say(const std::string& line) const;
  // The line as Say writes it, at `now`.
  std::string Format(const std::string& line, std::chrono::system_clock::time_point now) const;

 private:
  bool timeStamps_;
};

}  // namespace quenby
