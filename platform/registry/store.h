// The registry store: one database shared by every program of the system, holding the machine
// and user hives. Keys hold values of four types (value_codec.h); names of keys and values are
// compared without regard to ASCII case and kept as first written (key_path.h).
//
// Every operation names its key by a KeyPath (an NT path through ParseNtPath, or a hive and a
// relative path through MakeKeyPath) and returns a Status; nothing throws. Each change is one
// SQLite transaction, so another process sees it whole or not at all, and once the call has
// returned Success the change survives a crash of the process or of the machine.
//
// Enumeration order: subkeys in the order of their case-folded names, values in the order they
// were first created (setting an existing value again keeps its place).
//
// Volatile keys: created with KeyOptions::isVolatile, they last until ClearVolatileKeys, which
// the driver host calls as it starts; keys under a volatile key must be volatile too.
//
// Thread-safe: the threads of one process share a Store, which serialises them on one
// connection. Across processes each opens its own Store; a Store must not be used in a child
// made by fork after it was opened in the parent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/key_path.h"
#include "platform/registry/registry_status.h"
#include "platform/registry/sqlite_database.h"
#include "platform/registry/value_codec.h"

namespace registry {

struct KeyOptions {
  bool isVolatile = false;
};

// What CreateKey found: a key it made, or one that was there.
enum class Disposition { CreatedNewKey, OpenedExistingKey };

struct Value {
  ValueType type = ValueType::Binary;
  Octets data;
};

// How a store is opened.
enum class OpenMode {
  // The folder (0700, with any missing folders above it) and the database (0600) are made when
  // missing: for a program asked to make a store.
  CreateWhenMissing,
  // The folder must exist, so a mistyped folder is reported rather than becoming a new, empty
  // store; the database file in an existing folder is made when missing.
  ExistingFolder,
  // Reads only: no folder or database is made and nothing in the store changes (SQLite may
  // still add its -wal and -shm files where the folder lets it), and a store this process
  // cannot write (a read-only mount, another user's store it may read) is still read. Every
  // change fails with StoreFailure.
  ReadOnly,
};

// A value as enumerated or as written in a batch.
struct NamedValue {
  std::string name;
  ValueType type = ValueType::Binary;
  Octets data;
};

class Store {
 public:
  // How long a change waits for another process's change to finish before it fails with
  // StoreFailure.
  static constexpr int kBusyTimeoutMilliseconds = 5000;

  // Opens the store in `folder`, creating the folder (0700) and the database (0600) when they
  // are missing.
  static Status Open(const std::filesystem::path& folder, std::unique_ptr<Store>& store);
  // Opens the store in `folder` as `mode` says. On failure `why` (may be null) receives a
  // sentence naming the folder or file and the cause: it does not exist (and how to make it),
  // is not a folder, permission denied, read-only, not a database.
  static Status Open(const std::filesystem::path& folder, OpenMode mode, std::unique_ptr<Store>& store,
                     std::string* why);
  // Opens the store in the folder QUENBY_STORE names, or the per-user default
  // (store_location.h).
  static Status OpenDefault(std::unique_ptr<Store>& store);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- keys ---
  // Creates the key and any missing keys above it (all with `options`); opens it when it is
  // there already, whatever its options. `disposition` may be null.
  Status CreateKey(const KeyPath& path, KeyOptions options = {},
                   Disposition* disposition = nullptr);
  // Success when the key exists.
  Status OpenKey(const KeyPath& path);
  // Deletes a key that has no subkeys, with its values. AccessDenied for a key with subkeys or
  // a hive's root.
  Status DeleteKey(const KeyPath& path);
  // Deletes a key with every key below it and all their values. AccessDenied for a hive's root.
  Status DeleteTree(const KeyPath& path);
  // The names of the key's direct subkeys, as written, in case-folded name order.
  Status EnumerateSubkeys(const KeyPath& path, std::vector<std::string>& names);
  // Removes every volatile key with everything below it: the driver host's fresh start.
  Status ClearVolatileKeys();

