// Prints a registry Status by its description in test failure messages.
#pragma once

#include <ostream>

#include "platform/registry/registry_status.h"

namespace registry {

inline void PrintTo(Status status, std::ostream* out) {
  *out << static_cast<int>(status) << " (" << StatusText(status) << ")";
}

}  // namespace registry
