// A process that publishes ports as ptys and waits, for the tests to kill: the links it made
// must not outlive it. Its name space has no devices, so a program that opens a port's pty has
// the open fail and the pty hung up and its link remade.
//
//   pty_publisher_program FOLDER PORT...
//
// Prints "published <cleaner's process id>" once every port is published; SIGTERM stops the
// publisher and ends it with status 0.
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/nt/io_manager.h"
#include "platform/nt/object_name_space.h"
#include "platform/nt/pty_port.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pty_publisher_program FOLDER PORT...\n");
    return 2;
  }
  // Taken by sigwait below; blocked before any thread starts, so that every thread inherits it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  nt::ObjectNameSpace names;
  nt::IoManager io(names);
  nt::PtyPublisher publisher(io, argv[1], [](const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); });
  for (int i = 2; i < argc; ++i) {
    if (const std::error_code error = publisher.Publish(argv[i])) {
      std::fprintf(stderr, "%s is not published: %s\n", argv[i], error.message().c_str());
      return 1;
    }
  }
  std::printf("published %d\n", static_cast<int>(publisher.CleanerProcess()));
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  publisher.Stop();
  return 0;
}
