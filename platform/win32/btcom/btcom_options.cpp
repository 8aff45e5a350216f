/*
 * Holds the usage text and fills Options from the arguments in one pass, left to right. The first
 * help or version request, or the first error, ends the pass, so later arguments go unread and
 * `options` may be partly filled. Whether a port was given is checked only after the whole pass.
 */
#include "platform/win32/btcom/btcom_options.h"

#include <cerrno>
#include <cstdlib>

namespace btcom {

const char* const kUsage =
    "usage: btcom [--hex] [--await-carrier] [--linger MS] PORT\n"
    "       btcom --help | --version\n"
    "Copies standard input to the port and the port to standard output; connection state and\n"
    "modem lines go to standard error.\n"
    "  PORT             the port: COM5 or \\\\.\\COM5\n"
    "  --hex            show what arrives as a hex dump\n"
    "  --await-carrier  send nothing before the other side is there (DCD on)\n"
    "  --linger MS      after standard input ends, keep showing what arrives for MS milliseconds\n"
    "                   (default 1000); a port that takes no data for that long after the end is\n"
    "                   closed with the rest unsent\n"
    "btcom ends when the connection does (the other side closed its port or went away); its\n"
    "exit status is 0 when all input was sent, 1 otherwise.\n"
    "The port is found through quenby's socket: QUENBY_IO_SOCKET, else $XDG_RUNTIME_DIR/quenby/io,\n"
    "else /tmp/quenby-<uid>/io.\n";


Command Parse(int argc, char** argv, Options& options, std::string& wrong) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") return Command::Help;
    if (argument == "--version") return Command::Version;
    if (argument == "--hex") {
      options.hex = true;
    } else if (argument == "--await-carrier") {
      options.awaitCarrier = true;
    } else if (argument == "--linger") {
      if (i + 1 >= argc) {
        wrong = "--linger needs a value (milliseconds)";
        return Command::Wrong;
      }
      // Steps past the value, so that the loop does not take it for the port.
      const char* value = argv[++i];
      char* end = nullptr;
      // strtoul reports overflow through errno but does not clear it on success, so an older error
      // would look like a bad value.
      errno = 0;
      const unsigned long ms = std::strtoul(value, &end, 10);
      // `end == value` catches text with no number, `*end` catches a tail as in "10ms". strtoul
      // accepts a minus sign and wraps the result, hence the look at the first character.
      if (end == value || *end != '\0' || errno != 0 || value[0] == '-' || ms > kMaxLingerMs) {
        wrong = std::string("--linger takes milliseconds from 0 to ") + std::to_string(kMaxLingerMs) + ", not " + value;
        return Command::Wrong;
      }
      options.lingerMs = static_cast<unsigned>(ms);
    } else if (!argument.empty() && argument[0] == '-') {
      wrong = "unknown option " + argument;
      return Command::Wrong;
    } else if (!options.port.empty()) {
      wrong = "one port only (" + options.port + " and " + argument + ")";
      return Command::Wrong;
    } else {
      // An empty argument can land here too; the port then stays empty and the check after the
      // loop reports it.
      options.port = argument;
    }
  }
  if (options.port.empty()) {
    wrong = "no port given";
    return Command::Wrong;
  }
  return Command::Run;
}


}  // namespace btcom
