// Where a key lives: a hive and the names of the keys on the way down from the hive's root.
//
// Two ways to name a key:
// - an absolute NT path, as the kernel layer and the driver use them:
//     "\Registry\Machine\SOFTWARE\X"         the machine hive
//     "\REGISTRY\MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM"
//     "\Registry\User\Software\X"            the user hive
//     "\System\CurrentControlSet\Services\X" taken inside the machine hive, the same key as
//                                            "\Registry\Machine\System\CurrentControlSet\…"
// - a hive and a path relative to its root, as the Win32 layer opens keys
//   (HKEY_LOCAL_MACHINE + "SOFTWARE\X"); an empty relative path is the hive's root.
//
// Names are compared without regard to ASCII case and kept as written. A name is rejected
// (Status::InvalidName) when it is empty (so are doubled, leading and trailing backslashes in a
// relative path), is "." or "..", holds a control character (below 0x20, or 0x7F), or is
// longer than kMaxKeyNameLength octets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry_status.h"

namespace registry {

enum class Hive { Machine, User };

inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;
// Keys nest no deeper than this below a hive's root.
inline constexpr std::size_t kMaxKeyDepth = 512;

struct KeyPath {
  Hive hive = Hive::Machine;
  std::vector<std::string> names;  // as written, from the hive's root down
};

// Parses an absolute NT path (the forms above) into `path`.
Status ParseNtPath(std::string_view ntPath, KeyPath& path);

// Builds the path of `relative` (names separated by backslashes) inside `hive`.
Status MakeKeyPath(Hive hive, std::string_view relative, KeyPath& path);

// True when `name` may name a key.
bool IsValidKeyName(std::string_view name);
// True when `name` may name a value. The empty name is the key's default value.
bool IsValidValueName(std::string_view name);

// `name` with ASCII capitals turned into small letters: the form names are compared in.
std::string FoldCase(std::string_view name);

}  // namespace registry
