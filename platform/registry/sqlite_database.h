// A thin owner of one SQLite connection, its prepared statements and its transactions, so the
// store's code reads as queries and never leaks a handle or leaves a transaction open.
// Not thread-safe by itself: the store guards it with its mutex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace registry {

class SqliteDatabase {
 public:
  SqliteDatabase() = default;
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Opens (creating when missing) the database file at `path`. False on failure.
  bool Open(const std::string& path);
  // Runs one or more statements that return no rows. False on failure.
  bool Execute(const char* sql);
  sqlite3* Handle() const { return db_; }
  std::int64_t LastInsertRowId() const;

 private:
  sqlite3* db_ = nullptr;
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
