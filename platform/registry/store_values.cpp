// The store's operations on values: set, query, read typed, delete, enumerate.
#include "platform/registry/store.h"

#include <sqlite3.h>

#include <cstring>
#include <string>
#include "platform/registry/store_schema.h"

namespace registry {

// Writes one value under a key's row id. It neither checks the name and data nor commits;
// SetValues does both around it. Setting "pin" where "Pin" exists matches on the folded name, so
// the row keeps "Pin" and takes the new type and data.
Status Store::WriteValue(std::int64_t key, std::string_view name, ValueType type,
                         std::span<const std::uint8_t> data) {
  // A value set again keeps its row, so its name as first written and its place in the order.
  SqliteStatement upsert(db_,
                         "INSERT INTO key_values(key, name, folded, type, data) "
                         "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(key, folded) "
                         "DO UPDATE SET type = excluded.type, data = excluded.data");
  upsert.Bind(1, key);
  upsert.Bind(2, name);
  upsert.Bind(3, FoldCase(name));
  // The enumerator's number is what the database holds, and GetValue casts it straight back, so
  // changing the numbers would change the meaning of stored values.
  upsert.Bind(4, static_cast<std::int64_t>(type));
  upsert.Bind(5, data);
  return upsert.Run() ? Status::Success : Status::StoreFailure;
}

// Goes through SetValues as a batch of one, so single and grouped writes share the same checks and
// transaction.
Status Store::SetValue(const KeyPath& path, std::string_view name, ValueType type,
                       std::span<const std::uint8_t> data) {
  const NamedValue value{std::string(name), type, Octets(data.begin(), data.end())};
  return SetValues(path, std::span<const NamedValue>(&value, 1));
}

Status Store::SetValues(const KeyPath& path, std::span<const NamedValue> values) {
  // The whole batch is checked before the key is looked up, so one unfit value refuses all of them
  // with nothing written.
  for (const NamedValue& value : values) {
    if (!IsValidValueName(value.name)) return Status::InvalidName;
    const Status fits = CheckData(value.type, value.data);
    if (fits != Status::Success) return fits;
  }
  return WithKey(path, SqliteTransaction::Kind::Change, [&](std::int64_t id, SqliteTransaction& transaction) {
    // The only Commit follows the last write, so the batch is never committed in part. If two
    // entries have names that fold alike, the later one's type and data win.
    for (const NamedValue& value : values) {
      if (WriteValue(id, value.name, value.type, value.data) != Status::Success) {
        return Status::StoreFailure;
      }
    }
    return transaction.Commit() ? Status::Success : Status::StoreFailure;
  });
}

// The text is encoded first, and an encoding failure is returned before the store is touched.
Status Store::SetString(const KeyPath& path, std::string_view name, std::string_view text) {
  Octets octets;
  const Status encoded = EncodeString(text, octets);
  if (encoded != Status::Success) return encoded;
  return SetValue(path, name, ValueType::String, octets);
}

Status Store::SetDword(const KeyPath& path, std::string_view name, std::uint32_t number) {
  return SetValue(path, name, ValueType::Dword, EncodeDword(number));
}

Status Store::SetBinary(const KeyPath& path, std::string_view name,
                        std::span<const std::uint8_t> octets) {
  return SetValue(path, name, ValueType::Binary, octets);
}

Status Store::SetMultiString(const KeyPath& path, std::string_view name,
                             const std::vector<std::string>& strings) {
  Octets octets;
  const Status encoded = EncodeMultiString(strings, octets);
  if (encoded != Status::Success) return encoded;
  return SetValue(path, name, ValueType::MultiString, octets);
}

// Looks the name up by its folded form. `value` is assigned only when a row is found; NotFound and
// StoreFailure leave it alone.
Status Store::GetValue(const KeyPath& path, std::string_view name, Value& value) {
  if (!IsValidValueName(name)) return Status::InvalidName;
  return WithKey(path, SqliteTransaction::Kind::Read, [&](std::int64_t id, SqliteTransaction&) {
    SqliteStatement read(db_, "SELECT type, data FROM key_values WHERE key = ?1 AND folded = ?2");
    read.Bind(1, id);
    read.Bind(2, FoldCase(name));
    switch (read.Step()) {
      case SqliteStatement::StepResult::Row: {
        const std::span<const std::uint8_t> data = read.Blob(1);
        value.type = static_cast<ValueType>(read.Integer(0));
        // Copied out because SQLite keeps a column's memory only until the statement is stepped,
        // reset or finalized, and `read` ends with this callback.
        value.data.assign(data.begin(), data.end());
        return Status::Success;
      }
      case SqliteStatement::StepResult::Done: return Status::NotFound;
      case SqliteStatement::StepResult::Failed: break;
    }
    return Status::StoreFailure;
  });
}

// Reads a value into a caller's buffer in the two-call style: a null `buffer` asks for the size, a
// second call fetches the data. For a 6-octet value and *size of 4, *size becomes 6, the type is
// set, the buffer stays untouched and the result is MoreData. `type` and `size` may be null, but a
// buffer needs a size.
Status Store::QueryValue(const KeyPath& path, std::string_view name, ValueType* type,
                         std::uint8_t* buffer, std::uint32_t* size) {
  if (buffer != nullptr && size == nullptr) return Status::InvalidParameter;
  Value value;
  const Status status = GetValue(path, name, value);
  if (status != Status::Success) return status;
  if (type != nullptr) *type = value.type;
  if (size == nullptr) return Status::Success;
  const auto needed = static_cast<std::uint32_t>(value.data.size());
  // The caller's capacity is saved first, since *size is overwritten with the needed size on the
  // next line.
  const std::uint32_t room = *size;
  *size = needed;
  if (buffer == nullptr) return Status::Success;
  if (room < needed) return Status::MoreData;
  // An empty vector's data() may be null, which memcpy must not be given even for a length of 0.
  if (needed != 0) std::memcpy(buffer, value.data.data(), needed);
  return Status::Success;
}

Status Store::GetString(const KeyPath& path, std::string_view name, std::string& text) {
  Value value;
  const Status status = GetValue(path, name, value);
  if (status != Status::Success) return status;
  // The typed readers never convert: a value stored under another type gives TypeMismatch and
  // leaves the output unchanged.
  if (value.type != ValueType::String) return Status::TypeMismatch;
  text = DecodeString(value.data);
  return Status::Success;
}

Status Store::GetDword(const KeyPath& path, std::string_view name, std::uint32_t& number) {
  Value value;
  const Status status = GetValue(path, name, value);
  if (status != Status::Success) return status;
  if (value.type != ValueType::Dword) return Status::TypeMismatch;
  // The decoder's status is passed on, so data it rejects is reported even when the stored type is
  // Dword.
  return DecodeDword(value.data, number);
}

Status Store::GetMultiString(const KeyPath& path, std::string_view name,
                             std::vector<std::string>& strings) {
  Value value;
  const Status status = GetValue(path, name, value);
  if (status != Status::Success) return status;
  if (value.type != ValueType::MultiString) return Status::TypeMismatch;
  strings = DecodeMultiString(value.data);
  return Status::Success;
}

Status Store::DeleteValue(const KeyPath& path, std::string_view name) {
  if (!IsValidValueName(name)) return Status::InvalidName;
  return WithKey(path, SqliteTransaction::Kind::Change, [&](std::int64_t id, SqliteTransaction& transaction) {
    SqliteStatement erase(db_, "DELETE FROM key_values WHERE key = ?1 AND folded = ?2");
    erase.Bind(1, id);
    erase.Bind(2, FoldCase(name));
    if (!erase.Run()) return Status::StoreFailure;
    // A DELETE that matches no row still succeeds in SQLite, so the change count is what tells a
    // missing value apart. It must be read before another statement changes rows on this
    // connection.
    if (sqlite3_changes(db_.Handle()) == 0) return Status::NotFound;
    return transaction.Commit() ? Status::Success : Status::StoreFailure;
  });
}

Status Store::EnumerateValues(const KeyPath& path, std::vector<NamedValue>& values) {
  return WithKey(path, SqliteTransaction::Kind::Read, [&](std::int64_t id, SqliteTransaction&) {
    // Ids follow creation order, and a value set again keeps its id, so updating one doesn't move
    // it in the list.
    SqliteStatement list(db_, "SELECT name, type, data FROM key_values WHERE key = ?1 ORDER BY id");
    list.Bind(1, id);
    std::vector<NamedValue> found;
    SqliteStatement::StepResult step;
    while ((step = list.Step()) == SqliteStatement::StepResult::Row) {
      const std::span<const std::uint8_t> data = list.Blob(2);
      found.push_back(NamedValue{list.Text(0), static_cast<ValueType>(list.Integer(1)),
                                 Octets(data.begin(), data.end())});
    }
    // The loop ends on Done as well as on Failed; without this test a read error would pass for a
    // shorter list.
    if (step == SqliteStatement::StepResult::Failed) return Status::StoreFailure;
    values = std::move(found);
    return Status::Success;
  });
}

}  // namespace registry
