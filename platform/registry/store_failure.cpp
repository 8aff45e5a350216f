/*
 * Turns error numbers from the operating system and SQLite into sentences that name the path and
 * the cause. ErrnoReason gives the bare cause, and the two describing functions put the path and
 * the failed action around it. For SQLite failures the result code picks the sentence, and the
 * system error, when there is one, supplies the cause in the less specific ones.
 */
#include "platform/registry/store_failure.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include "platform/registry/store.h"

namespace registry {

std::string ErrnoReason(int error) {
  switch (error) {
    case ENOENT: return "does not exist";
    case ENOTDIR: return "a part of the path is not a folder";
    case EACCES:
    case EPERM: return "permission denied";
    case EROFS: return "read-only file system";
    case ENOSPC: return "no space left on the device";
    case EDQUOT: return "the disk quota is used up";
    case EISDIR: return "is a folder";
    // The store's files are opened without following a symbolic link.
    case ELOOP: return "is a symbolic link, which the store does not follow";
    default: return std::strerror(error);
  }
}

std::string DescribeFileFailure(const std::filesystem::path& path, const char* doing, int error) {
  return path.string() + " " + doing + ": " + ErrnoReason(error);
}

std::string DescribeSqliteFailure(const std::filesystem::path& database, const SqliteFailure& failure,
                                  bool openedReadOnly) {
  const std::string file = database.string();
  // The operating system's cause where SQLite has one, else SQLite's own words.
  const std::string cause = failure.systemError != 0 ? ErrnoReason(failure.systemError) : failure.message;
  // Compared whole, before the mask below: the low byte of this code is SQLITE_READONLY, so the
  // switch would report a refused write when it is reading that failed.
  if (failure.code == SQLITE_READONLY_DIRECTORY) {
    return file + " cannot be read: reading it needs " + file + "-shm, which cannot be made in a folder that cannot be written";
  }
  // The low byte of an extended code is its primary code, so SQLITE_BUSY_SNAPSHOT (517) gives 5,
  // SQLITE_BUSY, and shares its sentence.
  switch (failure.code & 0xFF) {
    case SQLITE_READONLY:
      return file + " cannot be written: " +
             (openedReadOnly ? "the store was opened read-only" : "the store is read-only");
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      // Whole-number division: 5000 ms reads as "5 s", and a part of a second would be dropped.
      return file + " is busy: another process kept it locked beyond the " +
             std::to_string(Store::kBusyTimeoutMilliseconds / 1000) + " s busy time-out; try again";
    case SQLITE_NOTADB: return file + " is not a database file";
    case SQLITE_CORRUPT: return file + " is damaged (" + failure.message + ")";
    case SQLITE_CANTOPEN: return file + " cannot be opened: " + cause;
    case SQLITE_PERM:
    case SQLITE_AUTH: return file + " cannot be used: permission denied";
    case SQLITE_FULL: return file + " cannot be written: the disk is full";
    default: return file + " could not be read or written: " + cause;
  }
}

}  // namespace registry
