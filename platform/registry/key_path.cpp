#include "platform/registry/key_path.h"

namespace registry {

namespace {

constexpr char kSeparator = '\\';

bool HasControlCharacter(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool SameName(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

// Splits `text` at backslashes into `names`, each of which must be a valid key name, and no
// more than `maxNames` of them.
Status SplitNames(std::string_view text, std::size_t maxNames, std::vector<std::string>& names) {
  names.clear();
  if (text.empty()) return Status::Success;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(kSeparator, start);
    const std::string_view name =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!IsValidKeyName(name)) return Status::InvalidName;
    names.emplace_back(name);
    if (names.size() > maxNames) return Status::InvalidName;
    if (end == std::string_view::npos) return Status::Success;
    start = end + 1;
  }
}

}  // namespace

std::string FoldCase(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

bool IsValidKeyName(std::string_view name) {
  if (name.empty() || name.size() > kMaxKeyNameLength) return false;
  if (name == "." || name == "..") return false;
  if (name.find(kSeparator) != std::string_view::npos) return false;
  return !HasControlCharacter(name);
}

bool IsValidValueName(std::string_view name) {
  return name.size() <= kMaxValueNameLength && !HasControlCharacter(name);
}

Status MakeKeyPath(Hive hive, std::string_view relative, KeyPath& path) {
  KeyPath parsed;
  parsed.hive = hive;
  const Status status = SplitNames(relative, kMaxKeyDepth, parsed.names);
  if (status != Status::Success) return status;
  path = std::move(parsed);
  return Status::Success;
}

Status ParseNtPath(std::string_view ntPath, KeyPath& path) {
  // Every NT path is absolute: one leading backslash, then names.
  if (ntPath.empty() || ntPath.front() != kSeparator) return Status::InvalidName;
  std::vector<std::string> names;
  // At most two names ("\Registry\Machine") come before the hive's own.
  const Status status = SplitNames(ntPath.substr(1), kMaxKeyDepth + 2, names);
  if (status != Status::Success) return status;
  if (names.empty()) return Status::InvalidName;

  KeyPath parsed;
  if (SameName(names[0], "Registry")) {
    // "\Registry" alone, or with a hive we do not keep, names no key of ours.
    if (names.size() < 2) return Status::InvalidName;
    if (SameName(names[1], "Machine")) {
      parsed.hive = Hive::Machine;
    } else if (SameName(names[1], "User")) {
      parsed.hive = Hive::User;
    } else {
      return Status::InvalidName;
    }
    parsed.names.assign(names.begin() + 2, names.end());
  } else if (SameName(names[0], "System")) {
    // The driver's own shorthand for the machine hive's System key.
    parsed.hive = Hive::Machine;
    parsed.names = std::move(names);
  } else {
    return Status::InvalidName;
  }
  path = std::move(parsed);
  return Status::Success;
}

}  // namespace registry
