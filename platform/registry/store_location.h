// Where the registry store lives. It holds the link keys and the server PIN, so the folder is
// 0700 and the database file 0600 (store_folder.h); SQLite gives the -wal and -shm files it
// makes the mode of the database file, so they are 0600 too.
//
// The folder comes from one setting: QUENBY_STORE names it; otherwise $XDG_STATE_HOME/quenby
// (only an absolute XDG_STATE_HOME counts), otherwise $HOME/.local/state/quenby.
#pragma once

#include <filesystem>

namespace registry {

inline constexpr const char* kStoreFolderVariable = "QUENBY_STORE";
inline constexpr const char* kDatabaseFileName = "registry.db";

// The folder for the given settings (each may be null or empty when unset). Empty when none of
// them gives a folder.
std::filesystem::path ChooseStoreFolder(const char* storeSetting, const char* xdgStateHome,
                                        const char* home);

// The folder for this process's environment.
std::filesystem::path DefaultStoreFolder();

}  // namespace registry
