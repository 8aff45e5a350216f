#include "platform/registry/store.h"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "platform/registry/store_failure.h"
#include "platform/registry/store_folder.h"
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
    const SqliteStatement::StepResult step = journal.Step();
    if (step == SqliteStatement::StepResult::Row && journal.Text(0) == "wal") return true;
    // Only another process's lock passes; a file that is not a database, or cannot be written,
    // stays so.
    if (step == SqliteStatement::StepResult::Failed && (db.LastFailure().code & 0xFF) != SQLITE_BUSY) {
      return false;
    }
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace

Status Store::Open(const std::filesystem::path& folder, std::unique_ptr<Store>& store) {
  return Open(folder, OpenMode::CreateWhenMissing, store, nullptr);
}

Status Store::Open(const std::filesystem::path& folder, OpenMode mode, std::unique_ptr<Store>& store,
                   std::string* why) {
  std::unique_ptr<Store> opened(new Store());
  const Status status = opened->Initialise(folder, mode, why);
  if (status != Status::Success) return status;
  store = std::move(opened);
  return Status::Success;
}

Status Store::OpenDefault(std::unique_ptr<Store>& store) {
  return Open(DefaultStoreFolder(), store);
}

Status Store::Initialise(const std::filesystem::path& folder, OpenMode mode, std::string* why) {
  database_ = folder / kDatabaseFileName;
  const auto failed = [&] {
    if (why != nullptr) {
      const std::string described = DescribeFailure();
      *why = described.empty() ? database_.string() + " could not be opened" : described;
    }
    return Status::StoreFailure;
  };
  if (mode == OpenMode::ReadOnly) {
    readOnly_ = true;
    if (const Status readable = CheckStoreReadable(folder, why); readable != Status::Success) return readable;
    return OpenForReading() ? Status::Success : failed();
  }

  // The database file is made 0600 before SQLite opens it; SQLite gives the -wal and -shm files
  // it creates the same mode.
  const FolderRule rule = mode == OpenMode::CreateWhenMissing ? FolderRule::CreateWhenMissing : FolderRule::MustExist;
  if (const Status prepared = PrepareStoreFolder(folder, rule, why); prepared != Status::Success) return prepared;
  if (!db_.Open(database_.string())) return failed();
  sqlite3_busy_timeout(db_.Handle(), kBusyTimeoutMilliseconds);

  // WAL lets readers go on while one process writes, and keeps each commit in one append.
  // synchronous=FULL syncs the log at every commit: a change acknowledged to its caller then
  // survives a power loss as well as a crash of the process. NORMAL would only survive the
  // process crash, and the store sees few writes, so the sync costs little.
  if (!SwitchToWriteAheadLog(db_)) return failed();
  if (!db_.Execute("PRAGMA synchronous=FULL")) return failed();

  // Several processes may open a new store at once; the schema is made under the write lock.
  SqliteTransaction transaction(db_, SqliteTransaction::Kind::Change);
  if (!transaction.Begun() || !db_.Execute(kSchema) || !transaction.Commit()) return failed();
  return Status::Success;
}

bool Store::OpenForReading() {
  const std::string file = database_.string();
  // Reading the schema makes SQLite open the -wal and -shm files, or find that it cannot.
  const auto readable = [this] {
    sqlite3_busy_timeout(db_.Handle(), kBusyTimeoutMilliseconds);
    SqliteStatement schema(db_, "SELECT count(*) FROM sqlite_master");
    return schema.Step() == SqliteStatement::StepResult::Row;
  };
  if (db_.Open(file, SqliteDatabase::Access::ReadOnly) && readable()) return true;
  // The last connection to close takes the -wal and -shm files away, and a reader that may not
  // make them again (a read-only mount, another user's folder) cannot use the log. With no -wal
  // file, or an empty one, every committed change is in the database file, which is then read
  // on its own.
  const int code = db_.LastFailure().code;
  if ((code & 0xFF) != SQLITE_CANTOPEN && code != SQLITE_READONLY_DIRECTORY) return false;
  std::error_code error;
  const std::uintmax_t logSize = std::filesystem::file_size(file + "-wal", error);
  if (!error && logSize != 0) return false;
  if (error && error != std::errc::no_such_file_or_directory) return false;
  return db_.Open(file, SqliteDatabase::Access::Immutable) && readable();
}

std::string Store::LastFailure() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return DescribeFailure();
}

std::string Store::DescribeFailure() const {
  const SqliteFailure& failure = db_.LastFailure();
  if (failure.code == 0) return {};
  return DescribeSqliteFailure(database_, failure, readOnly_);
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
