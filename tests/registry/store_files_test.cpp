// The store's files: the folder one setting names, and modes that keep the link keys and the
// PIN to their owner (folder 0700; database, -wal and -shm 0600) whatever the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/registry/store_location.h"
#include "tests/registry/temp_store.h"

namespace {

using registry::Status;

// Uses lstat, so a symbolic link would show its own mode and not its target's. The mask drops the
// file type but keeps the setuid, setgid and sticky bits, so a comparison with 0700 also fails
// when one of those is set.
mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The three inputs in the order ChooseStoreFolder takes them, where null stands for an unset
// variable, and the folder expected.
struct FolderCase {
  const char* store;
  const char* xdgStateHome;
  const char* home;
  const char* folder;
};

TEST(RegistryStoreFolderTest, OneSettingNamesTheFolderWithAPerUserDefault) {
  // The explicit store wins and is used as given. Next comes the state home with quenby appended,
  // then .local/state/quenby under the home. An empty setting counts as unset, and a relative
  // state home is passed over, so "relative/state" falls through to /home/u/.local/state/quenby.
  // With nothing set the result is an empty path.
  const FolderCase cases[] = {
      {"/srv/quenby", "/home/u/.state", "/home/u", "/srv/quenby"},
      {nullptr, "/home/u/.state", "/home/u", "/home/u/.state/quenby"},
      {"", "/home/u/.state", "/home/u", "/home/u/.state/quenby"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/state/quenby"},
      {nullptr, "", "/home/u", "/home/u/.local/state/quenby"},
      {nullptr, "relative/state", "/home/u", "/home/u/.local/state/quenby"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const FolderCase& c : cases) {
    EXPECT_EQ(registry::ChooseStoreFolder(c.store, c.xdgStateHome, c.home).string(), c.folder)
        << (c.store ? c.store : "-") << " " << (c.xdgStateHome ? c.xdgStateHome : "-") << " "
        << (c.home ? c.home : "-");
  }
}

TEST(RegistryStoreFolderTest, OpenDefaultUsesTheFolderTheVariableNames) {
  registry_test::TempFolder temp;
  const std::filesystem::path folder = temp.Path() / "from-variable";
  const char* before = std::getenv(registry::kStoreFolderVariable);
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = before ? before : "";
  ::setenv(registry::kStoreFolderVariable, folder.c_str(), 1);
  std::unique_ptr<registry::Store> store;
  // The status is kept and checked only after the variable is restored, since a failed ASSERT here
  // would return with the test's folder still set for later tests.
  const Status status = registry::Store::OpenDefault(store);
  // Tells unset from empty: a variable that did not exist before is removed again, not set to an
  // empty string.
  if (before) {
    ::setenv(registry::kStoreFolderVariable, saved.c_str(), 1);
  } else {
    ::unsetenv(registry::kStoreFolderVariable);
  }
  ASSERT_EQ(status, Status::Success);
  EXPECT_TRUE(std::filesystem::exists(folder / registry::kDatabaseFileName));
}

TEST(RegistryStoreFilesTest, FolderAndEveryDatabaseFileAreTheOwnersOnlyWhateverTheUmask) {
  registry_test::TempFolder temp;
  const std::filesystem::path folder = temp.Path() / "nested" / "store";
  const mode_t previous = ::umask(0);  // the most permissive umask a caller might run with
  std::unique_ptr<registry::Store> store;
  // Neither "nested" nor "store" exists yet, so opening has to create both levels.
  const Status opened = registry::Store::Open(folder, store);
  ASSERT_EQ(opened, Status::Success);
  // A write makes SQLite create the -wal and -shm files, if opening did not already.
  registry::KeyPath key;
  ASSERT_EQ(registry::MakeKeyPath(registry::Hive::Machine, "SOFTWARE", key), Status::Success);
  ASSERT_EQ(store->CreateKey(key), Status::Success);
  ::umask(previous);

  EXPECT_EQ(ModeOf(folder), 0700u);
  const std::filesystem::path database = folder / registry::kDatabaseFileName;
  // The store must still be open here, because SQLite normally removes the -wal and -shm files
  // when the last connection closes.
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path file = database.string() + suffix;
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(ModeOf(file), 0600u) << file;
  }
}

TEST(RegistryStoreFilesTest, ADatabaseFoundWithWiderModesIsTightened) {
  registry_test::TempFolder temp;
  const std::filesystem::path folder = temp.Path() / "store";
  {
    // This scope closes the first store, so the later Open meets an existing database and not one
    // it has just created.
    std::unique_ptr<registry::Store> store;
    ASSERT_EQ(registry::Store::Open(folder, store), Status::Success);
  }
  const std::filesystem::path database = folder / registry::kDatabaseFileName;
  // 0644 lets group and others read; the next Open must bring it back to 0600.
  ASSERT_EQ(::chmod(database.c_str(), 0644), 0);
  std::unique_ptr<registry::Store> store;
  ASSERT_EQ(registry::Store::Open(folder, store), Status::Success);
  EXPECT_EQ(ModeOf(database), 0600u);
}

// Tries two obstacles: a plain file where the folder should be, and a folder to be made beneath a
// plain file. Both give StoreFailure and leave the store pointer null.
TEST(RegistryStoreFilesTest, AFolderThatCannotBeMadeIsAStoreFailure) {
  registry_test::TempFolder temp;
  const std::filesystem::path file = temp.Path() / "plain-file";
  { std::ofstream(file) << "x"; }
  std::unique_ptr<registry::Store> store;
  EXPECT_EQ(registry::Store::Open(file, store), Status::StoreFailure);
  EXPECT_EQ(registry::Store::Open(file / "below", store), Status::StoreFailure);
  EXPECT_EQ(store, nullptr);
}

struct Win32Case {
  Status status;
  std::uint32_t error;
};

// InvalidName and InvalidParameter both become 87, so the status cannot be recovered from the
// error number.
TEST(RegistryStatusTest, EveryStatusMapsToTheWin32ErrorItsCallersExpect) {
  const Win32Case cases[] = {
      {Status::Success, 0},          {Status::NotFound, 2},
      {Status::AccessDenied, 5},     {Status::InvalidName, 87},
      {Status::InvalidParameter, 87}, {Status::MoreData, 234},
      {Status::StoreFailure, 1016},  {Status::ChildMustBeVolatile, 1021},
      {Status::TypeMismatch, 1630},
  };
  for (const Win32Case& c : cases) {
    EXPECT_EQ(registry::Win32ErrorOf(c.status), c.error) << registry::StatusText(c.status);
  }
}

}  // namespace
