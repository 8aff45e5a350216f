// The words for a store failure: what could not be done, with which file or folder, and why,
// so a user reads "permission denied" or "read-only" with the path instead of a bare status.
#pragma once

#include <filesystem>
#include <string>

namespace registry {

// What SQLite reported for the last failed call on a connection: its extended result code, the
// operating system's error number behind it (0 when none) and its message.
struct SqliteFailure {
  int code = 0;
  int systemError = 0;
  std::string message;
};

// The cause an operating-system error number stands for, in words: "does not exist",
// "permission denied", "read-only file system"...
std::string ErrnoReason(int error);

// A sentence for a failure the operating system reported on `path` while `doing` (for example
// "cannot be opened"): "<path> cannot be opened: permission denied".
std::string DescribeFileFailure(const std::filesystem::path& path, const char* doing, int error);

// A sentence for a failure SQLite reported on the store's database file `database`.
// `openedReadOnly` says the store was opened for reading only, which explains a refused write.
std::string DescribeSqliteFailure(const std::filesystem::path& database, const SqliteFailure& failure,
                                  bool openedReadOnly);

}  // namespace registry
