#include "platform/registry/store.h"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/registry/store_location.h"
#include "platform/registry/store_schema.h"

namespace registry {

namespace {

// Puts the database into WAL mode (it stays so in the file). Two processes opening a new store
// at once may both hold a shared lock and want the exclusive one the switch needs; SQLite then
// refuses one of them at once rather than let both wait, so the refused one tries again, within
// the busy time-out.
bool SwitchToWriteAheadLog(SqliteDatabase& db) {
  constexpr auto kPause = std::chrono::milliseconds(5);
  const auto giveUp =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(Store::kBusyTimeoutMilliseconds);
  while (true) {
    SqliteStatement journal(db, "PRAGMA journal_mode=WAL");
    // The pragma answers with the mode in force, which is the old one when it could not switch.
    if (journal.Step() == SqliteStatement::StepResult::Row && journal.Text(0) == "wal") return true;
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace

Status Store::Open(const std::filesystem::path& folder, std::unique_ptr<Store>& store) {
  std::unique_ptr<Store> opened(new Store());
  const Status status = opened->Initialise(folder);
  if (status != Status::Success) return status;
  store = std::move(opened);
  return Status::Success;
}

Status Store::OpenDefault(std::unique_ptr<Store>& store) {
  return Open(DefaultStoreFolder(), store);
}

Status Store::Initialise(const std::filesystem::path& folder) {
  // The database file is made 0600 before SQLite opens it; SQLite gives the -wal and -shm files
  // it creates the same mode.
  const Status prepared = PrepareStoreFolder(folder);
  if (prepared != Status::Success) return prepared;
  if (!db_.Open((folder / kDatabaseFileName).string())) return Status::StoreFailure;
  sqlite3_busy_timeout(db_.Handle(), kBusyTimeoutMilliseconds);

  // WAL lets readers go on while one process writes, and keeps each commit in one append.
  // synchronous=FULL syncs the log at every commit: a change acknowledged to its caller then
  // survives a power loss as well as a crash of the process. NORMAL would only survive the
  // process crash, and the store sees few writes, so the sync costs little.
  if (!SwitchToWriteAheadLog(db_)) return Status::StoreFailure;
  if (!db_.Execute("PRAGMA synchronous=FULL")) return Status::StoreFailure;

  // Several processes may open a new store at once; the schema is made under the write lock.
  SqliteTransaction transaction(db_, SqliteTransaction::Kind::Change);
  if (!transaction.Begun() || !db_.Execute(kSchema) || !transaction.Commit()) {
    return Status::StoreFailure;
  }
  return Status::Success;
}

Status Store::FindKey(const KeyPath& path, std::int64_t& id) {
  SqliteStatement find(db_, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
  if (!find.Prepared()) return Status::StoreFailure;
  // A malformed name is reported as such even where a key above it is missing.
  for (const std::string& name : path.names) {
    if (!IsValidKeyName(name)) return Status::InvalidName;
  }
  std::int64_t current = RootOf(path.hive);
  for (const std::string& name : path.names) {
    find.Reset();
    find.Bind(1, current);
    find.Bind(2, FoldCase(name));
    switch (find.Step()) {
      case SqliteStatement::StepResult::Row:
        current = find.Integer(0);
        break;
      case SqliteStatement::StepResult::Done:
        return Status::NotFound;
      case SqliteStatement::StepResult::Failed:
        return Status::StoreFailure;
    }
  }
  id = current;
  return Status::Success;
}

Status Store::CheckIntegrity() {
  std::lock_guard<std::mutex> guard(mutex_);
  SqliteStatement check(db_, "PRAGMA integrity_check");
  // A sound database answers with one row, "ok"; otherwise each row names a fault.
  if (check.Step() != SqliteStatement::StepResult::Row || check.Text(0) != "ok") {
    return Status::StoreFailure;
  }
  return check.Step() == SqliteStatement::StepResult::Done ? Status::Success
                                                           : Status::StoreFailure;
}

}  // namespace registry
