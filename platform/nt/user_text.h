// A user as reports name one: by number, and by name where the system knows it.
#pragma once

#include <sys/types.h>

#include <string>

namespace nt {

// "user 1000 (alice)", or "user 1000" when no name is known for it.
std::string UserText(uid_t uid);

}  // namespace nt
