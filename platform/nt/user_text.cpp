/*
 * Words a user ID for reports, adding the account name if the lookup finds one.
 */
#include "platform/nt/user_text.h"

#include <pwd.h>

#include <array>

namespace nt {

std::string UserText(uid_t uid) {
  std::string text = "user " + std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 1024> names{};
  // An unknown user also returns 0, but leaves `found` null.
  if (::getpwuid_r(uid, &entry, names.data(), names.size(), &found) == 0 && found != nullptr) {
    text += std::string(" (") + found->pw_name + ")";
  }
  return text;
}

}  // namespace nt
