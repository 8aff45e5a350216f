// What btcom shows: its own lines on standard error, and what arrives on standard output.
#pragma once

#include <string>

#include "platform/win32/file_io.h"

namespace btcom {

// One line "btcom: <line>" on standard error.
void Say(const std::string& line);
// "<what> failed: error N (<meaning>)" for the calling thread's last error.
std::string Failure(const char* what);
// The modem lines as the other side drives them.
std::string Lines(win32::DWORD status);
// What arrived, as it is or as a hex dump.
void Show(const char* data, win32::DWORD length, bool hex);

}  // namespace btcom
