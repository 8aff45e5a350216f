#include "platform/registry/store_driver_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>

#include "platform/registry/store_failure.h"

namespace registry {

namespace {

constexpr mode_t kFileMode = 0600;

// The process id at the start of the lock file; 0 when there is none yet (the holder may have
// taken the lock an instant ago and not written it).
std::int64_t HolderId(int fd) {
  char text[32];
  const ssize_t size = ::pread(fd, text, sizeof text, 0);
  std::int64_t id = 0;
  for (ssize_t i = 0; i < size && text[i] >= '0' && text[i] <= '9'; ++i) {
    id = id * 10 + (text[i] - '0');
    if (id > 0x7FFFFFFF) return 0;  // no process has such an id: not ours
  }
  return id;
}

// The command name of the process, from /proc; empty when it cannot be read.
std::string CommandName(std::int64_t id) {
  std::ifstream comm("/proc/" + std::to_string(id) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

std::string HolderText(std::int64_t id) {
  if (id <= 0) return "another process";
  const std::string name = CommandName(id);
  return "process " + std::to_string(id) + (name.empty() ? "" : " (" + name + ")");
}

}  // namespace

bool DriverLock::Acquire(const std::filesystem::path& folder, std::string* why) {
  Release();
  const std::filesystem::path file = folder / kFileName;
  const std::string refused = "the store " + folder.string() + " cannot be locked for this driver: ";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) {
    if (why != nullptr) *why = refused + DescribeFileFailure(file, "cannot be opened", errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (why != nullptr) {
      *why = error == EWOULDBLOCK
                 ? "the store " + folder.string() + " already serves a driver: " + HolderText(HolderId(fd)) +
                       " holds it. One store serves one driver at a time: stop that one, or give this "
                       "one another store with --store"
                 : refused + DescribeFileFailure(file, "cannot be locked", error);
    }
    ::close(fd);
    return false;
  }
  // The id is written over the last holder's and the rest cut off, so a reader never finds the
  // file empty between the two. Where it cannot be written the lock still holds; only the
  // message to another taker loses the id.
  const std::string id = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd, id.data(), id.size(), 0) == static_cast<ssize_t>(id.size())) {
    [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(id.size()));
  }
  fd_ = fd;
  return true;
}

void DriverLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace registry
