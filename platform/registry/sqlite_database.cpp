/*
 * Wraps SQLite's C interface in objects that own a connection, a prepared statement and a
 * transaction. Failures of opening, executing, preparing and stepping end up in the connection's
 * lastFailure_. Statements and transactions hold a reference to their SqliteDatabase, which must
 * therefore outlive them. A statement is bound, stepped and read, then Reset before it is bound
 * anew.
 */
#include "platform/registry/sqlite_database.h"

#include <sqlite3.h>

namespace registry {

namespace {

// A file name as a URI ("file:" and the path with every octet outside the unreserved ones
// percent-encoded), which is how a connection asks for the immutable parameter.
std::string FileUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : path) {
    // A plain char may be signed; as an unsigned octet, its upper half is a valid index from 0 to
    // 15 into kHex.
    const auto octet = static_cast<unsigned char>(c);
    const bool plain = (octet >= 'A' && octet <= 'Z') || (octet >= 'a' && octet <= 'z') ||
                       (octet >= '0' && octet <= '9') || c == '/' || c == '-' || c == '_' ||
                       c == '.' || c == '~';
    if (plain) {
      uri.push_back(c);
    } else {
      // A space (0x20) becomes %20 and a question mark (0x3F) becomes %3F, so nothing in the path
      // can start the query part early.
      uri.push_back('%');
      uri.push_back(kHex[octet >> 4]);
      uri.push_back(kHex[octet & 0x0F]);
    }
  }
  return uri + "?immutable=1";
}

}  // namespace

SqliteDatabase::~SqliteDatabase() { Close(); }

void SqliteDatabase::Close() {
  // With statements still unfinalized, sqlite3_close_v2 puts off freeing the connection until the
  // last of them is finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool SqliteDatabase::Open(const std::string& path, Access access) {
  Close();
  // The connection gets no mutex of its own, so threads must not use it at the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  std::string name = path;
  switch (access) {
    case Access::ReadWrite: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case Access::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case Access::Immutable:
      // Without SQLITE_OPEN_URI the name could be taken as a plain file name, and the immutable
      // parameter with it.
      flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
      name = FileUri(path);
      break;
  }
  const int opened = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (db_ != nullptr) sqlite3_extended_result_codes(db_, 1);
  if (opened != SQLITE_OK) {
    // The handle is null only when SQLite could not allocate it; the text then comes from the
    // result code alone. Otherwise the details are read from the handle, which has to happen
    // before Close.
    if (db_ != nullptr) {
      RecordFailure();
    } else {
      lastFailure_ = SqliteFailure{opened, 0, sqlite3_errstr(opened)};
    }
    // A failed open still hands back a handle to be closed.
    Close();
    return false;
  }
  return true;
}

bool SqliteDatabase::Execute(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  RecordFailure();
  return false;
}

// Reads the connection's most recent error, so it must run before another SQLite call on db_
// replaces it.
void SqliteDatabase::RecordFailure() {
  lastFailure_ = SqliteFailure{sqlite3_extended_errcode(db_), sqlite3_system_errno(db_), sqlite3_errmsg(db_)};
}

std::int64_t SqliteDatabase::LastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

// A failed prepare doesn't throw: it leaves statement_ null, and Step then returns Failed.
SqliteStatement::SqliteStatement(SqliteDatabase& db, const char* sql) : db_(db) {
  if (sqlite3_prepare_v2(db.Handle(), sql, -1, &statement_, nullptr) != SQLITE_OK) {
    db_.RecordFailure();
    sqlite3_finalize(statement_);
    statement_ = nullptr;
  }
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

// Parameter indexes start at 1, while the column numbers of the readers below start at 0.
void SqliteStatement::Bind(int index, std::int64_t number) {
  sqlite3_bind_int64(statement_, index, number);
}

void SqliteStatement::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer need not last
  // until Step.
  sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
}

void SqliteStatement::Bind(int index, std::span<const std::uint8_t> octets) {
  // Empty data is bound as a zero-length blob, never as NULL: empty binary data is a value.
  if (octets.empty()) {
    sqlite3_bind_zeroblob(statement_, index, 0);
  } else {
    sqlite3_bind_blob(statement_, index, octets.data(), static_cast<int>(octets.size()),
                      SQLITE_TRANSIENT);
  }
}

SqliteStatement::StepResult SqliteStatement::Step() {
  if (statement_ == nullptr) return StepResult::Failed;
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW: return StepResult::Row;
    case SQLITE_DONE: return StepResult::Done;
    default:
      db_.RecordFailure();
      return StepResult::Failed;
  }
}

void SqliteStatement::Reset() {
  sqlite3_reset(statement_);
  // sqlite3_reset keeps the bound values; clearing them turns a parameter not bound again into
  // NULL instead of a leftover.
  sqlite3_clear_bindings(statement_);
}

std::int64_t SqliteStatement::Integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

std::string SqliteStatement::Text(int column) const {
  // The text is fetched before its size, because fetching may convert the value and the size must
  // be that of the converted form. A NULL column gives an empty string.
  const unsigned char* text = sqlite3_column_text(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// The span points into SQLite's memory and is valid only until the next Step or Reset, or the
// statement's end. NULL and a zero-length blob both come back empty.
std::span<const std::uint8_t> SqliteStatement::Blob(int column) const {
  const void* blob = sqlite3_column_blob(statement_, column);
  const int size = sqlite3_column_bytes(statement_, column);
  if (blob == nullptr || size <= 0) return {};
  return {static_cast<const std::uint8_t*>(blob), static_cast<std::size_t>(size)};
}

SqliteTransaction::SqliteTransaction(SqliteDatabase& db, Kind kind) : db_(db) {
  // BEGIN IMMEDIATE takes the write lock now, so a competing writer shows up here and not halfway
  // through the changes; BEGIN DEFERRED waits for the first access. If BEGIN fails, open_ is false
  // and Commit returns false.
  open_ = db_.Execute(kind == Kind::Change ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

SqliteTransaction::~SqliteTransaction() {
  // Quietly: the failure that ended the transaction is the one to report, and SQLite may have
  // rolled back already, which makes this ROLLBACK fail too.
  if (open_) sqlite3_exec(db_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

bool SqliteTransaction::Commit() {
  if (!open_) return false;
  if (!db_.Execute("COMMIT")) return false;  // still open: the destructor rolls back
  // Keeps the destructor from rolling back, and makes a second Commit return false.
  open_ = false;
  return true;
}

}  // namespace registry
