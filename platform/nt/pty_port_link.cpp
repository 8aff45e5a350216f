#include "platform/nt/pty_port_link.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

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
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
  return std::string(target.data(), static_cast<std::size_t>(length));
}

bool IsSlavePath(const std::string& path) { return path.starts_with(kSlaveFolder); }

}  // namespace

std::error_code OpenPtyMaster(PtyMaster& master) {
  const int fd = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return LastError();
  std::array<char, 64> name{};
  termios settings{};
  int slave = -1;
  std::error_code error;
  if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name.data(), name.size()) != 0 ||
      ::chmod(name.data(), 0600) != 0 || ::tcgetattr(fd, &settings) != 0) {
    error = LastError();
  } else {
    ::cfmakeraw(&settings);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0 || (slave = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
      error = LastError();
    }
  }
  if (slave >= 0) ::close(slave);
  if (error) {
    ::close(fd);
    return error;
  }
  master.fd = fd;
  master.slavePath = name.data();
  return {};
}

void ClosePtyMaster(PtyMaster& master) {
  if (master.fd >= 0) ::close(master.fd);
  master = {};
}

std::error_code PointLinkAtSlave(const std::filesystem::path& link, const std::string& slavePath) {
  struct stat info {};
  if (::lstat(link.c_str(), &info) == 0) {
    const std::optional<std::string> target = OwnLinkTarget(link);
    if (!target || !IsSlavePath(*target)) return std::make_error_code(std::errc::file_exists);
  } else if (errno != ENOENT) {
    return LastError();
  }
  // Made beside the link and renamed over it, so the name never leads nowhere in between.
  std::filesystem::path fresh = link;
  fresh += ".new";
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
  if (OwnLinkTarget(link) == slavePath) ::unlink(link.c_str());
}

}  // namespace nt
