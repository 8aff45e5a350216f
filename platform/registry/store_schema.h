// The tables of the registry store and the rows every store has: the two hives' roots.
#pragma once

#include <cstdint>

#include "platform/registry/key_path.h"

namespace registry {

// The schema. A key's row names its parent (0 for a hive's root) and keeps its name twice: as
// written, and case-folded for lookup and ordering. A value's row id gives creation order.
inline constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  is_volatile INTEGER NOT NULL,
  UNIQUE(parent, folded));
CREATE INDEX IF NOT EXISTS keys_volatile ON keys(is_volatile) WHERE is_volatile <> 0;
CREATE TABLE IF NOT EXISTS key_values(
  id INTEGER PRIMARY KEY,
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, folded));
INSERT OR IGNORE INTO keys(id, parent, name, folded, is_volatile)
  VALUES(1, 0, 'Machine', 'machine', 0), (2, 0, 'User', 'user', 0);
)sql";

inline constexpr std::int64_t kMachineRoot = 1;
inline constexpr std::int64_t kUserRoot = 2;

inline std::int64_t RootOf(Hive hive) { return hive == Hive::Machine ? kMachineRoot : kUserRoot; }

inline bool IsRoot(std::int64_t id) { return id == kMachineRoot || id == kUserRoot; }

}  // namespace registry
