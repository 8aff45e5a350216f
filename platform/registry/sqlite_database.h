// A thin owner of one SQLite connection, its prepared statements and its transactions, so the
// store's code reads as queries and never leaks a handle or leaves a transaction open.
// Not thread-safe by itself: the store guards it with its mutex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/registry/store_failure.h"

struct sqlite3;
struct sqlite3_stmt;

namespace registry {

class SqliteDatabase {
 public:
  SqliteDatabase() = default;
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  enum class Access {
    // Reads and writes, creating the file when it is missing.
    ReadWrite,
    // Reads only; the -wal and -shm files are still used (and made when the folder allows).
    ReadOnly,
    // Reads the database file alone, without locks, -wal or -shm: only sound while nobody
    // writes, and only complete when no -wal file holds changes not yet in the file.
    Immutable,
  };
  // Opens the database file at `path`, closing any connection open before. False on failure.
  bool Open(const std::string& path, Access access = Access::ReadWrite);
  void Close();
  // Runs one or more statements that return no rows. False on failure.
  bool Execute(const char* sql);
  sqlite3* Handle() const { return db_; }
  std::int64_t LastInsertRowId() const;

  // Keeps what SQLite reports about the call that just failed, for LastFailure. A later call
  // that succeeds leaves it, so it still explains the operation that failed.
  void RecordFailure();
  const SqliteFailure& LastFailure() const { return lastFailure_; }

 private:
  sqlite3* db_ = nullptr;
  SqliteFailure lastFailure_;
};

// One prepared statement; parameters are numbered from 1, columns from 0.
class SqliteStatement {
 public:
  SqliteStatement(SqliteDatabase& db, const char* sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  bool Prepared() const { return statement_ != nullptr; }
  void Bind(int index, std::int64_t number);
  void Bind(int index, std::string_view text);
  void Bind(int index, std::span<const std::uint8_t> octets);

  enum class StepResult { Row, Done, Failed };
  StepResult Step();
  // Runs a statement that returns no rows; true when it completed.
  bool Run() { return Step() == StepResult::Done; }
  // Makes the statement ready to run again with new parameters.
  void Reset();

  std::int64_t Integer(int column) const;
  std::string Text(int column) const;
  std::span<const std::uint8_t> Blob(int column) const;

 private:
  SqliteDatabase& db_;
  sqlite3_stmt* statement_ = nullptr;
};

// A transaction that rolls back unless committed. Changes begin IMMEDIATE: the write lock is
// taken (waiting up to the busy time-out) before anything is read, so a change never has to be
// retried because another process wrote between its read and its write. Reads begin DEFERRED
// and see one snapshot.
class SqliteTransaction {
 public:
  enum class Kind { Read, Change };
  SqliteTransaction(SqliteDatabase& db, Kind kind);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  bool Begun() const { return open_; }
  bool Commit();

 private:
  SqliteDatabase& db_;
  bool open_ = false;
};

}  // namespace registry
