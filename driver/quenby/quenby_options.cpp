/*
 * Turns argv into a QuenbyOptions and a verdict: run, show the help or version text, or refuse
 * with a problem in words. One pass from left to right tries the plain flags first, then a small
 * table of options that take a value. The caller must go by the returned CommandLine, since the
 * options may be partly filled when it is not Run.
 */
#include "driver/quenby/quenby_options.h"

#include <string_view>

namespace quenby {

const char* const kUsage =
    "usage: quenby [--store FOLDER] [--socket PATH] [--capture FILE [--capture-secrets]] [-v]\n"
    "       quenby --help | --version\n"
    "\n"
    "Loads the driver from the registry store, serves its ports to other programs and runs until\n"
    "SIGTERM, SIGINT or SIGHUP.\n"
    "  --store FOLDER     the registry store's folder (default: QUENBY_STORE, else\n"
    "                     $XDG_STATE_HOME/quenby, else ~/.local/state/quenby); it must exist\n"
    "  --socket PATH      the I/O endpoint's socket (default: QUENBY_IO_SOCKET, else\n"
    "                     $XDG_RUNTIME_DIR/quenby/io, else /tmp/quenby-<uid>/io); the ports'\n"
    "                     ptys are linked beside it\n"
    "  --capture FILE     write every packet on the radio's line to FILE (btsnoop, for btmon -r\n"
    "                     and Wireshark); PINs and link keys are written as zeros\n"
    "  --capture-secrets  keep PINs and link keys in the capture\n"
    "  -v, --verbose      report the stack's events too (links, channels, connections, line\n"
    "                     settings), each line with a time stamp\n"
    "  -h, --help         this text\n"
    "  --version          the version\n";

CommandLine ParseCommandLine(int argc, const char* const* argv, QuenbyOptions& options, std::string& problem) {
  // An option that takes a value: the next argument, which must be there.
  struct WithValue {
    std::string_view name;
    std::string QuenbyOptions::*field;
    const char* what;
  };
  // The member pointer tells the loop which string to fill, so another option with a value needs
  // only a row here.
  static const WithValue kWithValue[] = {
      {"--store", &QuenbyOptions::storeFolder, "a folder"},
      {"--socket", &QuenbyOptions::socketPath, "a path"},
      {"--capture", &QuenbyOptions::capturePath, "a file name"},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // Help and version end the parse at once: "--help --bogus" shows the help, while "--bogus
    // --help" is refused.
    if (argument == "--help" || argument == "-h") return CommandLine::ShowHelp;
    if (argument == "--version") return CommandLine::ShowVersion;
    if (argument == "--verbose" || argument == "-v") {
      options.verbose = true;
      continue;
    }
    if (argument == "--capture-secrets") {
      options.captureSecrets = true;
      continue;
    }
    bool taken = false;
    for (const WithValue& option : kWithValue) {
      if (argument != option.name) continue;
      // An empty value is refused like a missing one, because an empty field in QuenbyOptions
      // stands for the default.
      if (i + 1 >= argc || std::string_view(argv[i + 1]).empty()) {
        problem = std::string(option.name) + " needs " + option.what;
        return CommandLine::Wrong;
      }
      // Steps past the value so that the loop does not read it as an option; a repeated option
      // overwrites the earlier value.
      options.*option.field = argv[++i];
      taken = true;
      break;
    }
    if (!taken) {
      problem = "unknown argument " + std::string(argument);
      return CommandLine::Wrong;
    }
  }
  // Checked after the loop so that the two options may come in either order.
  if (options.captureSecrets && options.capturePath.empty()) {
    problem = "--capture-secrets needs --capture FILE";
    return CommandLine::Wrong;
  }
  return CommandLine::Run;
}

}  // namespace quenby
