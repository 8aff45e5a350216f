/*
 * Gets the store's folder and files ready, or checks them, before SQLite opens the database.
 * PrepareStoreFolder inspects the folder, makes it if the rule allows, then creates the database
 * file and narrows the modes of any log files beside it. CheckStoreReadable goes through the same
 * inspection but makes and changes nothing. Failures pass through Refuse, which pairs the
 * StoreFailure status with a sentence for the caller.
 */
#include "platform/registry/store_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/registry/store_failure.h"
#include "platform/registry/store_location.h"

namespace registry {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Lets a caller set the reason and return in one statement; with a null `why` the sentence is
// dropped and the status stays the same.
Status Refuse(std::string* why, std::string sentence) {
  if (why != nullptr) *why = std::move(sentence);
  return Status::StoreFailure;
}

std::string StoreFolderText(const std::filesystem::path& folder) {
  return "the store folder " + folder.string();
}

// The folder's state: there (and a folder), missing, or refused with the reason in `why`.
enum class FolderState { Present, Missing, Refused };

// Missing leaves `why` untouched, because only the caller knows whether a missing folder is a
// failure. stat follows symbolic links, so a link to a folder counts as Present, unlike the
// store's files, which are opened without following one.
FolderState InspectFolder(const std::filesystem::path& folder, std::string* why) {
  if (folder.empty()) {
    Refuse(why, "no store folder is set: give one with --store, or set QUENBY_STORE, XDG_STATE_HOME or HOME");
    return FolderState::Refused;
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    // Only ENOENT leads to making the folder; other errors, such as EACCES on a folder above, are
    // refused here with their cause.
    if (errno == ENOENT) return FolderState::Missing;
    Refuse(why, StoreFolderText(folder) + " cannot be reached: " + ErrnoReason(errno));
    return FolderState::Refused;
  }
  if (!S_ISDIR(info.st_mode)) {
    Refuse(why, StoreFolderText(folder) + " is not a folder");
    return FolderState::Refused;
  }
  return FolderState::Present;
}

Status RefuseMissingFolder(const std::filesystem::path& folder, std::string* why) {
  return Refuse(why, StoreFolderText(folder) +
                         " does not exist; `quenby-store set` makes it with its first value, or "
                         "run with --create to make it");
}

// Folders above the store's get the default modes under the umask; only the last one is made 0700.
// Parents that already exist are no error.
Status MakeFolder(const std::filesystem::path& folder, std::string* why) {
  if (folder.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) {
      return Refuse(why, StoreFolderText(folder) + " cannot be made: " +
                             DescribeFileFailure(folder.parent_path(), "cannot be made", error.value()));
    }
  }
  // A folder someone else made meanwhile is taken as found; its mode is left alone.
  if (::mkdir(folder.c_str(), kFolderMode) == 0) {
    // mkdir's mode is narrowed by the umask; the owner needs all three.
    if (::chmod(folder.c_str(), kFolderMode) != 0) {
      return Refuse(why, DescribeFileFailure(folder, "cannot be made private", errno));
    }
  } else if (errno != EEXIST) {
    return Refuse(why, StoreFolderText(folder) + " cannot be made: " + ErrnoReason(errno));
  }
  // EEXIST is also what mkdir gives when a plain file has the name, so the path is inspected again
  // before it counts as a folder.
  return InspectFolder(folder, why) == FolderState::Present ? Status::Success : Status::StoreFailure;
}

// Why a store file cannot be opened for writing; a read-only file system is the store being
// read-only, which still lets it be read.
std::string WriteRefusal(const std::filesystem::path& file, int error) {
  if (error == EROFS) {
    return "the store " + file.parent_path().string() +
           " is read-only (its file system is mounted read-only): it can be read but not changed";
  }
  return DescribeFileFailure(file, "cannot be opened for writing", error);
}

// Creates the file with the owner's modes only when it is missing (open's mode is only ever
// narrowed by the umask), and takes away any wider modes a file found there has.
Status MakePrivateFile(const std::filesystem::path& file, bool createWhenMissing, std::string* why) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, so the mode change below cannot land on a
  // link's target. O_RDWR makes a file this process cannot write fail here, where the cause can
  // still be named.
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (createWhenMissing ? O_CREAT : 0);
  const int fd = ::open(file.c_str(), flags, kFileMode);
  if (fd < 0) {
    // A missing -wal or -shm file is normal, since SQLite makes them when it needs them.
    if (!createWhenMissing && errno == ENOENT) return Status::Success;
    return Refuse(why, WriteRefusal(file, errno));
  }
  struct stat info {};
  Status status = Status::Success;
  // The mode is read and set through the descriptor, so both act on the file that was opened even
  // if its name is replaced meanwhile. The mask drops the file-type bits: a file found with 0644
  // is set to 0600, while one just made under umask 022 already has 0600 and is left alone.
  if (::fstat(fd, &info) != 0) {
    status = Refuse(why, DescribeFileFailure(file, "cannot be examined", errno));
  } else if ((info.st_mode & 0777) != kFileMode && ::fchmod(fd, kFileMode) != 0) {
    status = Refuse(why, DescribeFileFailure(file, "cannot be made private", errno));
  }
  ::close(fd);
  return status;
}

}  // namespace

Status PrepareStoreFolder(const std::filesystem::path& folder, FolderRule rule, std::string* why) {
  switch (InspectFolder(folder, why)) {
    case FolderState::Present: break;
    case FolderState::Refused: return Status::StoreFailure;
    case FolderState::Missing:
      if (rule == FolderRule::MustExist) return RefuseMissingFolder(folder, why);
      if (const Status made = MakeFolder(folder, why); made != Status::Success) return made;
      break;
  }
  const std::filesystem::path database = folder / kDatabaseFileName;
  // Runs under either rule, as MustExist concerns only the folder. A new file stays empty, which
  // SQLite takes as a new database.
  if (const Status status = MakePrivateFile(database, true, why); status != Status::Success) return status;
  // Log files left by an earlier run can hold database content, so they are narrowed too, but
  // never created here.
  for (const char* suffix : {"-wal", "-shm"}) {
    const Status status = MakePrivateFile(std::filesystem::path(database.string() + suffix), false, why);
    if (status != Status::Success) return status;
  }
  return Status::Success;
}

Status CheckStoreReadable(const std::filesystem::path& folder, std::string* why) {
  switch (InspectFolder(folder, why)) {
    case FolderState::Present: break;
    case FolderState::Refused: return Status::StoreFailure;
    case FolderState::Missing: return RefuseMissingFolder(folder, why);
  }
  const std::filesystem::path database = folder / kDatabaseFileName;
  // Only a trial: the descriptor is closed unused, and the open serves to get an errno that
  // explains a refusal. Without O_CREAT a missing database stays missing.
  const int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // The folder was found just above, so ENOENT here is about the database file, and the sentence
    // says the folder holds no store.
    if (errno == ENOENT) {
      return Refuse(why, StoreFolderText(folder) + " holds no store (" + database.string() +
                             " does not exist); `quenby-store set` makes one with its first value");
    }
    return Refuse(why, DescribeFileFailure(database, "cannot be read", errno));
  }
  ::close(fd);
  return Status::Success;
}

}  // namespace registry
