/*
 * Builds each report line as one complete string, prefix, optional time stamp and newline
 * included, and then hands it to standard error without stdio buffering. Neither step changes the
 * object, so threads can share one Report without a lock.
 */
#include "driver/quenby/quenby_report.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace quenby {

std::string Report::Format(const std::string& line, std::chrono::system_clock::time_point now) const {
  std::string text = "quenby: ";
  if (timeStamps_) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    // The reentrant form fills our own tm; localtime would share one static buffer between the
    // threads.
    localtime_r(&seconds, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(milliseconds));
    text += stamp;
  }
  return text + line + "\n";
}

void Report::Say(const std::string& line) const {
  // One write(2) per line, so lines from several threads never interleave.
  const std::string text = Format(line, std::chrono::system_clock::now());
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from done; on an error the rest of
    // the line is dropped.
    const ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace quenby
