// What a published port is made of outside the port itself: the pty master with its slave, the
// owner-only folder of the links and the symbolic link named after the port.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace nt {

// A pty master (non-blocking, closed on exec) and the path of its slave.
struct PtyMaster {
  int fd = -1;
  std::string slavePath;
};

// Makes a pty whose slave is still locked (nobody can open it) and already readable and
// writable by the owner only. The system gives a new slave the mode and group of its own choosing
// (0620 and group tty where ptys are mounted so), which would let that group open it between
// its unlocking and a change of mode; here the mode is set while nobody can open it yet.
std::error_code NewLockedPty(PtyMaster& master);

// Makes a pty whose slave is raw (octets pass unchanged both ways, no echo, no signals) and
// readable and writable by the owner only. The slave is opened and closed once here, so that the
// master reports a hang-up (POLLHUP) for as long as no program holds the slave open; until that
// first close Linux reports none.
std::error_code OpenPtyMaster(PtyMaster& master);
void ClosePtyMaster(PtyMaster& master);

// Points `link` at the pty slave `slavePath`, atomically. What stands at `link` already is
// replaced only when it is one of our own links (a symbolic link of this user to a pty slave,
// live or left behind by an earlier run); anything else is refused and left as it is.
std::error_code PointLinkAtSlave(const std::filesystem::path& link, const std::string& slavePath);

// Removes `link` when it is our symbolic link to `slavePath`; anything else stays.
void RemoveSlaveLink(const std::filesystem::path& link, const std::string& slavePath);

// "/dev/pts/<number>": the path of a pty slave.
bool IsPtySlavePath(const std::string& path);

// A link that an earlier run left behind and that was removed: its name and where it led.
struct StaleLink {
  std::string name;
  std::string target;
};

// Removes from `folder` every symbolic link of this user that leads to a pty slave: what a run
// that was killed left behind, leading to numbers the kernel hands to the next terminal anyone
// opens. Only for a folder that is this process's to publish in (whoever published there before
// is gone); a folder that is a symbolic link or someone else's is left as it is, and so is every
// entry that is not such a link. The links removed.
std::vector<StaleLink> RemoveStaleSlaveLinks(const std::filesystem::path& folder);

}  // namespace nt
