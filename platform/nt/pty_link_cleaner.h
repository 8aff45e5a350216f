// The links of published ports never outlive the process that holds their ptys. Once that
// process is gone the kernel frees each pty's number for the next terminal anyone opens, and a
// link left behind would lead a program that opens "COM5" into a stranger's terminal.
//
// The cleaner is a small child process. The publisher tells it, before each link is made or
// remade, the link's name and the slave it is to lead to. When the publisher's process ends, by
// any signal, SIGKILL included, the kernel closes the process's end of the socket between them;
// the cleaner then removes each of those links (and the "<name>.new" a remake makes beside it)
// that still leads to one of the last two slaves told for its name - a remake cut short may have
// left the link at the one before - and ends. A clean stop ends it the same way, once the links
// are removed.
//
// Why it is built so:
// - Only another process can act after a SIGKILL; a thread dies with its process.
// - The end of the socket tells the cleaner, not PR_SET_PDEATHSIG: the death signal comes when
//   the thread that forked ends, which in a process of many threads can be long before the
//   process ends. The socket exists before the fork, so the parent cannot die unseen, and the
//   parent's end is closed on exec, so no program the process starts keeps it open.
// - The process forking may have other threads holding any lock, the allocator's among them, so
//   the child calls only async-signal-safe functions on memory it had at the fork, and ends with
//   _exit: it needs no program of its own to exec. It closes every descriptor it inherited but
//   its end of the socket and the folder, so it keeps no pty, socket or file of the parent alive;
//   it leaves the terminal's session and ignores the signals a terminal or a service manager
//   sends to everyone, so that it is still there when its parent is killed after them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace nt {

class PtyLinkCleaner {
 public:
  // The most links one cleaner looks after, and the longest link name and slave path it takes.
  static constexpr std::size_t kMaxLinks = 256;
  static constexpr std::size_t kMaxLinkName = 63;
  static constexpr std::size_t kMaxSlavePath = 31;

  PtyLinkCleaner() = default;
  // Finishes (see Finish).
  ~PtyLinkCleaner();
  PtyLinkCleaner(const PtyLinkCleaner&) = delete;
  PtyLinkCleaner& operator=(const PtyLinkCleaner&) = delete;

  // Starts the cleaner for the links in `folder`.
  std::error_code Start(const std::filesystem::path& folder);
  bool Running();

  // Tells the cleaner that the link `name` (a name in the folder, no path) is about to lead to
  // the pty slave `slavePath`. Fails when the cleaner is not running or gone, for a name or path
  // beyond the bounds above, or for a name beyond kMaxLinks: the link must not be made then.
  std::error_code Track(const std::string& name, const std::string& slavePath);

  // Ends the cleaner, which removes whatever tracked link is still there and leads to its slave,
  // and waits for it to end.
  void Finish();

  // The cleaner's process id; -1 when it is not running.
  pid_t Process();

 private:
  std::mutex mutex_;
  int socket_ = -1;  // this process's end
  pid_t process_ = -1;
  std::set<std::string> names_;
};

}  // namespace nt
