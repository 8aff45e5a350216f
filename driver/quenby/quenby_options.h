// quenby's command line: what it was asked to do, or why the line cannot be used.
#pragma once

#include <string>

namespace quenby {

struct QuenbyOptions {
  std::string storeFolder;   // empty: QUENBY_STORE, or the per-user default
  std::string socketPath;    // empty: the default endpoint socket
  std::string capturePath;   // empty: no capture of the radio's packets
  bool captureSecrets = false;
  bool verbose = false;      // the stack's events too, and a time stamp on every line
};

enum class CommandLine { Run, ShowHelp, ShowVersion, Wrong };

// Reads argv into `options`. For CommandLine::Wrong, `problem` says what is wrong with the line
// in words (an unknown argument, an option without its value).
CommandLine ParseCommandLine(int argc, const char* const* argv, QuenbyOptions& options, std::string& problem);

extern const char* const kUsage;

}  // namespace quenby
