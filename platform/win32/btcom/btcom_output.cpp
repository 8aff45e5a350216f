/*
 * Sends btcom's own lines to standard error and received data to standard output, so that
 * redirected output holds only the data. Both are flushed on every call, so each piece appears as
 * it comes.
 */
#include "platform/win32/btcom/btcom_output.h"

#include <cstdio>

#include "platform/nt/error_text.h"
#include "platform/win32/comm.h"

namespace btcom {

using namespace win32;

void Say(const std::string& line) {
  std::fprintf(stderr, "btcom: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string Failure(const char* what) { return std::string(what) + " failed: " + nt::DescribeWin32Error(GetLastError()); }

std::string Lines(DWORD status) {
  const auto line = [&](const char* name, DWORD bit) { return std::string(name) + ((status & bit) != 0 ? " on" : " off"); };
  return "modem lines: " + line("DCD", MS_RLSD_ON) + ", " + line("DSR", MS_DSR_ON) + ", " + line("CTS", MS_CTS_ON) +
         ", " + line("RI", MS_RING_ON);
}

void Show(const char* data, DWORD length, bool hex) {
  if (!hex) {
    std::fwrite(data, 1, length, stdout);
  } else {
    // Offsets start at 0 in each call: 20 octets print as rows 00000000 and 00000010, the second
    // with four.
    for (DWORD at = 0; at < length; at += 16) {
      std::printf("%08x ", static_cast<unsigned>(at));
      // Without the cast, a negative char would print sign-extended, as ffffffff instead of ff.
      for (DWORD i = at; i < at + 16 && i < length; ++i) std::printf(" %02x", static_cast<unsigned char>(data[i]));
      std::printf("\n");
    }
  }
  std::fflush(stdout);
}

}  // namespace btcom
