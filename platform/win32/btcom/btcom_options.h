// btcom's command line.
#pragma once

#include <string>

namespace btcom {

// The longest --linger, in milliseconds.
inline constexpr unsigned kMaxLingerMs = 600000;

extern const char* const kUsage;

struct Options {
  std::string port;
  bool hex = false;
  bool awaitCarrier = false;
  unsigned lingerMs = 1000;
};

enum class Command { Run, Help, Version, Wrong };

// What the command line asks for; `wrong` says what is wrong with it.
Command Parse(int argc, char** argv, Options& options, std::string& wrong);

}  // namespace btcom
