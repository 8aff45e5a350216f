/*
 * Picks the store's folder from the first usable setting; DefaultStoreFolder only fetches the
 * environment variables, and ChooseStoreFolder decides from its arguments alone.
 */
#include "platform/registry/store_location.h"

#include <cstdlib>

namespace registry {

namespace {

bool IsSet(const char* setting) { return setting != nullptr && setting[0] != '\0'; }

}  // namespace

std::filesystem::path ChooseStoreFolder(const char* storeSetting, const char* xdgStateHome,
                                        const char* home) {
  // Used as written: unlike XDG_STATE_HOME, a relative path is accepted here.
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

}  // namespace registry
