#include "platform/registry/store_location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace registry {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

bool IsSet(const char* setting) { return setting != nullptr && setting[0] != '\0'; }

// Creates the file with the owner's modes only when it is missing (open's mode is only ever
// narrowed by the umask), and takes away any wider modes a file found there has.
Status MakePrivateFile(const std::filesystem::path& file, bool createWhenMissing) {
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (createWhenMissing ? O_CREAT : 0);
  const int fd = ::open(file.c_str(), flags, kFileMode);
  if (fd < 0) {
    if (!createWhenMissing && errno == ENOENT) return Status::Success;
    return Status::StoreFailure;
  }
  struct stat info {};
  Status status = Status::Success;
  if (::fstat(fd, &info) != 0) {
    status = Status::StoreFailure;
  } else if ((info.st_mode & 0777) != kFileMode && ::fchmod(fd, kFileMode) != 0) {
    status = Status::StoreFailure;
  }
  ::close(fd);
  return status;
}

}  // namespace

std::filesystem::path ChooseStoreFolder(const char* storeSetting, const char* xdgStateHome,
                                        const char* home) {
  if (IsSet(storeSetting)) return std::filesystem::path(storeSetting);
  if (IsSet(xdgStateHome) && xdgStateHome[0] == '/') {
    return std::filesystem::path(xdgStateHome) / "quenby";
  }
  if (IsSet(home)) return std::filesystem::path(home) / ".local" / "state" / "quenby";
  return {};
}

std::filesystem::path DefaultStoreFolder() {
  return ChooseStoreFolder(std::getenv(kStoreFolderVariable), std::getenv("XDG_STATE_HOME"),
                           std::getenv("HOME"));
}

Status PrepareStoreFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return Status::StoreFailure;
  std::error_code error;
  if (!std::filesystem::exists(folder, error)) {
    if (folder.has_parent_path()) {
      std::filesystem::create_directories(folder.parent_path(), error);
      if (error) return Status::StoreFailure;
    }
    // A folder someone else made meanwhile is taken as found; its mode is left alone.
    if (::mkdir(folder.c_str(), kFolderMode) == 0) {
      // mkdir's mode is narrowed by the umask; the owner needs all three.
      if (::chmod(folder.c_str(), kFolderMode) != 0) return Status::StoreFailure;
    } else if (errno != EEXIST) {
      return Status::StoreFailure;
    }
  }
  if (!std::filesystem::is_directory(folder, error)) return Status::StoreFailure;

  const std::filesystem::path database = folder / kDatabaseFileName;
  Status status = MakePrivateFile(database, true);
  if (status != Status::Success) return status;
  for (const char* suffix : {"-wal", "-shm"}) {
    status = MakePrivateFile(std::filesystem::path(database.string() + suffix), false);
    if (status != Status::Success) return status;
  }
  return Status::Success;
}

}  // namespace registry
