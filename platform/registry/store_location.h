// Where the registry store lives, and the file modes that keep it private: it holds the link
// keys and the server PIN, so the folder is 0700 and the database file 0600. SQLite gives the
// -wal and -shm files it makes the mode of the database file, so they are 0600 too.
//
// The folder comes from one setting: QUENBY_STORE names it; otherwise $XDG_STATE_HOME/quenby
// (only an absolute XDG_STATE_HOME counts), otherwise $HOME/.local/state/quenby.
#pragma once

#include <filesystem>

#include "platform/registry/registry_status.h"

namespace registry {

inline constexpr const char* kStoreFolderVariable = "QUENBY_STORE";
inline constexpr const char* kDatabaseFileName = "registry.db";

// The folder for the given settings (each may be null or empty when unset). Empty when none of
// them gives a folder.
std::filesystem::path ChooseStoreFolder(const char* storeSetting, const char* xdgStateHome,
                                        const char* home);

// The folder for this process's environment.
std::filesystem::path DefaultStoreFolder();

// Makes `folder` (and its missing parents) when it is missing, the folder itself with mode
// 0700, and makes sure the database file in it exists with mode 0600, tightening the modes of
// a database file and its -wal and -shm files that are found wider.
Status PrepareStoreFolder(const std::filesystem::path& folder);

}  // namespace registry
