/*
 * Makes pty pairs for ports and looks after the symbolic links that lead to their slaves.
 * OpenPtyMaster builds on NewLockedPty: the slave gets its mode while locked, then is unlocked,
 * made raw, and opened and closed once. The link functions look at what stands at a name before
 * they replace or remove it, through OwnLinkTarget or, inside an already opened folder, by the
 * same test on directory entries. Failures come back as the errno of the failing call, so it is
 * saved before any clean-up.
 */
#include "platform/nt/pty_port_link.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

namespace nt {

namespace {

constexpr std::string_view kSlaveFolder = "/dev/pts/";

std::error_code LastError() { return {errno, std::generic_category()}; }

// The target of the symbolic link at `path` when it is one of this user's; empty otherwise.
std::optional<std::string> OwnLinkTarget(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode) || info.st_uid != ::geteuid()) return std::nullopt;
  std::array<char, 256> target{};
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  // readlink neither adds a terminating null nor reports truncation, so a result that fills all
  // 256 octets may be cut short and counts as no target; 255 is the longest accepted.
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
  return std::string(target.data(), static_cast<std::size_t>(length));
}

}  // namespace

bool IsPtySlavePath(const std::string& path) {
  // "/dev/pts/7" passes and "/dev/pts/ptmx" does not. The bare folder is refused here because
  // all_of is true for an empty range.
  if (!path.starts_with(kSlaveFolder) || path.size() == kSlaveFolder.size()) return false;
  return std::all_of(path.begin() + static_cast<std::ptrdiff_t>(kSlaveFolder.size()), path.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::error_code NewLockedPty(PtyMaster& master) {
  const int fd = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return LastError();
  std::array<char, 64> name{};
  // The mode is set after grantpt, which may set one of its own, so that 0600 is what remains.
  if (::grantpt(fd) != 0 || ::ptsname_r(fd, name.data(), name.size()) != 0 || ::chmod(name.data(), 0600) != 0) {
    const std::error_code error = LastError();
    ::close(fd);
    return error;
  }
  master.fd = fd;
  master.slavePath = name.data();
  return {};
}

std::error_code OpenPtyMaster(PtyMaster& master) {
  PtyMaster made;
  if (const std::error_code error = NewLockedPty(made)) return error;
  termios settings{};
  int slave = -1;
  std::error_code error;
  if (::unlockpt(made.fd) != 0 || ::tcgetattr(made.fd, &settings) != 0) {
    error = LastError();
  } else {
    ::cfmakeraw(&settings);
    // On Linux, termios set through the master govern the slave, so the line is raw before the
    // slave is first opened.
    if (::tcsetattr(made.fd, TCSANOW, &settings) != 0 ||
        (slave = ::open(made.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
      error = LastError();
    }
  }
  if (slave >= 0) ::close(slave);
  if (error) {
    ClosePtyMaster(made);
    return error;
  }
  // PtyMaster has no destructor, so `made` going out of scope does not close the descriptor handed
  // over here.
  master = std::move(made);
  return {};
}

void ClosePtyMaster(PtyMaster& master) {
  if (master.fd >= 0) ::close(master.fd);
  // Back to fd -1 and an empty path, so that a second call closes nothing.
  master = {};
}

std::error_code PointLinkAtSlave(const std::filesystem::path& link, const std::string& slavePath) {
  struct stat info {};
  if (::lstat(link.c_str(), &info) == 0) {
    const std::optional<std::string> target = OwnLinkTarget(link);
    if (!target || !IsPtySlavePath(*target)) return std::make_error_code(std::errc::file_exists);
  } else if (errno != ENOENT) {
    return LastError();
  }
  // Made beside the link and renamed over it, so the name never leads nowhere in between.
  std::filesystem::path fresh = link;
  fresh += ".new";
  // A leftover from an interrupted call would make symlink fail with EEXIST. Anything but this
  // user's own link stays, and symlink then reports it.
  if (OwnLinkTarget(fresh)) ::unlink(fresh.c_str());
  if (::symlink(slavePath.c_str(), fresh.c_str()) != 0) return LastError();
  if (::rename(fresh.c_str(), link.c_str()) != 0) {
    const std::error_code error = LastError();
    ::unlink(fresh.c_str());
    return error;
  }
  return {};
}

void RemoveSlaveLink(const std::filesystem::path& link, const std::string& slavePath) {
  // An empty optional equals no string, so a missing or foreign link stays, as does one that has
  // since been pointed at another slave.
  if (OwnLinkTarget(link) == slavePath) ::unlink(link.c_str());
}

std::vector<StaleLink> RemoveStaleSlaveLinks(const std::filesystem::path& folder) {
  std::vector<StaleLink> removed;
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folderFd < 0) return removed;
  struct stat info {};
  DIR* entries = nullptr;
  // The owner is checked on the open descriptor, and the later *at calls use that same descriptor,
  // so they act on the folder checked even if its path changes meanwhile.
  if (::fstat(folderFd, &info) != 0 || info.st_uid != ::geteuid() || (entries = ::fdopendir(folderFd)) == nullptr) {
    ::close(folderFd);
    return removed;
  }
  // Read first, removed after: the folder is not changed while it is being read.
  std::vector<StaleLink> stale;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    struct stat linkInfo {};
    if (::fstatat(folderFd, name.c_str(), &linkInfo, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(linkInfo.st_mode) ||
        linkInfo.st_uid != ::geteuid()) {
      continue;
    }
    std::array<char, 256> target{};
    const ssize_t length = ::readlinkat(folderFd, name.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) continue;
    const std::string slave(target.data(), static_cast<std::size_t>(length));
    if (IsPtySlavePath(slave)) stale.push_back({name, slave});
  }
  for (StaleLink& link : stale) {
    if (::unlinkat(folderFd, link.name.c_str(), 0) == 0) removed.push_back(std::move(link));
  }
  ::closedir(entries);  // closes folderFd too
  return removed;
}

}  // namespace nt
