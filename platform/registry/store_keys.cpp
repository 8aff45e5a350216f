// The store's operations on keys: create, open, delete, enumerate, clear the volatile ones.
#include "platform/registry/store.h"

#include <sqlite3.h>

#include <string>
#include "platform/registry/store_schema.h"

namespace registry {

// Walks from the hive's root one name at a time, stepping into keys that exist and inserting those
// that don't, all in one transaction with a single Commit at the end. An empty path inserts
// nothing and reports the root as OpenedExistingKey. `disposition` may be null and is written only
// on success.
Status Store::CreateKey(const KeyPath& path, KeyOptions options, Disposition* disposition) {
  // Every name is checked before the lock is taken, so a bad last name can't leave the earlier
  // ones created.
  for (const std::string& name : path.names) {
    if (!IsValidKeyName(name)) return Status::InvalidName;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  SqliteTransaction transaction(db_, SqliteTransaction::Kind::Change);
  if (!transaction.Begun()) return Status::StoreFailure;
  SqliteStatement find(db_, "SELECT id, is_volatile FROM keys WHERE parent = ?1 AND folded = ?2");
  SqliteStatement insert(
      db_, "INSERT INTO keys(parent, name, folded, is_volatile) VALUES(?1, ?2, ?3, ?4)");
  if (!find.Prepared() || !insert.Prepared()) return Status::StoreFailure;

  std::int64_t current = RootOf(path.hive);
  bool parentVolatile = false;
  bool created = false;
  for (const std::string& name : path.names) {
    const std::string folded = FoldCase(name);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so both
    // statements are reset on every round.
    find.Reset();
    find.Bind(1, current);
    find.Bind(2, folded);
    const SqliteStatement::StepResult found = find.Step();
    if (found == SqliteStatement::StepResult::Failed) return Status::StoreFailure;
    if (found == SqliteStatement::StepResult::Row) {
      current = find.Integer(0);
      parentVolatile = find.Integer(1) != 0;
      continue;
    }
    // Tested only for a missing name, so an existing volatile key can still be opened with
    // non-volatile options. With A volatile, asking for a non-volatile A\B gives
    // ChildMustBeVolatile. It can fire only before the first insert, because afterwards
    // parentVolatile equals options.isVolatile.
    if (parentVolatile && !options.isVolatile) return Status::ChildMustBeVolatile;
    insert.Reset();
    insert.Bind(1, current);
    insert.Bind(2, std::string_view(name));
    insert.Bind(3, folded);
    // The option applies to every key made on the way: if only A exists, a volatile A\B\C makes
    // both B and C volatile.
    insert.Bind(4, std::int64_t{options.isVolatile ? 1 : 0});
    if (!insert.Run()) return Status::StoreFailure;
    // The new row becomes the parent for the next name.
    current = db_.LastInsertRowId();
    parentVolatile = options.isVolatile;
    created = true;
  }
  if (!transaction.Commit()) return Status::StoreFailure;
  if (disposition != nullptr) {
    *disposition = created ? Disposition::CreatedNewKey : Disposition::OpenedExistingKey;
  }
  return Status::Success;
}

Status Store::OpenKey(const KeyPath& path) {
  return WithKey(path, SqliteTransaction::Kind::Read, [](std::int64_t, SqliteTransaction&) { return Status::Success; });
}

// `rootsQuery` becomes part of the SQL text and must select one column of key ids, using ?1 only
// when `rootId` is given. Nothing is committed here; the caller owns the transaction. No
// descendant may be left behind: SQLite can reuse the id of a deleted row, and an orphan would
// then turn up under an unrelated new key.
Status Store::DeleteSubtrees(const char* rootsQuery, std::int64_t rootId) {
  // The doomed keys: the roots the query selects and every key below them.
  std::string doomed = "WITH RECURSIVE doomed(id) AS (";
  // UNION drops ids already found, so a volatile key below another volatile key is taken once
  // although it is both a root and a descendant.
  doomed.append(rootsQuery).append(
      " UNION SELECT keys.id FROM keys JOIN doomed ON keys.parent = doomed.id) ");
  // Values first: their keys are still there to find them by.
  for (const std::string& sql :
       {doomed + "DELETE FROM key_values WHERE key IN (SELECT id FROM doomed)",
        doomed + "DELETE FROM keys WHERE id IN (SELECT id FROM doomed)"}) {
    SqliteStatement statement(db_, sql.c_str());
    // Key ids start at 1, so 0 can mean that the query has no parameter to bind.
    if (rootId != 0) statement.Bind(1, rootId);
    if (!statement.Run()) return Status::StoreFailure;
  }
  return Status::Success;
}

Status Store::DeleteKey(const KeyPath& path) {
  return WithKey(path, SqliteTransaction::Kind::Change, [&](std::int64_t id, SqliteTransaction& transaction) {
    // The roots have fixed ids that RootOf hands out without a lookup, so their rows must stay.
    if (IsRoot(id)) return Status::AccessDenied;
    SqliteStatement children(db_, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
    children.Bind(1, id);
    switch (children.Step()) {
      // One child is enough to refuse; DeleteTree is the call that removes a key together with its
      // subkeys.
      case SqliteStatement::StepResult::Row: return Status::AccessDenied;
      case SqliteStatement::StepResult::Failed: return Status::StoreFailure;
      case SqliteStatement::StepResult::Done: break;
    }
    // With no children the recursion finds only the key itself, so this removes its row and its
    // values.
    if (DeleteSubtrees("SELECT ?1", id) != Status::Success || !transaction.Commit()) {
      return Status::StoreFailure;
    }
    return Status::Success;
  });
}

Status Store::DeleteTree(const KeyPath& path) {
  return WithKey(path, SqliteTransaction::Kind::Change, [&](std::int64_t id, SqliteTransaction& transaction) {
    if (IsRoot(id)) return Status::AccessDenied;
    if (DeleteSubtrees("SELECT ?1", id) != Status::Success || !transaction.Commit()) {
      return Status::StoreFailure;
    }
    return Status::Success;
  });
}

Status Store::ClearVolatileKeys() {
  std::lock_guard<std::mutex> guard(mutex_);
  SqliteTransaction transaction(db_, SqliteTransaction::Kind::Change);
  if (!transaction.Begun()) return Status::StoreFailure;
  // Each volatile key is a root of its own here, whatever its depth, so volatile keys under stable
  // parents are found too.
  if (DeleteSubtrees("SELECT id FROM keys WHERE is_volatile <> 0", 0) != Status::Success ||
      !transaction.Commit()) {
    return Status::StoreFailure;
  }
  return Status::Success;
}

Status Store::EnumerateSubkeys(const KeyPath& path, std::vector<std::string>& names) {
  return WithKey(path, SqliteTransaction::Kind::Read, [&](std::int64_t id, SqliteTransaction&) {
    // Sorting by the folded name ignores case: "Alpha" comes before "beta" although they are
    // written differently.
    SqliteStatement list(db_, "SELECT name FROM keys WHERE parent = ?1 ORDER BY folded");
    list.Bind(1, id);
    std::vector<std::string> found;
    SqliteStatement::StepResult step;
    while ((step = list.Step()) == SqliteStatement::StepResult::Row) found.push_back(list.Text(0));
    if (step == SqliteStatement::StepResult::Failed) return Status::StoreFailure;
    // The caller's list is replaced only after the last row was read, so a failure midway leaves
    // it unchanged.
    names = std::move(found);
    return Status::Success;
  });
}

}  // namespace registry
