/*
 * Creates the folder or takes the one already there, and checks its type and owner before changing
 * its mode.
 */
#include "platform/nt/owner_only_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nt {

std::error_code PrepareOwnerOnlyFolder(const std::filesystem::path& folder) {
  const auto lastError = [] { return std::error_code(errno, std::generic_category()); };
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return lastError();
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return lastError();
  if (S_ISLNK(info.st_mode)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  if (info.st_uid != ::geteuid()) return std::make_error_code(std::errc::permission_denied);
  // An existing folder keeps its old mode through mkdir, 0755 for example, and the umask can clear
  // bits of a new one, so both are corrected here.
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return lastError();
  return {};
}

}  // namespace nt