  // --- values --- (the empty name is the key's default value)
  // Sets a value, creating it or replacing its type and data. InvalidParameter when `data`
  // does not fit `type` (value_codec.h).
  Status SetValue(const KeyPath& path, std::string_view name, ValueType type,
                  std::span<const std::uint8_t> data);
  // Sets several values of one key in one transaction: all of them, or none.
  Status SetValues(const KeyPath& path, std::span<const NamedValue> values);
  Status SetString(const KeyPath& path, std::string_view name, std::string_view text);
  Status SetDword(const KeyPath& path, std::string_view name, std::uint32_t number);
  Status SetBinary(const KeyPath& path, std::string_view name,
                   std::span<const std::uint8_t> octets);
  Status SetMultiString(const KeyPath& path, std::string_view name,
                        const std::vector<std::string>& strings);

  // Reads a value the way RegQueryValueEx does. `type` (may be null) receives the type.
  // `size` (may be null only when `buffer` is null) holds the buffer's size on entry and
  // receives the data's size. With a null `buffer`, only type and size are reported. When the
  // buffer is too small, the result is MoreData, `size` receives the size needed and nothing
  // is copied.
  Status QueryValue(const KeyPath& path, std::string_view name, ValueType* type,
                    std::uint8_t* buffer, std::uint32_t* size);
  // Reads a value's type and data whole.
  Status GetValue(const KeyPath& path, std::string_view name, Value& value);
  // Typed reads: TypeMismatch when the value has another type.
  Status GetString(const KeyPath& path, std::string_view name, std::string& text);
  Status GetDword(const KeyPath& path, std::string_view name, std::uint32_t& number);
  Status GetMultiString(const KeyPath& path, std::string_view name,
                        std::vector<std::string>& strings);
  Status DeleteValue(const KeyPath& path, std::string_view name);
  // The key's values, names as written, in creation order.
  Status EnumerateValues(const KeyPath& path, std::vector<NamedValue>& values);

  // --- the database ---
  // Runs SQLite's full integrity check: Success when the database is sound.
  Status CheckIntegrity();

  // Why the latest operation that returned StoreFailure failed, as a sentence naming the
  // database file ("... cannot be written: the store is read-only", "... is busy: ..."). Empty
  // when nothing has failed. Threads sharing the Store share it: it tells the latest failure of
  // any of them.
  std::string LastFailure() const;

 private:
  Store() = default;
  Status Initialise(const std::filesystem::path& folder, OpenMode mode, std::string* why);
  // Opens the existing database for reading only.
  bool OpenForReading();
  // LastFailure with the lock held.
  std::string DescribeFailure() const;

  // The row of the key at `path`, found inside the caller's transaction.
  Status FindKey(const KeyPath& path, std::int64_t& id);
  // What every operation on an existing key shares: under the lock, inside one transaction of
  // `kind`, finds the key and runs `body(id, transaction)`, whose result is returned; a key not
  // found, or a transaction that cannot begin, ends it first. The body commits a change itself.
  template <class Body>
  Status WithKey(const KeyPath& path, SqliteTransaction::Kind kind, Body body) {
    std::lock_guard<std::mutex> guard(mutex_);
    SqliteTransaction transaction(db_, kind);
    if (!transaction.Begun()) return Status::StoreFailure;
    std::int64_t id = 0;
    const Status status = FindKey(path, id);
    if (status != Status::Success) return status;
    return body(id, transaction);
  }
  // Writes one value inside the caller's transaction.
  Status WriteValue(std::int64_t key, std::string_view name, ValueType type,
                    std::span<const std::uint8_t> data);
  // Deletes the keys `rootsQuery` selects (one column of key ids, `rootId` bound to ?1 when it
  // is not zero), everything below them and all their values, inside the caller's transaction.
  Status DeleteSubtrees(const char* rootsQuery, std::int64_t rootId);

  mutable std::mutex mutex_;
  SqliteDatabase db_;
  std::filesystem::path database_;
  bool readOnly_ = false;
};

}  // namespace registry
