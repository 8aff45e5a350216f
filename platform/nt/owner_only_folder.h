// The runtime folder of quenby's socket and ptys: whoever can reach into it can open every
// port, so it belongs to its owner alone.
#pragma once

#include <filesystem>
#include <system_error>

namespace nt {

// Makes `folder` when it is missing and closes it to everyone but the owner (0700); a symbolic
// link, something that is not a folder, or a folder of someone else is refused.
std::error_code PrepareOwnerOnlyFolder(const std::filesystem::path& folder);

}  // namespace nt
