// The store's folder and database file before SQLite opens them: the folder found (or made,
// when the caller allows), the database file made private for a writer or found readable for a
// reader. A refusal comes with a sentence naming the path and the cause, so a mistyped folder
// is reported as missing rather than silently becoming a new empty store.
#pragma once

#include <filesystem>
#include <string>

#include "platform/registry/registry_status.h"

namespace registry {

enum class FolderRule {
  // A missing folder is made (0700), with any missing folders above it.
  CreateWhenMissing,
  // A missing folder is refused.
  MustExist,
};

// For a store that will be written: checks the folder (making it when `rule` allows), and makes
// sure the database file in it exists with mode 0600, tightening the modes of a database file
// and its -wal and -shm files that are found wider. StoreFailure with `why` (may be null) set
// when the folder or the file cannot be had.
Status PrepareStoreFolder(const std::filesystem::path& folder, FolderRule rule, std::string* why);

// For a store that will only be read: the folder and the database file in it must exist and the
// file must be readable. Changes nothing. StoreFailure with `why` (may be null) set otherwise.
Status CheckStoreReadable(const std::filesystem::path& folder, std::string* why);

}  // namespace registry
